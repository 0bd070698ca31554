"""Documentation of the mymac.fleet.run action, which does its work on the
controller; this module never runs on a host."""

DOCUMENTATION = r"""
module: run
short_description: Run mymac on a host and bring back its myMAC
description:
  - Chooses the mymac binary for the host, from I(binary) or from the
    release in I(release_dir) by the host's C(uname -sm), and runs it on
    the host in a new working directory with one shell command, which
    takes the binary on standard input and prints C(myMAC) as hex. The
    host needs a POSIX shell with C(mktemp), C(cat), C(chmod), C(od),
    C(id), C(find), C(wc), C(dd), C(sleep) and C(rm), and no Python.
  - On the host, mymac is ended some seconds after the controller's
    I(timeout), its output and C(myMAC) are held to 1 MiB, and working
    directories that an earlier run left (their shell gone) are removed.
  - What the host says is shown with control characters escaped, at most
    2048 characters of it, the rest counted.
  - Never fails the host; the outcome is in the result's C(mymac), for
    M(mymac.fleet.table) to check and write.
  - The host's part ends after I(timeout) seconds, measured on the
    controller; an SSH connection without keepalives of its own gets
    C(ServerAliveInterval=10) and C(ServerAliveCountMax=3).
  - Each option not given is read from the host's variable of the same
    meaning, C(mymac_release_dir), C(mymac_binary), C(mymac_remote_tmp)
    and C(mymac_timeout), as the collection's playbook does.
version_added: 1.0.0
author: mymac developers
options:
  release_dir:
    description: A release, as the dist target writes it or as its .tar.gz files unpack.
    type: path
  binary:
    description: The binary to run instead of the release's, on the controller.
    type: path
  remote_tmp:
    description: Where on the host the working directory is made; C($TMPDIR), else C(/tmp), when empty.
    type: str
  timeout:
    description: Seconds the host's part may take.
    type: int
    default: 60
attributes:
  check_mode:
    support: full
    details: Nothing is run on the host in check mode.
notes:
  - Windows hosts are collected over Windows OpenSSH with the cmd shell
    (C(ansible_connection=ssh), C(ansible_shell_type=cmd)), each step a cmd
    command of its own and the files moved over SFTP; other Windows hosts
    are C(unsupported).
"""

EXAMPLES = r"""
- name: Run mymac on the host
  mymac.fleet.run:
    release_dir: /srv/mymac/release-1.0.0
    timeout: 60
  register: mymac_host
"""

RETURN = r"""
mymac:
  description: >-
    The host's outcome: C(status) (C(collected), C(failed), C(unsupported),
    C(unreachable) or C(skipped)), C(hex) (C(myMAC)'s bytes as hex pairs, for
    C(collected)), C(why), C(kept) (working directories left on the host)
    and C(stale) (those of earlier runs it removed).
  returned: always
  type: dict
started:
  description: When the host's part began, UTC.
  returned: always
  type: str
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(
        release_dir=dict(type="path"), binary=dict(type="path"),
        remote_tmp=dict(type="str"), timeout=dict(type="int", default=60)))
    module.fail_json(msg="mymac.fleet.run runs on the controller, as an action")


if __name__ == "__main__":
    main()
