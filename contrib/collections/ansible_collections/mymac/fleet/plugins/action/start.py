"""mymac.fleet.start: takes the run's place in the collection directory's
order before any host is run, so that which of two runs is newer is
decided by the directory, not by the controller's clock. Runs on the
controller, in this process, once for the play."""

import os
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
        path = os.path.expanduser(self._task.args.get("collect_dir") or "collected")
        when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        try:
            result = table.start(path, when, check=self._task.check_mode)
        except table.Failure as err:
            raise AnsibleActionFail(str(err))
        for note in result["notes"]:
            display.display(note)
        return {"changed": False, **result}
