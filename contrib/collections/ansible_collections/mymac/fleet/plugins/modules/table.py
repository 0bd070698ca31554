"""Documentation of the mymac.fleet.table action, which does its work on
the controller; this module never runs on a host."""

DOCUMENTATION = r"""
module: table
short_description: Write the fleet's collection directory once for the run
description:
  - Checks what M(mymac.fleet.run) brought back from each of the play's
    hosts and writes C(<collect_dir>/<host>/myMAC), C(history.csv),
    C(inventory.csv) and C(shared.csv), each through a synced temporary
    file and a rename, under a lock held for the write alone.
  - A host's row is replaced only by a run that began after the one that
    wrote it, by the number each run takes in M(mymac.fleet.start), never
    by the controller's clock. A host that the inventory does not hold is
    removed only when I(whole_fleet) is set. A file in the directory that
    is not a regular file of this user with one link stops the write
    before anything is written; a table or history it cannot read is kept
    aside as C(FILE.<epoch>.old) and the write stops, naming its line; a
    table that is gone is rebuilt from the history. The history is
    appended to in place.
  - Run it once for the play (C(run_once)); it never uses a connection.
version_added: 1.0.0
author: mymac developers
options:
  collect_dir:
    description: The collection directory on the controller; C(~) is expanded.
    type: path
    default: collected
  results:
    description: The name under which each host's M(mymac.fleet.run) result is registered.
    type: str
    default: mymac_host
  start:
    description: The name under which the run's M(mymac.fleet.start) result is registered.
    type: str
    default: mymac_start
  whole_fleet:
    description: >-
      The run's inventory is the whole fleet: hosts of the table that it
      does not hold are removed. Never set it for one slice of a fleet.
    type: bool
    default: false
  deprecated_path:
    description: The deprecated playbook path the run came through, if any, to warn of.
    type: str
attributes:
  check_mode:
    support: full
    details: Reads and checks the directory and writes nothing.
"""

EXAMPLES = r"""
- name: Write the collection directory
  mymac.fleet.table:
    collect_dir: /srv/inventory/collected
  run_once: true
  register: mymac_table
"""

RETURN = r"""
hosts:
  description: Each host's status (C(ok), C(failed), C(invalid), C(unsupported), C(unreachable)) and why.
  returned: always
  type: dict
uncollected:
  description: The hosts whose status is not C(ok).
  returned: always
  type: list
  elements: str
notes:
  description: What the play tells, such as addresses that several hosts share.
  returned: always
  type: list
  elements: str
collected:
  description: The run's time, UTC, written in the C(collected) column.
  returned: always
  type: str
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(
        collect_dir=dict(type="path", default="collected"),
        results=dict(type="str", default="mymac_host"),
        start=dict(type="str", default="mymac_start"),
        whole_fleet=dict(type="bool", default=False),
        deprecated_path=dict(type="str")))
    module.fail_json(msg="mymac.fleet.table runs on the controller, as an action")


if __name__ == "__main__":
    main()
