"""Documentation of the mymac.fleet.start action, which does its work on
the controller; this module never runs on a host."""

DOCUMENTATION = r"""
module: start
short_description: Take the run's place in the collection directory's order
description:
  - Takes the next number of the runs of the collection directory, under
    its lock, before any host is run, and the run's time, UTC. The
    M(mymac.fleet.table) write of the run compares runs by that number,
    never by the controller's clock, so that a clock stepped back or
    forward neither drops a newer run's rows nor lets an older run win.
  - Says so when the controller's clock is behind the newest time a run
    took in the directory.
  - Run it once for the play (C(run_once)); it never uses a connection.
version_added: 1.1.0
author: mymac developers
options:
  collect_dir:
    description: The collection directory on the controller; C(~) is expanded.
    type: path
    default: collected
attributes:
  check_mode:
    support: full
    details: Reads the directory's order and takes no number.
"""

EXAMPLES = r"""
- name: Take the run's place in the collection directory's order
  mymac.fleet.start:
    collect_dir: /srv/inventory/collected
  run_once: true
  register: mymac_start
"""

RETURN = r"""
run:
  description: The run's number in the directory's order.
  returned: always
  type: int
collected:
  description: The run's time, UTC, written in the C(collected) column.
  returned: always
  type: str
notes:
  description: What the play tells, such as a controller's clock behind the directory's.
  returned: always
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(
        collect_dir=dict(type="path", default="collected")))
    module.fail_json(msg="mymac.fleet.start runs on the controller, as an action")


if __name__ == "__main__":
    main()
