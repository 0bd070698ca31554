#!/usr/bin/python
"""Documentation of the mymac.fleet.outcome action, which does its work on
the controller; this module never runs on a host."""

DOCUMENTATION = r"""
module: outcome
short_description: Fail a host that was not collected, with the reason
description:
  - Fails the host, or makes it unreachable, as M(mymac.fleet.table) says
    its part of the run ended, so that the play's recap and Ansible's exit
    status tell what became of it.
version_added: 1.0.0
author: mymac developers
options:
  host:
    description: The host's entry in the table's C(hosts) result.
    type: dict
    required: true
attributes:
  check_mode:
    support: full
"""

EXAMPLES = r"""
- name: Fail the host with the reason
  mymac.fleet.outcome:
    host: "{{ mymac_table.hosts[inventory_hostname] }}"
"""

RETURN = r"""
msg:
  description: Why the host failed.
  returned: always
  type: str
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(host=dict(type="dict", required=True)))
    module.fail_json(msg="mymac.fleet.outcome runs on the controller, as an action")


if __name__ == "__main__":
    main()
