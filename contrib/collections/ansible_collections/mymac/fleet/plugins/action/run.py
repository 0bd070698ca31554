"""mymac.fleet.run: runs mymac on the host and brings back its myMAC,
checked later by mymac.fleet.table. Never fails the host itself, so that
every host of the play is still there when the table is written; the
outcome is in the result's "mymac", and mymac.fleet.outcome fails the
host afterwards."""

import math
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.action import ActionBase

from ansible_collections.mymac.fleet.plugins.plugin_utils import host as fleet

# The keepalives added to an SSH connection that has none of its own:
# a connection that dies while the host runs mymac is found within
# some 30 to 40 seconds, and the host is then unreachable.
KEEPALIVE = "-o ServerAliveInterval=10 -o ServerAliveCountMax=3"
DEFAULT_TIMEOUT = 60
# How much longer than the controller mymac may run on the host: the
# controller gives up first and says so, then the host ends mymac and
# removes its working directory.
HOST_MARGIN = 5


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
    # An orphan that has ended stays a zombie where the init process of a
    # container never reaps: it is gone all the same.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[-1].split()[0] != "Z"
    except (OSError, IndexError):
        return True


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        super().run(tmp, task_vars)
        args = self.settings(task_vars or {})
        started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        result = {"changed": False, "started": started}
        # Unset or empty is the default; 0, given as a number or as text,
        # is no limit at all and is refused like any other.
        given = args.get("timeout")
        try:
            limit = DEFAULT_TIMEOUT if given is None or given == "" else int(given)
        except (TypeError, ValueError):
            limit = 0
        if limit <= 0:
            return self.done(result, {"status": "failed", "why": "timeout must "
                                      "be a whole number of seconds above 0"})

        shell = self._connection._shell
        transport = self._connection.transport.rsplit(".", 1)[-1]
        windows = getattr(shell, "_IS_WINDOWS", False) or transport in ("winrm", "psrp")
        if windows and (transport != "ssh" or getattr(shell, "SHELL_FAMILY", "") != "cmd"):
            return self.done(result, {"status": "unsupported", "why": (
                "Windows hosts are collected over Windows OpenSSH with its default "
                "shell, cmd.exe: set ansible_connection=ssh and ansible_shell_type=cmd "
                "for this host, whose connection is %s and shell %s"
                % (transport, getattr(shell, "SHELL_FAMILY", "unknown")))})
        if self._task.check_mode:
            result["skipped"] = True
            result["msg"] = "check mode: mymac was not run on the host"
            return self.done(result, {"status": "skipped"})
        if transport == "ssh":
            self.keep_alive()

        state = {"answered": False, "deadline": time.monotonic() + limit}
        worker = threading.Thread(target=self.collect, args=(args, state, windows),
                                  daemon=True)
        worker.start()
        worker.join(limit)
        if worker.is_alive():
            # Whether the host had answered a command, as it stood when the
            # time ran out, not once its command has been stopped.
            status = "failed" if state["answered"] else "unreachable"
            stop_children()
            worker.join(5)
            if transport == "ssh":
                self.stop_master()
            return self.done(result, {
                "status": status,
                "why": "no answer from the host within %d s" % limit})
        got = state["outcome"]
        if state.get("ran"):
            result["changed"] = True
        warnings = ["cannot remove the working directory on the host: %s%s"
                    % (d, got.get("kept_why") and " (%s)" % got["kept_why"] or "")
                    for d in got.get("kept", ())]
        warnings += ["removed the working directory %s, which an earlier run "
                     "left on the host" % d for d in got.get("stale", ())]
        if warnings:
            result["warnings"] = warnings
        return self.done(result, got)

    # Each argument, and the variable it is read from when the task does
    # not give it.
    VARIABLES = {"release_dir": "mymac_release_dir", "binary": "mymac_binary",
                 "remote_tmp": "mymac_remote_tmp", "timeout": "mymac_timeout"}

    def settings(self, task_vars):
        """The task's arguments, or the host's variables of the same
        meaning. Reading the variables here rather than through templated
        arguments spares each host's worker from compiling the templates
        and loading Ansible's filters, a fifth of the controller's time a
        host; a variable is templated only when it is a template."""
        got = {}
        for arg, var in self.VARIABLES.items():
            if arg in self._task.args:
                got[arg] = self._task.args[arg]
            elif var in task_vars:
                value = task_vars[var]
                if isinstance(value, str) and self._templar.is_template(value):
                    value = self._templar.template(value)
                got[arg] = value
        return got

    @staticmethod
    def done(result, outcome):
        result["mymac"] = outcome
        if outcome.get("why"):
            result["msg"] = outcome["why"]
        return result

    def stop_master(self):
        """Ends the master connection that ControlPersist keeps to a host
        that held the run. `ssh -O stop`, which the connection's reset
        sends, is not enough: the master waits for the session that the
        host never ends, as sshd keeps a channel open while its command
        runs. `ssh -O exit` ends it at once."""
        conn = self._connection
        try:
            host = conn.get_option("host") or conn._play_context.remote_addr
            cmd = conn._build_command(conn.get_option("ssh_executable"),
                                      "ssh", "-O", "exit", host)
            subprocess.run(cmd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=5, check=False)
        except (AnsibleError, OSError, subprocess.TimeoutExpired):
            pass

    def keep_alive(self):
        given = " ".join(str(self._connection.get_option(name) or "")
                         for name in ("ssh_args", "ssh_common_args",
                                      "ssh_extra_args"))
        if "serveralive" not in given.lower():
            extra = self._connection.get_option("ssh_extra_args") or ""
            self._connection.set_option("ssh_extra_args",
                                        ("%s %s" % (extra, KEEPALIVE)).strip())

    def collect(self, args, state, windows):
        """Runs in a thread of its own, which the deadline may leave
        blocked on a host that never answers."""
        try:
            part = self.windows_part if windows else self.host_part
            state["outcome"] = part(args, state)
        except AnsibleConnectionFailure as err:
            # SSH's own message may hold what the host sent, its banner.
            state["outcome"] = {"status": "unreachable",
                                "why": fleet.shown(to_native(err))}
        except fleet.NoBinary as err:
            state["outcome"] = {
                "status": "unsupported" if err.unsupported else "failed",
                "why": str(err)}
        except Exception as err:  # noqa: BLE001: the host fails, with why.
            state["outcome"] = {"status": "failed", "why": fleet.shown(
                "%s: %s" % (type(err).__name__, err))}

    @staticmethod
    def own_binary(args, program):
        """The bytes of the host's own binary, or of program in the
        current directory without a release; None when the release's
        build is to be chosen."""
        binary = args.get("binary") or ""
        if binary or not args.get("release_dir"):
            return fleet.read_binary(os.path.realpath(os.path.expanduser(
                binary or program)), "")
        return None

    @staticmethod
    def release(args):
        """The release directory and the names in it."""
        release = os.path.realpath(os.path.expanduser(args["release_dir"]))
        try:
            return release, os.listdir(release)
        except OSError as err:
            raise fleet.NoBinary("cannot list %s: %s" % (release, err.strerror), False)

    def host_part(self, args, state):
        data = self.own_binary(args, "mymac")
        if data is None:
            release, names = self.release(args)
            answer = self.execute("uname -sm")
            state["answered"] = True
            if answer["rc"] != 0:
                return {"status": "failed",
                        "why": "uname -sm: %s" % (fleet.shown(answer["stderr"])
                                                  or "exit %d" % answer["rc"])}
            data = fleet.read_binary(*fleet.choose(answer["stdout"], release, names))
        left = math.ceil(state["deadline"] - time.monotonic())
        ran = self.execute(fleet.command(args.get("remote_tmp") or "",
                                         max(left, 1) + HOST_MARGIN), data)
        state["answered"] = True
        state["ran"] = True
        return fleet.answered(ran["rc"], ran["stdout"], ran["stderr"])

    def windows_part(self, args, state):
        """The host's part on a Windows host: each step a cmd command of
        its own, built here and sent through the ssh connection's own
        command line, since the connection would wrap a Windows shell's
        every command in PowerShell; the files go over its SFTP."""
        answer = self.cmd(fleet.WINDOWS_PROBE)
        state["answered"] = True
        if answer["rc"] != 0:
            return {"status": "failed", "why": "%s: %s" % (
                fleet.WINDOWS_PROBE, fleet.shown(answer["stderr"]) or "exit %d" % answer["rc"])}
        cpu, temp = fleet.windows_probe(answer["stdout"])
        data = self.own_binary(args, "mymac.exe")
        if data is None:
            release, names = self.release(args)
            data = fleet.read_binary(*fleet.choose(
                "Windows %s" % (cpu or "without a CPU"), release, names))
        base = args.get("remote_tmp") or temp
        work = fleet.windows_dir(base or "", "mymac.%s" % secrets.token_hex(5))
        if work is None:
            return {"status": "failed", "why": "cannot make a working directory in %s: "
                    "not a drive's path without quotes or %%" % fleet.quote(base or "")}
        steps = fleet.windows_commands(work)
        made = self.cmd(steps["make"])
        if made["rc"] != 0:
            return {"status": "failed", "why": "cannot make %s: %s" % (
                work, fleet.shown(made["stderr"] or made["stdout"]) or "exit %d" % made["rc"])}
        local = tempfile.mkdtemp(prefix="mymac-")
        try:
            with open(os.path.join(local, "mymac.exe"), "wb") as f:
                f.write(data)
            outcome = self.windows_run(work, steps, local)
        finally:
            shutil.rmtree(local, ignore_errors=True)
            removed = self.cmd(steps["remove"])
        state["ran"] = True
        if removed["rc"] != 0:
            outcome["kept"] = [work]
            outcome["kept_why"] = fleet.shown(removed["stderr"] or removed["stdout"])
        return outcome

    def windows_run(self, work, steps, local):
        conn = self._connection
        try:
            conn.put_file(os.path.join(local, "mymac.exe"), work + "\\mymac.exe")
        except AnsibleConnectionFailure:
            raise
        except AnsibleError as err:
            return {"status": "failed", "why": "cannot send mymac.exe: %s"
                    % fleet.shown(to_native(err))}
        ran = self.cmd(steps["run"])
        if ran["rc"] != 0:
            return {"status": "failed", "why": fleet.shown(ran["stderr"] or ran["stdout"])
                    or "mymac.exe exited %d" % ran["rc"]}
        got = os.path.join(local, "myMAC")
        try:
            conn.fetch_file(work + "\\myMAC", got)
            with open(got, "rb") as f:
                data = f.read(fleet.MAX_FILE + 1)
        except AnsibleConnectionFailure:
            raise
        except (AnsibleError, OSError) as err:
            return {"status": "failed", "why": "cannot fetch myMAC: %s"
                    % fleet.shown(to_native(err))}
        if len(data) > fleet.MAX_FILE:
            return {"status": "failed", "why": "myMAC is larger than %d bytes"
                    % fleet.MAX_FILE}
        return {"status": "collected", "hex": " ".join("%02x" % b for b in data)}

    def cmd(self, command):
        """Runs command on a Windows host as its cmd.exe gets it, through
        the connection's own ssh command line, which keeps its options and
        its master connection."""
        conn = self._connection
        conn.host = conn.get_option("host") or conn._play_context.remote_addr
        line = conn._build_command(conn.get_option("ssh_executable"), "ssh",
                                   conn.host, command)
        rc, stdout, stderr = conn._bare_run(line, None, checkrc=False)
        stderr = to_native(stderr, errors="surrogate_or_replace")
        if rc == 255:
            raise AnsibleConnectionFailure("Failed to connect to the host via ssh: %s"
                                           % stderr)
        return {"rc": rc, "stdout": to_native(stdout, errors="surrogate_or_replace"),
                "stderr": stderr}

    def execute(self, cmd, data=None):
        if data is not None and not self._connection.has_pipelining:
            raise fleet.NoBinary("the %s connection cannot send the binary on "
                                 "standard input" % self._connection.transport,
                                 False)
        return self._low_level_execute_command(cmd, in_data=data,
                                               executable=False)
