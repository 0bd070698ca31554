"""mymac.fleet.table: writes the collection directory once, at the end of
the run, from what mymac.fleet.run brought back from each of the play's
hosts. Runs on the controller, in this process: it never uses the
connection, so become cannot apply to it."""

import time

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

from ansible_collections.mymac.fleet.plugins.plugin_utils import table

display = Display()


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        super().run(tmp, task_vars)
        args = self._task.args
        name = args.get("results", "mymac_host")
        path = args.get("collect_dir") or "collected"
        if args.get("deprecated_path"):
            display.deprecated(
                "%s runs the collection's playbook; run "
                "`ansible-playbook mymac.fleet.collect` instead"
                % args["deprecated_path"], version="2.0.0",
                collection_name="mymac.fleet")
        hostvars = task_vars["hostvars"]
        reports, times = {}, []
        for host in task_vars["ansible_play_hosts_all"]:
            got = hostvars[host].get(name) or {}
            mymac = got.get("mymac") if isinstance(got, dict) else None
            if not isinstance(mymac, dict):
                # A host whose run left no result (a failure of Ansible's
                # own, before the run could say what happened).
                mymac = {"status": "failed",
                         "why": str(got.get("msg") or "the run left no result")
                         if isinstance(got, dict) else "the run left no result"}
            if got.get("started"):
                times.append(got["started"])
            if mymac.get("status") != "skipped":
                reports[host] = dict(mymac)
        when = min(times) if times else time.strftime(
            "%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        try:
            result = table.write(path, list(task_vars["groups"]["all"]), when,
                                 reports, check=self._task.check_mode)
        except table.Failure as err:
            raise AnsibleActionFail(str(err))
        for note in result["notes"]:
            display.display(note)
        return {"changed": False, "collected": when, **result}
