"""mymac.fleet.run: runs mymac on the host and brings back its myMAC,
checked later by mymac.fleet.table. Never fails the host itself, so that
every host of the play is still there when the table is written; the
outcome is in the result's "mymac", and mymac.fleet.outcome fails the
host afterwards."""

import os
import signal
import subprocess
import threading
import time

from ansible.errors import AnsibleConnectionFailure
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.action import ActionBase

from ansible_collections.mymac.fleet.plugins.plugin_utils import host as fleet

# The keepalives added to an SSH connection that has none of its own:
# a connection that dies while the host runs mymac is found within
# some 30 to 40 seconds, and the host is then unreachable.
KEEPALIVE = "-o ServerAliveInterval=10 -o ServerAliveCountMax=3"
DEFAULT_TIMEOUT = 60


def children(pid):
    """The processes whose parent is pid."""
    try:
        found = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(p) for p in f.read().split()]
        return found
    except OSError:
        found = []
    try:
        out = subprocess.run(["ps", "-A", "-o", "pid=", "-o", "ppid="],
                             capture_output=True, check=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return found
    for row in out.splitlines():
        fields = row.split()
        if len(fields) == 2 and fields[1] == str(pid):
            found.append(int(fields[0]))
    return found


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            if child not in found:
                found.append(child)
                todo.append(child)
    return found


def stop_children():
    """Ends what this worker started for the host (the SSH client of the
    command that does not return, or the command itself on a local
    connection), so that nothing of the run stays behind on the
    controller. A kept master connection has left the tree already, as
    it became a daemon, and lives on until its ControlPersist runs out."""
    pids = descendants(os.getpid())
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + 2
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if alive(p)]
            time.sleep(0.05)
        if not pids:
            return


def alive(pid):
    """Whether pid is still there, reaping it if it is this process's."""
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == 0
    except ChildProcessError:
        pass
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    return True


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        super().run(tmp, task_vars)
        args = self._task.args
        started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        result = {"changed": False, "started": started}
        try:
            limit = int(args.get("timeout") or DEFAULT_TIMEOUT)
        except (TypeError, ValueError):
            limit = 0
        if limit <= 0:
            return self.done(result, {"status": "failed", "why": "timeout must "
                                      "be a whole number of seconds above 0"})

        shell = getattr(self._connection._shell, "SHELL_FAMILY", "sh")
        transport = self._connection.transport.rsplit(".", 1)[-1]
        if shell == "powershell" or transport in ("winrm", "psrp"):
            return self.done(result, {
                "status": "unsupported",
                "why": "Windows hosts are not collected: ansible-core has no "
                       "modules for them"})
        if self._task.check_mode:
            result["skipped"] = True
            result["msg"] = "check mode: mymac was not run on the host"
            return self.done(result, {"status": "skipped"})
        if transport == "ssh":
            self.keep_alive()

        state = {"answered": False}
        worker = threading.Thread(target=self.collect, args=(args, state),
                                  daemon=True)
        worker.start()
        worker.join(limit)
        if worker.is_alive():
            # Whether the host had answered a command, as it stood when the
            # time ran out, not once its command has been stopped.
            status = "failed" if state["answered"] else "unreachable"
            stop_children()
            worker.join(5)
            return self.done(result, {
                "status": status,
                "why": "no answer from the host within %d s" % limit})
        got = state["outcome"]
        if state.get("ran"):
            result["changed"] = True
        if got.get("kept"):
            result["warnings"] = [
                "cannot remove the working directory on the host: %s"
                % state.get("stderr", "").strip()]
        return self.done(result, got)

    @staticmethod
    def done(result, outcome):
        result["mymac"] = outcome
        if outcome.get("why"):
            result["msg"] = outcome["why"]
        return result

    def keep_alive(self):
        given = " ".join(str(self._connection.get_option(name) or "")
                         for name in ("ssh_args", "ssh_common_args",
                                      "ssh_extra_args"))
        if "serveralive" not in given.lower():
            extra = self._connection.get_option("ssh_extra_args") or ""
            self._connection.set_option("ssh_extra_args",
                                        ("%s %s" % (extra, KEEPALIVE)).strip())

    def collect(self, args, state):
        """Runs in a thread of its own, which the deadline may leave
        blocked on a host that never answers."""
        try:
            state["outcome"] = self.host_part(args, state)
        except AnsibleConnectionFailure as err:
            state["outcome"] = {"status": "unreachable", "why": to_native(err)}
        except fleet.NoBinary as err:
            state["outcome"] = {
                "status": "unsupported" if err.unsupported else "failed",
                "why": str(err)}
        except Exception as err:  # noqa: BLE001: the host fails, with why.
            state["outcome"] = {"status": "failed",
                                "why": "%s: %s" % (type(err).__name__, err)}

    def host_part(self, args, state):
        release = args.get("release_dir") or ""
        binary = args.get("binary") or ""
        if binary or not release:
            path = os.path.realpath(os.path.expanduser(binary or "mymac"))
            data = fleet.read_binary(path, "")
        else:
            release = os.path.realpath(os.path.expanduser(release))
            try:
                names = os.listdir(release)
            except OSError as err:
                raise fleet.NoBinary("cannot list %s: %s"
                                     % (release, err.strerror), False)
            answer = self.execute("uname -sm")
            state["answered"] = True
            if answer["rc"] != 0:
                return {"status": "failed",
                        "why": "uname -sm: %s" % (answer["stderr"].strip()
                                                  or "exit %d" % answer["rc"])}
            path, member = fleet.choose(answer["stdout"], release, names)
            data = fleet.read_binary(path, member)
        ran = self.execute(fleet.command(args.get("remote_tmp") or ""), data)
        state["answered"] = True
        state["ran"] = True
        state["stderr"] = ran["stderr"]
        return fleet.answered(ran["rc"], ran["stdout"], ran["stderr"])

    def execute(self, cmd, data=None):
        if data is not None and not self._connection.has_pipelining:
            raise fleet.NoBinary("the %s connection cannot send the binary on "
                                 "standard input" % self._connection.transport,
                                 False)
        return self._low_level_execute_command(cmd, in_data=data,
                                               executable=False)
