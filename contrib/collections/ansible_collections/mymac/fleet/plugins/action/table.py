"""mymac.fleet.table: writes the collection directory once, at the end of
the run, from what mymac.fleet.run brought back from each of the play's
hosts. Runs on the controller, in this process: it never uses the
connection, so become cannot apply to it."""

import os
import time

from ansible.errors import AnsibleActionFail
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

from ansible_collections.mymac.fleet.plugins.plugin_utils import host as fleet
from ansible_collections.mymac.fleet.plugins.plugin_utils import table

display = Display()


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        super().run(tmp, task_vars)
        args = self._task.args
        name = args.get("results", "mymac_host")
        path = os.path.expanduser(args.get("collect_dir") or "collected")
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
                why = got.get("msg") if isinstance(got, dict) else None
                mymac = {"status": "failed",
                         "why": fleet.shown(str(why)) if why else "the run left no result"}
            if got.get("started"):
                times.append(got["started"])
            if mymac.get("status") != "skipped":
                reports[host] = dict(mymac)
        # The run's number and time, from its start; a play without the
        # start takes its number now and its time from the first host.
        began = task_vars.get(args.get("start", "mymac_start")) or {}
        run = began.get("run") if isinstance(began, dict) else None
        when = began.get("collected") if run else None
        if not when:
            when = min(times) if times else time.strftime(
                "%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        whole = boolean(args.get("whole_fleet", False), strict=False)
        try:
            result = table.write(path, list(task_vars["groups"]["all"]), when,
                                 reports, check=self._task.check_mode,
                                 run=run if isinstance(run, int) else None,
                                 whole=whole)
        except table.Failure as err:
            raise AnsibleActionFail(str(err))
        for note in result["notes"]:
            display.display(note)
        return {"changed": False, "collected": when, **result}
