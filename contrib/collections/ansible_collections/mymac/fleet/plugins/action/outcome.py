"""mymac.fleet.outcome: fails the host, or makes it unreachable, as its
part of the run ended, once the table has been written, so that the
play's recap and Ansible's exit status tell what became of each host."""

from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        super().run(tmp, task_vars)
        got = self._task.args.get("host") or {}
        status = got.get("status", "failed")
        why = got.get("why") or "the host's status is %s" % status
        if status == "ok":
            return {"changed": False, "msg": "collected"}
        if status == "unreachable":
            return {"changed": False, "unreachable": True, "msg": why}
        return {"changed": False, "failed": True, "msg": why}
