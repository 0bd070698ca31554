import calendar
import json
import os
import shlex
import subprocess
import sys
import textwrap
import threading
import time
from types import SimpleNamespace

import pytest

from ansible.parsing.dataloader import DataLoader
from ansible.template import Templar

from ansible_collections.mymac.fleet.plugins.action import run as run_action
from ansible_collections.mymac.fleet.plugins.action import table as table_action
from ansible_collections.mymac.fleet.plugins.plugin_utils import host as fleet

PROGRAM = textwrap.dedent("""
    import os, subprocess, sys, time
    sys.path.insert(0, sys.argv[1])
    from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
    _AnsibleCollectionFinder(paths=[sys.argv[1]])._install()
    from ansible_collections.mymac.fleet.plugins.action import run
    if sys.argv[2] == "stuck":
        # A command that ignores SIGTERM, and whose own child does too, as a
        # stuck ssh may: each outlives the other's end.
        child = subprocess.Popen(["sh", "-c", "trap '' TERM; sleep 300 & echo $!; "
                                  "while :; do sleep 1; done"],
                                 stdout=subprocess.PIPE, text=True)
    else:
        child = subprocess.Popen(["sh", "-c", "echo $$; exec sleep 300"],
                                 stdout=subprocess.PIPE, text=True)
    grandchild = int(child.stdout.readline())
    started = time.monotonic()
    run.stop_children()
    for pid in dict.fromkeys((child.pid, grandchild)):
        try:
            os.kill(pid, 0)
            alive = open("/proc/%d/stat" % pid).read().split()[2] != "Z"
        except OSError:
            alive = False
        print("child" if pid == child.pid else "grandchild", alive)
    print("seconds", time.monotonic() - started)
""")


@pytest.mark.parametrize("kind, seconds", [
    # What ends at SIGTERM is not waited for; what ignores it is killed
    # after its two seconds' grace.
    ("obeying", (0, 1.5)),
    ("stuck", (2, 3.5)),
])
def test_a_stopped_run_leaves_no_process_of_its_own(kind, seconds):
    import signal
    tree = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 7))
    # In a session of its own, so that whatever it leaves is ended with it.
    program = subprocess.Popen([sys.executable, "-c", PROGRAM, tree, kind], text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        stdout, stderr = program.communicate(timeout=60)
    finally:
        try:
            os.killpg(program.pid, signal.SIGKILL)
        except OSError:
            pass
        program.wait()
    assert program.returncode == 0, stderr
    lines = stdout.splitlines()
    assert lines[:-1] == (["child False", "grandchild False"] if kind == "stuck"
                          else ["child False"])
    assert seconds[0] <= float(lines[-1].split()[1]) <= seconds[1]


def test_a_controller_without_proc_children_finds_its_processes_with_ps(monkeypatch):
    # macOS and kernels without /proc/PID/task/TID/children.
    real = os.listdir

    def listdir(path):
        if path.startswith("/proc/"):
            raise FileNotFoundError(2, "No such file or directory", path)
        return real(path)

    def no_ps(*args, **kwargs):
        raise FileNotFoundError(2, "No such file or directory", "ps")
    monkeypatch.setattr(run_action.os, "listdir", listdir)
    child = subprocess.Popen(["sleep", "30"])
    try:
        # The child, and ps itself while it lists.
        found = run_action.children(os.getpid())
        assert child.pid in found and len(found) <= 2, found
        assert run_action.children(child.pid) == []
        # Without ps either, nothing is found and nothing fails.
        monkeypatch.setattr(run_action.subprocess, "run", no_ps)
        assert run_action.children(os.getpid()) == []
    finally:
        child.kill()
        child.wait()


# The run and table actions against a connection and a task of the test's
# own: what the action sends to the host, and what it makes of the answers.



class Connection:
    """An ssh connection whose commands the test answers."""

    transport = "ssh"
    has_pipelining = True

    def __init__(self, answers, options=None):
        self._shell = SimpleNamespace(SHELL_FAMILY="sh", tmpdir="/tmp")
        self.options = dict({"ssh_args": "", "ssh_common_args": "", "ssh_extra_args": "",
                             "host": "192.0.2.2", "ssh_executable": "ssh"}, **(options or {}))
        self.answers, self.sent, self.data = list(answers), [], []

    def get_option(self, name):
        return self.options.get(name)

    def set_option(self, name, value):
        self.options[name] = value

    def _build_command(self, *args):
        return ["true"]


def action(kind, connection=None, args=None, check=False, variables=None):
    task = SimpleNamespace(args=args or {}, check_mode=check, async_val=0, action="run")
    templar = Templar(loader=DataLoader(), variables=variables or {})
    plugin = kind.ActionModule(task, connection or Connection([]), None, DataLoader(),
                               templar, None)

    def execute(cmd, in_data=None, executable=None):
        plugin._connection.sent.append(cmd)
        plugin._connection.data.append(in_data)
        answer = plugin._connection.answers.pop(0)
        return answer() if callable(answer) else answer
    plugin._low_level_execute_command = execute
    return plugin


def answer(rc=0, stdout="", stderr=""):
    return {"rc": rc, "stdout": stdout, "stderr": stderr}


MYMAC_LINE = "mymac-file:\n 30 30 30 30 30 30 30 30 30 30 61 61 0a\nmymac-end\n"


@pytest.fixture
def release(tmp_path):
    build = tmp_path / "mymac-1.0.0-linux-x86_64"
    build.mkdir()
    (build / "mymac").write_bytes(b"#!/bin/sh\n")
    return str(tmp_path)


def test_the_host_gets_the_controllers_limit_with_a_margin_and_keepalives(release, zone):
    zone("Pacific/Kiritimati")
    conn = Connection([answer(stdout="Linux x86_64\n"), answer(stdout=MYMAC_LINE)])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release})
    assert got["mymac"] == {"status": "collected",
                            "hex": "30 30 30 30 30 30 30 30 30 30 61 61 0a"}
    assert got["changed"] is True
    assert conn.sent[0] == "uname -sm"
    # The release's build for the host is what runs there.
    assert conn.data == [None, b"#!/bin/sh\n"]
    # The default limit, 60 s, and the host's margin after it, in the
    # host's own temporary directory.
    assert conn.sent[1].endswith(" 65") or conn.sent[1].endswith(" 64")
    assert shlex.split(conn.sent[1])[-2] == ""
    assert conn.options["ssh_extra_args"] == run_action.KEEPALIVE
    # The run's start, in UTC whatever the controller's zone.
    started = calendar.timegm(time.strptime(got["started"], "%Y-%m-%dT%H:%M:%SZ"))
    assert abs(started - time.time()) < 5
    # Keepalives of the inventory's own are kept, and a templated limit is
    # the template's value.
    conn = Connection([answer(stdout="Linux x86_64\n"), answer(stdout=MYMAC_LINE)],
                      {"ssh_common_args": "-o ServerAliveInterval=2"})
    action(run_action, conn, variables={"limit": 20}).run(
        task_vars={"mymac_release_dir": release, "mymac_timeout": "{{ limit }}"})
    assert conn.sent[1].split()[-1] in ("25", "24")
    assert conn.options["ssh_extra_args"] == ""


def test_a_host_that_answered_and_then_held_the_run_failed(release, monkeypatch):
    # Ending the task's processes ends the command that held it.
    held = threading.Event()
    monkeypatch.setattr(run_action, "stop_children", held.set)
    conn = Connection([answer(stdout="Linux x86_64\n"), lambda: held.wait(30) and answer()])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release,
                                                  "mymac_timeout": 1})
    assert got["mymac"] == {"status": "failed", "why": "no answer from the host within 1 s"}
    assert held.is_set() and got["changed"] is False
    # One that never answered is unreachable.
    held.clear()
    conn = Connection([lambda: held.wait(30) and answer()])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release,
                                                  "mymac_timeout": 1})
    assert got["mymac"]["status"] == "unreachable"


def test_check_mode_sends_nothing_to_the_host(release):
    conn = Connection([])
    got = action(run_action, conn, check=True).run(task_vars={"mymac_release_dir": release})
    assert conn.sent == [] and got["mymac"] == {"status": "skipped"}
    assert got["skipped"] is True and got["changed"] is False
    assert got["msg"] == "check mode: mymac was not run on the host"


def test_what_the_host_says_reaches_the_play_escaped(release):
    conn = Connection([answer(rc=1, stderr="sh: \x1b]0;owned\x07uname: not found\n")])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release})
    assert got["mymac"] == {"status": "failed",
                            "why": "uname -sm: sh: \\u001b]0;owned\\u0007uname: not found"}
    assert got["msg"] == got["mymac"]["why"]
    conn = Connection([answer(rc=127)])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release})
    assert got["mymac"] == {"status": "failed", "why": "uname -sm: exit 127"}
    conn = Connection([answer(stdout="Linux x86_64\n"), answer(
        stdout=MYMAC_LINE + "mymac-kept:/tmp/mymac.\x1b[2J\nmymac-stale:/tmp/mymac.old\x07\n",
        stderr="rm: busy\x1b[31m\n")])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release})
    assert got["warnings"] == ["cannot remove the working directory on the host: "
                               "/tmp/mymac.\\u001b[2J (rm: busy\\u001b[31m)",
                               "removed the working directory /tmp/mymac.old\\u0007, "
                               "which an earlier run left on the host"]
    # A directory that stays with nothing said about why.
    conn = Connection([answer(stdout="Linux x86_64\n"),
                       answer(stdout=MYMAC_LINE + "mymac-kept:/tmp/mymac.a\n")])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release})
    assert got["warnings"] == ["cannot remove the working directory on the host: /tmp/mymac.a"]


def table_vars(tmp_path, hosts, registered, **more):
    return dict({"hostvars": {h: ({"mymac_host": registered[h]} if h in registered else {})
                              for h in hosts},
                 "ansible_play_hosts_all": hosts, "ansible_play_hosts": list(registered),
                 "groups": {"all": hosts}}, **more)


def test_the_write_takes_every_host_of_the_play_and_the_runs_start(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    ok = {"mymac": {"status": "collected", "hex": "0a"},
          "started": "2030-01-01T00:00:09Z"}
    later = dict(ok, started="2030-01-01T00:00:30Z")
    # b failed inside Ansible before the run: it is not among the play's
    # hosts still running, and its row is a failure, not a stale ok.
    got = action(table_action, args={"collect_dir": "~/fleet"}).run(
        task_vars=table_vars(tmp_path, ["a", "b", "c"], {"a": later, "c": ok}))
    assert got["hosts"]["b"] == {"status": "failed", "why": "the run left no result"}
    rows = (tmp_path / "fleet" / "inventory.csv").read_text().splitlines()
    # Without a start, the run's time is that of its first host.
    assert rows == ["host,status,mac,collected", "a,ok,,2030-01-01T00:00:09Z",
                    "b,failed,,2030-01-01T00:00:09Z", "c,ok,,2030-01-01T00:00:09Z"]
    # With one, its time and its number.
    got = action(table_action, args={"collect_dir": "~/fleet"}).run(
        task_vars=table_vars(tmp_path, ["a"], {"a": ok}, mymac_start={
            "run": 7, "collected": "2030-01-02T00:00:00Z"}))
    assert got["collected"] == "2030-01-02T00:00:00Z"
    assert (tmp_path / "fleet" / "inventory.csv").read_text().splitlines()[1] == \
        "a,ok,,2030-01-02T00:00:00Z"
    assert json.loads((tmp_path / "fleet" / "order.json").read_text())["hosts"]["a"] == 7


def test_the_start_and_the_write_default_to_collected_and_check_mode_writes_nothing(
        tmp_path, monkeypatch):
    from ansible_collections.mymac.fleet.plugins.action import start as start_action
    monkeypatch.chdir(tmp_path)
    told = []
    monkeypatch.setattr(table_action.display, "display", told.append)
    skipped = {"mymac": {"status": "skipped"}, "started": "2030-01-01T00:00:00Z"}
    begun = action(start_action, check=True).run(task_vars={})
    got = action(table_action, check=True).run(task_vars=table_vars(
        tmp_path, ["a", "b"], {"a": skipped, "b": skipped}, mymac_start=begun))
    assert got["hosts"] == {} and got["uncollected"] == []
    assert told == ["check mode: mymac was not run on the hosts, and nothing was "
                    "written to collected"]
    assert os.listdir(tmp_path) == []
    begun = action(start_action).run(task_vars={})
    ok = {"mymac": {"status": "collected", "hex": "0a"}, "started": "2030-01-01T00:00:00Z"}
    action(table_action).run(task_vars=table_vars(tmp_path, ["a"], {"a": ok}, mymac_start=begun))
    assert os.listdir(tmp_path) == ["collected"]
    assert sorted(os.listdir(tmp_path / "collected")) == [
        "a", "history.csv", "inventory.csv", "order.json", "shared.csv"]


def test_the_write_takes_the_hosts_results_from_the_variable_it_is_given(tmp_path):
    ok = {"mymac": {"status": "collected", "hex": "0a"}, "started": "2030-01-01T00:00:00Z"}
    registered = table_vars(tmp_path, ["a"], {})
    registered["hostvars"]["a"] = {"mine": ok}
    got = action(table_action, args={"collect_dir": str(tmp_path / "c"), "results": "mine"}).run(
        task_vars=registered)
    assert got["hosts"] == {"a": {"status": "ok"}}


def test_an_empty_collect_dir_is_the_default_for_the_start_and_the_write(tmp_path, monkeypatch):
    # As -e mymac_collect_dir= or an empty group variable gives it. The
    # directories are only noted: "" taken for a path would be "/".
    from ansible_collections.mymac.fleet.plugins.action import start as start_action
    given = []
    monkeypatch.setattr(start_action.table, "start", lambda path, when, check: given.append(path)
                        or {"run": 1, "collected": when, "notes": []})
    monkeypatch.setattr(table_action.table, "write", lambda path, *args, **kw: given.append(path)
                        or {"hosts": {}, "notes": [], "uncollected": []})
    begun = action(start_action, args={"collect_dir": ""}).run(task_vars={})
    action(table_action, args={"collect_dir": ""}).run(
        task_vars=table_vars(tmp_path, [], {}, mymac_start=begun))
    assert given == ["collected", "collected"]


def test_the_deprecated_playbook_is_named_in_a_deprecation_warning(tmp_path, monkeypatch, capsys):
    from ansible.utils.display import Display
    monkeypatch.setattr(table_action, "display", Display())
    ok = {"mymac": {"status": "collected", "hex": "0a"}, "started": "2030-01-01T00:00:00Z"}
    action(table_action, args={"collect_dir": str(tmp_path / "c"),
                               "deprecated_path": "/srv/contrib/collect.yml"}).run(
        task_vars=table_vars(tmp_path, ["a"], {"a": ok}))
    said = " ".join(capsys.readouterr().err.split())
    assert ("/srv/contrib/collect.yml runs the collection's playbook; run "
            "`ansible-playbook mymac.fleet.collect` instead. This feature will be "
            "removed from mymac.fleet in version 2.0.0") in said, said


class WindowsConnection(Connection):
    """An ssh connection to a Windows OpenSSH host with the cmd shell: the
    commands the action builds itself, and the files it moves over SFTP."""

    def __init__(self, answers, shell="cmd", transport="ssh", remote=None):
        super().__init__(answers)
        self._shell = SimpleNamespace(SHELL_FAMILY=shell, _IS_WINDOWS=True, tmpdir=None)
        self.transport = transport
        self.remote = dict(remote or {})
        self._play_context = SimpleNamespace(remote_addr="192.0.2.2")

    def _build_command(self, binary, name, *args):
        return [binary, *args]

    def _bare_run(self, line, in_data, checkrc=False):
        self.sent.append(line[-1])
        answer = self.answers.pop(0)
        answer = answer() if callable(answer) else answer
        return answer["rc"], answer["stdout"].encode(), answer["stderr"].encode()

    def put_file(self, local, remote):
        with open(local, "rb") as f:
            self.remote[remote] = f.read()

    def fetch_file(self, remote, local):
        if remote not in self.remote:
            from ansible.errors import AnsibleError
            raise AnsibleError("failed to transfer file to %s: No such file" % remote)
        with open(local, "wb") as f:
            f.write(self.remote[remote])


@pytest.fixture
def windows_release(tmp_path):
    import zipfile
    with zipfile.ZipFile(tmp_path / "mymac-1.0.0-windows-x86_64.zip", "w") as z:
        z.writestr("mymac-1.0.0-windows-x86_64/mymac.exe", b"MZ mymac")
    return str(tmp_path)


PROBE = answer(stdout="AMD64\r\nC:\\Users\\a b\\AppData\\Local\\Temp\r\n")


def test_a_windows_host_runs_the_releases_exe_in_a_directory_of_its_own(windows_release):
    work = {}

    def ran():
        # mymac.exe writes myMAC where it was started.
        work["dir"] = conn.sent[-1].split('"')[1]
        conn.remote[work["dir"] + "\\myMAC"] = b"0000000000aa\r\n"
        return answer()
    conn = WindowsConnection([PROBE, answer(), ran, answer()])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    assert got["mymac"] == {"status": "collected",
                            "hex": "30 30 30 30 30 30 30 30 30 30 61 61 0d 0a"}
    d = work["dir"]
    assert d.startswith("C:\\Users\\a b\\AppData\\Local\\Temp\\mymac.")
    assert conn.sent == [fleet.WINDOWS_PROBE, 'mkdir "%s"' % d,
                         'cd /d "%s" & if not errorlevel 1 mymac.exe' % d,
                         'rd /s /q "%s" & if exist "%s" exit /b 1' % (d, d)]
    assert conn.remote[d + "\\mymac.exe"] == b"MZ mymac"
    assert conn.options["ssh_extra_args"] == run_action.KEEPALIVE
    assert got["changed"] is True


def test_a_windows_host_is_reached_at_its_address_and_leaves_nothing_on_the_controller(
        windows_release, tmp_path, monkeypatch):
    import tempfile
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))

    def ran():
        conn.remote[conn.sent[-1].split('"')[1] + "\\myMAC"] = b"0" * fleet.MAX_FILE
        return answer()
    conn = WindowsConnection([PROBE, answer(), ran, answer()])
    conn.options["host"] = None
    conn._play_context.remote_addr = "198.51.100.7"
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    # A myMAC of the largest size taken is taken.
    assert got["mymac"]["status"] == "collected"
    assert conn.host == "198.51.100.7"
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("answers, status, why", [
    # No build for the host's CPU: nothing is made or sent.
    ([answer(stdout="ARM64\r\nC:\\t\r\n")], "unsupported", 'no mymac in .* for "Windows ARM64"'),
    ([answer(stdout="AMD64\r\n%TEMP%\r\n")], "failed", "cannot make a working directory in"),
    ([answer(stdout="AMD64\r\nC:\\a\u202eb\r\n")], "failed", "cannot make a working directory in"),
    ([PROBE, answer(rc=1, stderr="There is not enough space on the disk.\r\n")],
     "failed", "cannot make .*: There is not enough space on the disk."),
    # mymac's own failure, and the directory still removed.
    ([PROBE, answer(), answer(rc=1, stderr="mymac: cannot remove myMAC: Access is denied.\r\n"),
      answer()], "failed", "^mymac: cannot remove myMAC: Access is denied.$"),
    # A status of 0 and no myMAC: never taken for a result.
    ([PROBE, answer(), answer(), answer()], "failed", "^cannot fetch myMAC: "),
    ([answer(rc=1, stderr="Access is denied.\r\n")], "failed",
     "^echo %PROCESSOR_ARCHITECTURE%&echo %TEMP%: Access is denied.$"),
    ([answer(rc=9009)], "failed", "^echo .*: exit 9009$"),
    # What a step says on standard output when it says nothing on
    # standard error, and its status when it says nothing at all.
    ([PROBE, answer(rc=1)], "failed",
     r"^cannot make C:\\Users\\a b\\AppData\\Local\\Temp\\mymac\.[0-9a-f]{10}: exit 1$"),
    ([PROBE, answer(rc=1, stdout="A subdirectory already exists.\r\n")], "failed",
     r"^cannot make .*: A subdirectory already exists.$"),
    ([PROBE, answer(), answer(rc=5), answer()], "failed", "^mymac.exe exited 5$"),
    ([PROBE, answer(), answer(rc=1, stdout="mymac: cannot write myMAC: Disk full\r\n"), answer()],
     "failed", "^mymac: cannot write myMAC: Disk full$"),
    ([answer(stdout="%PROCESSOR_ARCHITECTURE%\r\nC:\\t\r\n")], "unsupported",
     'no mymac in .* for "Windows without a CPU"'),
    ([answer(stdout="AMD64\r\n%TEMP%\r\n")], "failed",
     '^cannot make a working directory in "": not a drive'),
])
def test_a_windows_host_that_cannot_be_collected(windows_release, answers, status, why):
    import re
    conn = WindowsConnection(answers)
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    assert got["mymac"]["status"] == status and re.search(why, got["mymac"]["why"]), got
    assert conn.answers == []


def test_a_windows_directory_that_stays_is_a_warning(windows_release):
    def ran():
        conn.remote[conn.sent[-1].split('"')[1] + "\\myMAC"] = b"\r\n"
        return answer()
    conn = WindowsConnection([PROBE, answer(), ran, answer(rc=1, stderr="busy\r\n")])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    assert got["mymac"]["status"] == "collected"
    assert got["warnings"][0].startswith(
        "cannot remove the working directory on the host: C:\\Users\\a b\\")
    assert got["warnings"][0].endswith(" (busy)")


@pytest.mark.parametrize("shell, transport", [
    ("powershell", "ssh"), ("powershell", "winrm"), ("powershell", "psrp"), ("cmd", "winrm")])
def test_windows_hosts_reached_otherwise_are_unsupported_saying_how(windows_release, shell, transport):
    conn = WindowsConnection([], shell=shell, transport=transport)
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    assert got["mymac"] == {"status": "unsupported", "why": (
        "Windows hosts are collected over Windows OpenSSH with its default shell, cmd.exe: "
        "set ansible_connection=ssh and ansible_shell_type=cmd for this host, whose "
        "connection is %s and shell %s" % (transport, shell))}
    assert conn.sent == []


def test_keepalives_join_the_inventorys_own_arguments_and_a_hosts_binary_wins(release, tmp_path):
    own = tmp_path / "own-mymac"
    own.write_bytes(b"#!/bin/sh\necho own\n")
    conn = Connection([answer(stdout=MYMAC_LINE)], {"ssh_extra_args": "-o ProxyJump=jump"})
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release,
                                                  "mymac_binary": str(own)})
    assert got["mymac"]["status"] == "collected"
    # No uname: the host's own binary is the one sent.
    assert conn.data == [own.read_bytes()]
    assert conn.options["ssh_extra_args"] == "-o ProxyJump=jump " + run_action.KEEPALIVE


def test_without_a_release_or_a_binary_the_host_gets_mymac_of_the_current_directory(
        tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "mymac").write_bytes(b"#!/bin/sh\necho here\n")
    conn = Connection([answer(stdout=MYMAC_LINE)])
    assert action(run_action, conn).run(task_vars={})["mymac"]["status"] == "collected"
    assert conn.data == [b"#!/bin/sh\necho here\n"]


def test_a_run_removes_the_hosts_that_left_only_when_it_is_the_whole_fleet(tmp_path):
    ok = {"mymac": {"status": "collected", "hex": "0a"}, "started": "2030-01-01T00:00:00Z"}
    path = str(tmp_path / "c")
    action(table_action, args={"collect_dir": path}).run(
        task_vars=table_vars(tmp_path, ["a", "b", "c"], {"a": ok, "b": ok, "c": ok}))
    # A --limit run of c: the inventory's order, whatever the play's hosts.
    got = table_vars(tmp_path, ["c"], {"c": ok})
    got["groups"]["all"] = ["a", "b", "c"]
    action(table_action, args={"collect_dir": path}).run(task_vars=got)
    rows = lambda: [r.split(",")[0] for r in open(os.path.join(path, "inventory.csv")).read().splitlines()[1:]]
    assert rows() == ["a", "b", "c"]
    # b has left: a slice's run keeps it, a run of the whole fleet does not.
    action(table_action, args={"collect_dir": path}).run(
        task_vars=table_vars(tmp_path, ["a", "c"], {"a": ok, "c": ok}))
    assert rows() == ["a", "c", "b"]
    # As -e passes it: text.
    for no in ("no", "false", "False", "0", False):
        action(table_action, args={"collect_dir": path, "whole_fleet": no}).run(
            task_vars=table_vars(tmp_path, ["a", "c"], {"a": ok, "c": ok}))
        assert rows() == ["a", "c", "b"], no
    action(table_action, args={"collect_dir": path, "whole_fleet": "True"}).run(
        task_vars=table_vars(tmp_path, ["a", "c"], {"a": ok, "c": ok}))
    assert rows() == ["a", "c"]


def test_a_limit_that_is_not_a_whole_number_of_seconds_fails_the_host(release, monkeypatch):
    # Unset or empty is the default, whose margin the host is given.
    for limit in (None, ""):
        conn = Connection([answer(stdout="Linux x86_64\n"), answer(stdout=MYMAC_LINE)])
        got = action(run_action, conn).run(task_vars={"mymac_release_dir": release,
                                                      "mymac_timeout": limit})
        assert got["mymac"]["status"] == "collected", limit
        assert conn.sent[1].split()[-1] in ("65", "64"), limit
    # The controller gives up at the limit, not at the host's margin.
    held = threading.Event()
    monkeypatch.setattr(run_action, "stop_children", held.set)
    conn = Connection([answer(stdout="Linux x86_64\n"), lambda: held.wait(30) and answer()])
    started = time.monotonic()
    action(run_action, conn).run(task_vars={"mymac_release_dir": release, "mymac_timeout": 1})
    assert time.monotonic() - started < 1 + run_action.HOST_MARGIN
    for limit in ("30s", "0", 0, "-5", "1.5", []):
        conn = Connection([])
        got = action(run_action, conn).run(task_vars={"mymac_release_dir": release,
                                                      "mymac_timeout": limit})
        assert got["mymac"] == {"status": "failed", "why": "timeout must be a whole number "
                                "of seconds above 0"}, limit
        assert conn.sent == []


def test_a_windows_host_works_where_mymac_remote_tmp_says(windows_release):
    def ran():
        conn.remote[conn.sent[-1].split('"')[1] + "\\myMAC"] = b"\r\n"
        return answer()
    conn = WindowsConnection([PROBE, answer(), ran, answer()])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release,
                                                  "mymac_remote_tmp": "D:\\scratch\\"})
    assert got["mymac"]["status"] == "collected"
    assert conn.sent[1].startswith('mkdir "D:\\scratch\\mymac.')


def test_a_windows_host_that_stops_answering_or_drops_the_connection(windows_release, monkeypatch):
    from ansible.errors import AnsibleConnectionFailure
    held = threading.Event()
    monkeypatch.setattr(run_action, "stop_children", held.set)
    # Answered the probe, then held mymac.exe: failed.
    conn = WindowsConnection([PROBE, answer(), lambda: held.wait(30) and answer(), answer()])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release,
                                                  "mymac_timeout": 1})
    assert got["mymac"] == {"status": "failed", "why": "no answer from the host within 1 s"}
    # ssh's own failure, in a command or in SFTP: unreachable.
    conn = WindowsConnection([answer(rc=255, stderr="Connection reset by peer\r\n")])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    assert got["mymac"]["status"] == "unreachable"
    assert "Connection reset by peer" in got["mymac"]["why"]

    def lost(local, remote):
        raise AnsibleConnectionFailure("Failed to connect to the host via sftp: gone")
    conn = WindowsConnection([PROBE, answer(), answer()])
    conn.put_file = lost
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    assert got["mymac"]["status"] == "unreachable"


def test_a_windows_host_whose_files_cannot_move(windows_release):
    from ansible.errors import AnsibleConnectionFailure, AnsibleError

    def refused(local, remote):
        raise AnsibleError("failed to transfer file to %s: Permission denied" % remote)
    conn = WindowsConnection([PROBE, answer(), answer()])
    conn.put_file = refused
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    assert got["mymac"]["status"] == "failed"
    assert got["mymac"]["why"].startswith("cannot send mymac.exe: failed to transfer")
    # mymac.exe never ran: the one command after the probe and mkdir is rd.
    assert conn.sent[-1].startswith("rd /s /q ")

    def lost(remote, local):
        raise AnsibleConnectionFailure("Failed to connect to the host via sftp: gone")
    conn = WindowsConnection([PROBE, answer(), answer(), answer()])
    conn.fetch_file = lost
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": windows_release})
    assert got["mymac"]["status"] == "unreachable"


def test_the_tasks_arguments_win_and_a_connection_without_pipelining_fails(release, monkeypatch):
    held = threading.Event()
    monkeypatch.setattr(run_action, "stop_children", held.set)
    conn = Connection([answer(stdout="Linux x86_64\n"), lambda: held.wait(30) and answer()])
    got = action(run_action, conn, args={"timeout": 2}).run(
        task_vars={"mymac_release_dir": release, "mymac_timeout": 1})
    assert got["mymac"]["why"] == "no answer from the host within 2 s"
    conn = Connection([answer(stdout="Linux x86_64\n")])
    conn.has_pipelining = False
    conn.transport = "paramiko_ssh"
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release})
    assert got["mymac"] == {"status": "failed", "why": "the paramiko_ssh connection "
                            "cannot send the binary on standard input"}
    assert conn.sent == ["uname -sm"]
    # A connection named by its collection is the same connection, and
    # the host's directory the one asked for.
    conn = Connection([answer(stdout="Linux x86_64\n"), answer(stdout=MYMAC_LINE)])
    conn.transport = "ansible.builtin.ssh"
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": release,
                                                  "mymac_remote_tmp": "/var/tmp/a b"})
    assert got["mymac"]["status"] == "collected"
    assert conn.options["ssh_extra_args"] == run_action.KEEPALIVE
    assert " '/var/tmp/a b' " in conn.sent[1]


def test_a_connection_that_fails_is_told_escaped_and_cut(release):
    from ansible.errors import AnsibleConnectionFailure

    def refused():
        raise AnsibleConnectionFailure("banner: \x1b]0;owned\x07" + "b" * 5000)
    got = action(run_action, Connection([refused])).run(task_vars={"mymac_release_dir": release})
    assert got["mymac"]["status"] == "unreachable"
    assert got["mymac"]["why"].startswith("banner: \\u001b]0;owned\\u0007bbb")
    assert got["mymac"]["why"].endswith(" bytes more]") and len(got["mymac"]["why"]) < 2100


def test_what_the_action_did_not_foresee_fails_the_host_saying_what(release):
    def broken():
        raise RuntimeError("no \x1b[2J luck")
    got = action(run_action, Connection([broken])).run(
        task_vars={"mymac_release_dir": release})
    assert got["mymac"] == {"status": "failed", "why": "RuntimeError: no \\u001b[2J luck"}


def test_a_master_connection_is_ended_with_exit(tmp_path):
    said = tmp_path / "said"
    conn = Connection([])
    built = []

    def build(*args):
        built.append(args)
        return ["sh", "-c", 'echo "$@" > "$0"', str(said)] + list(args[1:])
    conn._build_command = build
    action(run_action, conn).stop_master()
    assert built == [("ssh", "ssh", "-O", "exit", "192.0.2.2")]
    assert said.read_text() == "ssh -O exit 192.0.2.2\n"

    # What cannot be run is let be: the host's outcome is told already.
    def gone(*args):
        raise OSError(2, "No such file or directory")
    conn._build_command = gone
    action(run_action, conn).stop_master()


def test_ending_a_master_connection_says_nothing_on_the_terminal_and_waits_5_s_at_most(capfd):
    conn = Connection([])
    conn._build_command = lambda *args: ["sh", "-c", "echo out; echo err >&2; exec sleep 30"]
    began = time.monotonic()
    action(run_action, conn).stop_master()
    assert 4.5 <= time.monotonic() - began < 10
    assert capfd.readouterr() == ("", "")


def test_what_stops_the_controller_from_sending_a_binary_is_a_failure(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "own").write_bytes(b"#!/bin/sh\n")
    # The host's binary from the home.
    conn = Connection([answer(stdout=MYMAC_LINE)])
    got = action(run_action, conn).run(task_vars={"mymac_binary": "~/own"})
    assert got["mymac"]["status"] == "collected"
    # A release from the home.
    (tmp_path / "rel" / "mymac-1.0.0-linux-x86_64").mkdir(parents=True)
    (tmp_path / "rel" / "mymac-1.0.0-linux-x86_64" / "mymac").write_bytes(b"#!/bin/sh\n")
    conn = Connection([answer(stdout="Linux x86_64\n"), answer(stdout=MYMAC_LINE)])
    got = action(run_action, conn).run(task_vars={"mymac_release_dir": "~/rel"})
    assert got["mymac"]["status"] == "collected", got
    for task_vars, why in [
            ({"mymac_binary": str(tmp_path / "missing")},
             "cannot read %s: No such file or directory" % (tmp_path / "missing")),
            ({"mymac_release_dir": str(tmp_path / "no-release")},
             "cannot list %s: No such file or directory" % (tmp_path / "no-release")),
    ]:
        conn = Connection([answer(stdout="Linux x86_64\n")])
        got = action(run_action, conn).run(task_vars=task_vars)
        assert got["mymac"] == {"status": "failed", "why": why}, got


def test_a_windows_host_without_a_release_gets_mymac_exe_and_a_myMAC_too_large_fails(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "mymac.exe").write_bytes(b"MZ here")

    def ran(size):
        def write():
            conn.remote[conn.sent[-1].split('"')[1] + "\\myMAC"] = b"0" * size
            return answer()
        return write
    for size, status in ((10, "collected"), (fleet.MAX_FILE + 1, "failed")):
        conn = WindowsConnection([PROBE, answer(), ran(size), answer()])
        got = action(run_action, conn).run(task_vars={})
        assert got["mymac"]["status"] == status
        assert b"MZ here" in conn.remote.values()
    assert got["mymac"]["why"] == "myMAC is larger than %d bytes" % fleet.MAX_FILE


def test_a_run_that_ran_out_of_time_ends_its_master_connection(release, monkeypatch):
    held = threading.Event()
    monkeypatch.setattr(run_action, "stop_children", held.set)
    ended = []
    plugin = action(run_action, Connection([lambda: held.wait(30) and answer()]))
    plugin.stop_master = lambda: ended.append(True)
    plugin.run(task_vars={"mymac_release_dir": release, "mymac_timeout": 1})
    assert ended == [True]


def test_a_host_failed_by_ansible_keeps_ansibles_reason_and_each_status_ends_the_host_so(tmp_path):
    from ansible_collections.mymac.fleet.plugins.action import outcome as outcome_action
    got = action(table_action, args={"collect_dir": str(tmp_path / "c")}).run(
        task_vars=table_vars(tmp_path, ["a"], {"a": {"failed": True, "msg": "undefined \x1b var"}}))
    assert got["hosts"]["a"] == {"status": "failed", "why": "undefined \\u001b var"}
    for status, key in (("ok", None), ("invalid", "failed"), ("failed", "failed"),
                        ("unsupported", "failed"), ("unreachable", "unreachable")):
        done = action(outcome_action, args={"host": {"status": status, "why": "w"}}).run(task_vars={})
        assert (done.get(key) is True) if key else not (done.get("failed") or done.get("unreachable")), status
        # The play's fatal: line says why; the outcome changes nothing.
        assert done["msg"] == ("collected" if status == "ok" else "w")
        assert done["changed"] is False
    done = action(outcome_action, args={"host": {"status": "invalid"}}).run(task_vars={})
    assert done["msg"] == "the host's status is invalid"


def test_the_write_tells_the_play_what_it_noticed(tmp_path, monkeypatch):
    told = []
    monkeypatch.setattr(table_action.display, "display", told.append)
    shared = {"mymac": {"status": "collected", "hex": " ".join(
        "%02x" % b for b in b"0000000000aa\n")}, "started": "2030-01-01T00:00:00Z"}
    got = action(table_action, args={"collect_dir": str(tmp_path / "c")}).run(
        task_vars=table_vars(tmp_path, ["a", "b"], {"a": shared, "b": shared}))
    assert told == got["notes"] and told[0].startswith("warning: 1 address is shared by 2 hosts")


def test_the_start_takes_the_runs_number_and_tells_of_a_clock_behind(tmp_path, monkeypatch, zone):
    from ansible_collections.mymac.fleet.plugins.action import start as start_action
    told = []
    monkeypatch.setattr(start_action.display, "display", told.append)
    path = str(tmp_path / "c")
    zone("Pacific/Kiritimati")
    first = action(start_action, args={"collect_dir": path}).run(task_vars={})
    assert (first["run"], first["notes"], first["changed"]) == (1, [], False)
    # The run's time, in UTC whatever the controller's zone.
    began = calendar.timegm(time.strptime(first["collected"], "%Y-%m-%dT%H:%M:%SZ"))
    assert abs(began - time.time()) < 5
    order = json.loads((tmp_path / "c" / "order.json").read_text())
    order["newest"] = "2999-01-01T00:00:00Z"
    (tmp_path / "c" / "order.json").write_text(json.dumps(order))
    second = action(start_action, args={"collect_dir": path}).run(task_vars={})
    assert second["run"] == 2
    assert told == second["notes"] and len(told) == 1
    assert told[0].startswith("warning: the controller's clock (")
    # A check run takes no number.
    before = (tmp_path / "c" / "order.json").read_bytes()
    checked = action(start_action, args={"collect_dir": path}, check=True).run(task_vars={})
    assert checked["run"] == 3
    assert (tmp_path / "c" / "order.json").read_bytes() == before
    # On a 24-hour clock.
    afternoon = time.gmtime(calendar.timegm((2030, 1, 1, 15, 4, 5)))
    monkeypatch.setattr(start_action.time, "gmtime", lambda *now: afternoon)
    assert action(start_action, args={"collect_dir": path}, check=True).run(
        task_vars={})["collected"] == "2030-01-01T15:04:05Z"
