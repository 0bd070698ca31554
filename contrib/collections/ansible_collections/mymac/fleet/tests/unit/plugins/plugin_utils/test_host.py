import io
import os
import shutil
import time
import subprocess
import tarfile
import threading

import pytest

from ansible_collections.mymac.fleet.plugins.plugin_utils import host


def release(tmp_path, layout):
    """A release directory: for each name, a .tar.gz holding the binary as
    its member, or an unpacked directory with the binary in it."""
    for name, content in layout.items():
        if name.endswith(".tar.gz"):
            top = name[:-len(".tar.gz")]
            with tarfile.open(tmp_path / name, "w:gz") as tar:
                info = tarfile.TarInfo(top + "/mymac")
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
        else:
            (tmp_path / name).mkdir()
            (tmp_path / name / "mymac").write_bytes(content)
    return str(tmp_path), sorted(os.listdir(tmp_path))


@pytest.mark.parametrize("answer, build", [
    ("Linux x86_64\n", "linux-x86_64"),
    ("Linux  aarch64", "linux-aarch64"),
    ("Linux armv7l", "linux-armhf"),
    ("Linux armv8l", "linux-armhf"),
    ("Linux riscv64", "linux-riscv64"),
    ("Linux s390x", "linux-s390x"),
    ("Linux ppc64le", "linux-ppc64le"),
    ("Darwin arm64", "macos-universal"),
    ("Darwin x86_64", "macos-universal"),
])
def test_each_answer_gets_its_build(tmp_path, answer, build):
    names = ["mymac-1.0.0-%s.tar.gz" % b for b in set(host.BUILDS.values())]
    where, names = release(tmp_path, {n: n.encode() for n in names})
    path, member = host.choose(answer, where, names)
    assert path == os.path.join(where, "mymac-1.0.0-%s.tar.gz" % build)
    assert member == "mymac-1.0.0-%s/mymac" % build
    assert host.read_binary(path, member) == os.path.basename(path).encode()


def test_an_unpacked_build_wins_over_its_archive(tmp_path):
    where, names = release(tmp_path, {
        "mymac-1.0.0-linux-x86_64.tar.gz": b"packed",
        "mymac-1.0.0-linux-x86_64": b"unpacked",
        "mymac-fleet-1.0.0.tar.gz": b"not a build"})
    path, member = host.choose("Linux x86_64", where, names)
    assert (member, host.read_binary(path, member)) == ("", b"unpacked")


def test_a_release_whose_version_has_a_hyphen_serves_its_builds(tmp_path):
    where, names = release(tmp_path, {"mymac-2.0-rc1-linux-x86_64.tar.gz": b"rc"})
    path, member = host.choose("Linux x86_64", where, names)
    assert member == "mymac-2.0-rc1-linux-x86_64/mymac"
    assert host.read_binary(path, member) == b"rc"


@pytest.mark.parametrize("answer, layout, unsupported, why", [
    ("Linux mips64", {"mymac-1.0.0-linux-x86_64.tar.gz": b"x"}, True,
     'no mymac in {} for "Linux mips64"'),
    ("Linux x86_64", {"mymac-1.0.0-linux-aarch64.tar.gz": b"x"}, True,
     'no mymac in {} for "Linux x86_64"'),
    # What a host prints is quoted, so it cannot pass for more of the
    # message.
    ('Linux "x"\x1b[2J', {}, True, 'no mymac in {} for "Linux \\"x\\"\\u001b[2J"'),
    ("Linux x86_64", {"mymac-1.0.0-linux-x86_64.tar.gz": b"x",
                      "mymac-1.1.0-linux-x86_64": b"y"}, False,
     "{} holds mymac 1.0.0, 1.1.0 for linux-x86_64; point mymac_release_dir at one release"),
])
def test_no_binary(tmp_path, answer, layout, unsupported, why):
    where, names = release(tmp_path, layout)
    with pytest.raises(host.NoBinary) as err:
        host.choose(answer, where, names)
    assert (str(err.value), err.value.unsupported) == (why.format(where), unsupported)


def test_only_a_regular_file_is_read(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    with tarfile.open(tmp_path / "link.tar.gz", "w:gz") as tar:
        info = tarfile.TarInfo("top/mymac")
        info.type, info.linkname = tarfile.SYMTYPE, "/etc/shadow"
        tar.addfile(info)
    # A FIFO must be refused without opening it, which would wait for a
    # writer: the check runs in a thread that must end.
    refused = []
    check = threading.Thread(target=lambda: refused.append(
        pytest.raises(host.NoBinary, host.read_binary, str(tmp_path / "fifo"), "")),
        daemon=True)
    check.start()
    check.join(5)
    assert refused and "is not a regular file" in str(refused[0].value)
    import zipfile
    with zipfile.ZipFile(tmp_path / "w.zip", "w") as z:
        z.writestr("top/mymac.exe", b"MZ")
    # Each is the release's fault or the settings', not the host's: the
    # host failed, it is not unsupported.
    assert not refused[0].value.unsupported
    for path, member, why in [
            (tmp_path / "link.tar.gz", "top/mymac", "is not a regular file"),
            (tmp_path / "link.tar.gz", "other", "holds no other"),
            (tmp_path / "w.zip", "other/mymac.exe", "w.zip holds no other/mymac.exe$"),
            (tmp_path / "missing", "", "No such file or directory")]:
        with pytest.raises(host.NoBinary, match=why) as err:
            host.read_binary(str(path), member)
        assert not err.value.unsupported


@pytest.mark.parametrize("rc, stdout, stderr, outcome", [
    (0, "mymac-file:\n 30 0a\nmymac-end\n", "", {"status": "collected", "hex": "30 0a"}),
    (0, "mymac-file:\n 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66\n 0a\nmymac-end\n", "",
     {"status": "collected", "hex": "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0a"}),
    (0, "", "", {"status": "collected", "hex": None}),
    (0, "mymac-file:\n 0a\n", "", {"status": "collected", "hex": None}),
    (0, "mymac-file:\n 0a\nmymac-end\nmymac-file:\n 0a\nmymac-end\n", "",
     {"status": "collected", "hex": None}),
    # Nothing but hex between the marks reaches the result.
    (0, "mymac-file:\n 0a \x1b[2J\nmymac-end\n", "", {"status": "collected", "hex": None}),
    (0, "mymac-file:\n 30 0a\n\x1c\nmymac-end\n", "", {"status": "collected", "hex": None}),
    (0, "mymac-end\n", "", {"status": "collected", "hex": None}),
    (0, "mymac-end\nmymac-file:\n 0a\n", "", {"status": "collected", "hex": None}),
    (0, "mymac-file:\n 0a\nmymac-end\nmymac-kept:/tmp/mymac.x\n", "rm: busy\n",
     {"status": "collected", "hex": "0a", "kept": ["/tmp/mymac.x"], "kept_why": "rm: busy"}),
    (0, "mymac-stale:/tmp/mymac.\x1b]0;x\x07\nmymac-file:\n 0a\nmymac-end\n", "",
     {"status": "collected", "hex": "0a", "stale": ["/tmp/mymac.\\u001b]0;x\\u0007"]}),
    (1, "mymac-output:54\n", "mymac: cannot write myMAC: No space left on device\n",
     {"status": "failed", "why": "mymac: cannot write myMAC: No space left on device"}),
    # A host's text is escaped, and only its start is shown, the rest counted.
    (1, "", "\x1b[2J\rok: [db1]\n", {"status": "failed", "why": "\\u001b[2J\\u000dok: [db1]"}),
    (1, "mymac-output:1048576\n", "e" * host.SHOWN_BYTES,
     {"status": "failed", "why": "e" * host.SHOWN + " [%d bytes more]" % (
         1048576 - host.SHOWN)}),
    (126, "", "", {"status": "failed", "why": "the command exited 126"}),
    # The documented limit of a host's answer, 8 MiB.
    (0, "0" * (8 << 20), "", {"status": "collected", "hex": None}),
    (0, "0" * ((8 << 20) + 1), "",
     {"status": "failed", "why": "the host sent 8388609 bytes, more than the 8388608 the "
      "collection ever takes"}),
])
def test_what_the_host_answered(rc, stdout, stderr, outcome):
    assert host.answered(rc, stdout, stderr) == outcome


@pytest.mark.parametrize("text, want", [
    ("a\x1b[31mb\x9bc\x7f", "a\\u001b[31mb\\u009bc\\u007f"),
    ("\u202eevil\u2066", "\\u202eevil\\u2066"),
    ("back\\slash \"quoted\" déjà", "back\\\\slash \"quoted\" déjà"),
])
def test_a_hosts_text_is_shown_escaped(text, want):
    assert host.shown(text) == want
    assert host.quote(text) == '"%s"' % want.replace('"', '\\"')


def test_every_character_a_terminal_acts_on_is_escaped_and_no_other():
    acted_on = ([chr(c) for c in range(0x00, 0x20)] + [chr(c) for c in range(0x7f, 0xa0)]
                + ["\u061c", "\u200e", "\u200f"] + [chr(c) for c in range(0x202a, 0x202f)]
                + [chr(c) for c in range(0x2066, 0x206a)])
    for c in acted_on:
        assert host.escaped(c) == "\\u%04x" % ord(c)
    shown_as_is = " #%&'`~\xa0\xa9\xe9\u200b\u200d\u2028\u202f\u2065\u206a\u4e00\U0001f600"
    assert host.escaped(shown_as_is) == shown_as_is


@pytest.mark.parametrize("text, unsent, want", [
    # At most 2048 characters, as escaped, and the bytes after them counted.
    ("e" * 2048, 0, "e" * 2048),
    ("e" * 2049, 0, "e" * 2048 + " [1 bytes more]"),
    ("e" * 2047 + "\x1b", 0, "e" * 2047 + " [1 bytes more]"),
    ("é" * 2049, 0, "é" * 2048 + " [2 bytes more]"),
    ("e", 7, "e [7 bytes more]"),
    # Counted in the host's bytes, after what was shown, however much
    # longer the escapes made it.
    ("\x1b" * 1000, 0, "\\u001b" * 341 + " [659 bytes more]"),
    # Bytes that were not UTF-8, as the connection hands them on.
    ("\udc9b" * 2050, 0, "\udc9b" * 2048 + " [2 bytes more]"),
])
def test_a_hosts_text_is_cut_where_the_play_shows_it(text, unsent, want):
    assert host.shown(text, unsent) == want


def test_what_a_windows_host_prints_for_its_probe():
    for stdout, want in [
            ("AMD64\r\nC:\\T\r\n", ("AMD64", "C:\\T")),
            ("AMD64\r\n", ("AMD64", None)),
            # cmd echoes a variable the host does not have as its name.
            ("%PROCESSOR_ARCHITECTURE%\r\n%TEMP%\r\n", (None, None)),
            ("", (None, None))]:
        assert host.windows_probe(stdout) == want, stdout


def run_command(tmp_path, binary, base, seconds=30, path=None):
    env = dict(os.environ, PATH=path) if path else None
    return subprocess.run(host.command(base, seconds), shell=True, input=binary,
                          capture_output=True, cwd=tmp_path, check=False, env=env)


def test_the_command_runs_the_binary_in_a_directory_of_its_own_and_removes_it(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    stand_in = b"#!/bin/sh\ncase $PWD in */mymac.??????????) ;; *) exit 9 ;; esac\nprintf 'ab\\r\\n' >myMAC\n"
    done = run_command(tmp_path, stand_in, str(work))
    assert done.returncode == 0, done.stderr
    assert host.answered(0, done.stdout.decode(), "") == {
        "status": "collected", "hex": "61 62 0d 0a"}
    assert os.listdir(work) == []


def test_the_command_reads_the_whole_binary_even_when_a_step_fails(tmp_path):
    # Otherwise the controller's write of the binary fails, and the host
    # would look unreachable.
    shell = subprocess.Popen(host.command(str(tmp_path / "missing"), 30), shell=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    shell.stdin.write(b"x" * (4 << 20))
    shell.stdin.close()
    assert shell.wait(30) == 1
    assert b"mymac-file" not in shell.stdout.read()


@pytest.mark.parametrize("stand_in, outcome", [
    # A myMAC that repeats itself is sent whole, not as od's "*".
    (b"#!/bin/sh\nprintf '000000000000%.0s' 1 2 3 4 5 6 7 8 >myMAC\necho >>myMAC\n",
     {"status": "collected", "hex": " ".join(["30"] * 96 + ["0a"])}),
    # mymac's failure stands, whatever it left behind.
    (b"#!/bin/sh\necho 0123456789ab >myMAC\necho 'mymac: cannot close myMAC: EIO' >&2\nexit 1\n",
     {"status": "failed", "why": "mymac: cannot close myMAC: EIO"}),
])
def test_what_mymac_leaves_is_what_the_controller_gets(tmp_path, stand_in, outcome):
    work = tmp_path / "work"
    work.mkdir()
    done = run_command(tmp_path, stand_in, str(work))
    assert host.answered(done.returncode, done.stdout.decode(), done.stderr.decode()) == outcome
    assert os.listdir(work) == []


def test_a_binary_the_host_cannot_store_fails_and_is_still_read_to_its_end(tmp_path):
    import resource
    work = tmp_path / "work"
    work.mkdir()

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    shell = subprocess.Popen(host.command(str(work), 30), shell=True, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             preexec_fn=small_files)
    shell.stdin.write(b"#!/bin/sh\n" + b"x" * (4 << 20))
    shell.stdin.close()
    assert shell.wait(30) != 0
    assert b"mymac-file" not in shell.stdout.read()
    assert os.listdir(work) == []


def test_a_controller_that_has_gone_leaves_no_directory_on_the_host(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    shell = subprocess.Popen(host.command(str(work), 30), shell=True, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    shell.stdin.write(b"#!/bin/sh\nsleep 1\necho >myMAC\n")
    shell.stdin.close()
    # The controller's end of the connection closes while mymac runs.
    shell.stdout.close()
    shell.wait(30)
    assert os.listdir(work) == []


def test_a_host_tool_that_is_missing_fails_the_host_with_the_hosts_message(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("sh", "mktemp", "cat", "chmod", "rm", "id", "find", "wc", "dd", "sleep"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    done = run_command(tmp_path, b"#!/bin/sh\necho 0a1b2c3d4e5f >myMAC\n", str(work),
                       path=str(bin_dir))
    outcome = host.answered(done.returncode, done.stdout.decode(), done.stderr.decode())
    assert outcome["status"] == "failed" and "od" in outcome["why"], outcome
    assert os.listdir(work) == []


def test_mymac_ends_with_its_time_and_its_output_is_held_to_a_mebibyte(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    # One that ignores SIGTERM, as a hung program may.
    hung = b"#!/bin/sh\ntrap '' TERM\necho $$ >../hung.pid\nexec sleep 300\n"
    started = time.monotonic()
    done = run_command(tmp_path, hung, str(work), seconds=2)
    assert 2 <= time.monotonic() - started < 20
    assert done.returncode != 0
    pid = int((work / "hung.pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert sorted(os.listdir(work)) == ["hung.pid"]
    flood = b"#!/bin/sh\nprintf 'started\\n' >&2\nexec cat /dev/zero >&2\n"
    done = run_command(tmp_path, flood, str(work))
    outcome = host.answered(done.returncode, done.stdout.decode(), done.stderr.decode())
    assert outcome["status"] == "failed"
    assert len(done.stderr) < 2 * host.SHOWN_BYTES
    assert "started\\u000a\\u0000" in outcome["why"]
    assert outcome["why"].endswith(" bytes more]")


def test_a_working_directory_whose_run_has_gone_is_removed_by_the_next(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    gone = subprocess.run(["sh", "-c", "echo $$"], capture_output=True, text=True).stdout
    for name, pid in (("mymac.0123456789", gone), ("mymac.live012345", str(os.getpid())),
                      ("mymac.nopid01234", None), ("mymac.notapid012", "x" + gone),
                      ("elsewhere", gone)):
        os.mkdir(work / name)
        if pid:
            (work / name / "pid").write_text(pid)
    # Nor is a link, whatever it points to.
    os.symlink("elsewhere", work / "mymac.alink01234")
    done = run_command(tmp_path, b"#!/bin/sh\necho >myMAC\n", str(work))
    outcome = host.answered(done.returncode, done.stdout.decode(), done.stderr.decode())
    assert outcome["stale"] == [str(work / "mymac.0123456789")]
    assert sorted(os.listdir(work)) == ["elsewhere", "mymac.alink01234", "mymac.live012345",
                                        "mymac.nopid01234", "mymac.notapid012"]
    assert os.listdir(work / "elsewhere") == ["pid"]


def test_a_dead_runs_directory_that_cannot_be_removed_is_told_with_the_hosts_reason(tmp_path):
    work = tmp_path / "work"
    left = work / "mymac.0123456789"
    (left / "busy").mkdir(parents=True)
    gone = subprocess.run(["sh", "-c", "echo $$"], capture_output=True, text=True).stdout
    (left / "pid").write_text(gone)
    # A mount inside it, as a busy mount on a host would hold it, in a
    # mount namespace of the run's own.
    done = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs mymac-busy "$1" && eval "$2"', "sh", str(left / "busy"),
         host.command(str(work), 30)],
        input=b"#!/bin/sh\necho >myMAC\n", capture_output=True, cwd=tmp_path, timeout=60)
    outcome = host.answered(done.returncode, done.stdout.decode(), done.stderr.decode())
    assert outcome["status"] == "collected" and "stale" not in outcome, outcome
    assert outcome["kept"] == [str(left)]
    assert "Device or resource busy" in outcome["kept_why"]


def test_a_binary_over_the_limit_is_refused_not_cut_short(tmp_path, monkeypatch):
    monkeypatch.setattr(host, "MAX_BINARY", 10)
    release(tmp_path, {"mymac-1.0.0-linux-x86_64.tar.gz": b"x" * 11,
                       "mymac-1.0.0-linux-aarch64": b"x" * 11})
    for path, member in ((tmp_path / "mymac-1.0.0-linux-x86_64.tar.gz",
                          "mymac-1.0.0-linux-x86_64/mymac"),
                         (tmp_path / "mymac-1.0.0-linux-aarch64" / "mymac", "")):
        with pytest.raises(host.NoBinary, match="is larger than 10 bytes"):
            host.read_binary(str(path), member)
    (tmp_path / "ten").write_bytes(b"x" * 10)
    assert host.read_binary(str(tmp_path / "ten"), "") == b"x" * 10
    # The documented limit, 64 MiB.
    monkeypatch.undo()
    with open(tmp_path / "big", "wb") as f:
        f.truncate(64 << 20)
    assert len(host.read_binary(str(tmp_path / "big"), "")) == 64 << 20
    with open(tmp_path / "big", "ab") as f:
        f.write(b"x")
    with pytest.raises(host.NoBinary, match="is larger than 67108864 bytes") as err:
        host.read_binary(str(tmp_path / "big"), "")
    assert not err.value.unsupported


def test_an_empty_unpacked_build_gives_way_to_its_archive(tmp_path):
    path, names = release(tmp_path, {"mymac-1.0.0-linux-x86_64.tar.gz": b"binary"})
    (tmp_path / "mymac-1.0.0-linux-x86_64").mkdir()
    assert host.choose("Linux x86_64", path, sorted(os.listdir(tmp_path))) == (
        os.path.join(path, "mymac-1.0.0-linux-x86_64.tar.gz"), "mymac-1.0.0-linux-x86_64/mymac")


def test_a_windows_release_zip_as_zip_tools_write_it(tmp_path, monkeypatch):
    import stat as st
    import zipfile
    zipped = tmp_path / "mymac-1.0.0-windows-x86_64.zip"
    with zipfile.ZipFile(zipped, "w") as z:
        # zip(1) and Python's own on Unix keep the member's mode, file type
        # and all.
        info = zipfile.ZipInfo("mymac-1.0.0-windows-x86_64/mymac.exe")
        info.external_attr = (st.S_IFREG | 0o755) << 16
        z.writestr(info, b"MZ" + b"x" * 9)
    member = "mymac-1.0.0-windows-x86_64/mymac.exe"
    assert host.read_binary(str(zipped), member) == b"MZ" + b"x" * 9
    monkeypatch.setattr(host, "MAX_BINARY", 10)
    with pytest.raises(host.NoBinary, match="is larger than 10 bytes"):
        host.read_binary(str(zipped), member)
    monkeypatch.undo()
    (tmp_path / "broken.zip").write_bytes(b"PK not a zip")
    with pytest.raises(host.NoBinary) as err:
        host.read_binary(str(tmp_path / "broken.zip"), member)
    assert str(err.value) == "cannot read %s: File is not a zip file" % (tmp_path / "broken.zip")
    assert not err.value.unsupported


def test_a_release_archive_cut_short_is_named(tmp_path):
    path, _ = release(tmp_path, {"mymac-1.0.0-linux-x86_64.tar.gz": os.urandom(100000)})
    archive = os.path.join(path, "mymac-1.0.0-linux-x86_64.tar.gz")
    with open(archive, "rb+") as f:
        f.truncate(os.path.getsize(archive) // 2)
    with pytest.raises(host.NoBinary, match="^cannot read %s: " % archive) as err:
        host.read_binary(archive, "mymac-1.0.0-linux-x86_64/mymac")
    assert not err.value.unsupported


def test_a_long_answer_of_uname_is_cut_in_the_message(tmp_path):
    with pytest.raises(host.NoBinary) as err:
        host.choose("Linux " + "x" * 200, str(tmp_path), [])
    assert str(err.value) == 'no mymac in %s for "Linux %s"' % (tmp_path, "x" * 74)


def test_the_working_directory_may_be_any_path_and_is_never_run_as_a_command(tmp_path):
    work = tmp_path / "a b $(touch pwned) `touch pwned`"
    work.mkdir()
    done = run_command(tmp_path, b"#!/bin/sh\necho >myMAC\n", str(work))
    assert done.returncode == 0, done.stderr
    assert host.answered(0, done.stdout.decode(), "")["hex"] == "0a"
    assert not (tmp_path / "pwned").exists() and os.listdir(work) == []


@pytest.mark.parametrize("base, work", [
    ("D:\\", "D:\\mymac.x"), ("D:\\scratch\\", "D:\\scratch\\mymac.x"),
    ("d:\\scratch", "d:\\scratch\\mymac.x"),
    ("C:\\Program Files (x86)\\a b", "C:\\Program Files (x86)\\a b\\mymac.x"),
    ("C:\\%USERPROFILE%", None), ('C:\\a"b', None), ("\\\\server\\share", None),
    ("relative\\dir", None), ("C:\\a\x1b[2Jb", None), ("", None),
])
def test_a_windows_working_directory_is_one_cmd_takes_whole(base, work):
    assert host.windows_dir(base, "mymac.x") == work


def test_a_windows_working_directory_leaves_room_below_max_path():
    # Its path and mymac.exe's, 10 more, stay under MAX_PATH's 260.
    base = "C:\\" + "d" * (199 - len("C:\\\\mymac.x"))
    assert host.windows_dir(base, "mymac.x") == base + "\\mymac.x"
    assert len(base + "\\mymac.x") == 199
    assert host.windows_dir(base + "d", "mymac.x") is None


def test_what_a_windows_host_answers_with_its_line_ends():
    assert host.answered(0, "mymac-file:\r\n 30 0a\r\nmymac-end\r\n", "") == {
        "status": "collected", "hex": "30 0a"}
    assert host.windows_probe("AMD64\r\nC:\\T\r\n") == ("AMD64", "C:\\T")


def test_a_zip_member_that_is_not_a_regular_file_is_refused(tmp_path):
    import stat as st
    import zipfile
    path = tmp_path / "mymac-1.0.0-windows-x86_64.zip"
    with zipfile.ZipFile(path, "w") as z:
        info = zipfile.ZipInfo("mymac-1.0.0-windows-x86_64/mymac.exe")
        info.external_attr = (st.S_IFLNK | 0o777) << 16
        z.writestr(info, "/etc/passwd")
    with pytest.raises(host.NoBinary, match="is not a regular file") as err:
        host.read_binary(str(path), "mymac-1.0.0-windows-x86_64/mymac.exe")
    assert not err.value.unsupported


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a directory to another user")
def test_a_working_directory_of_another_user_is_left_alone(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    other = work / "mymac.0123456789"
    other.mkdir()
    (other / "pid").write_text("999999999")
    os.chown(other, 65534, 65534)
    done = run_command(tmp_path, b"#!/bin/sh\necho >myMAC\n", str(work))
    assert "stale" not in host.answered(0, done.stdout.decode(), "")
    assert os.listdir(work) == ["mymac.0123456789"]


def test_the_hosts_watch_on_mymac_ends_with_it(tmp_path):
    import uuid
    work = tmp_path / "work"
    work.mkdir()
    # What the run starts carries a mark of this test's own in its
    # environment, which no other run of it is given.
    mark = "MYMAC_TEST_RUN=%s" % uuid.uuid4()
    env = dict(os.environ, MYMAC_TEST_RUN=mark.split("=")[1])
    for _ in range(20):
        done = subprocess.run(host.command(str(work), 600), shell=True, env=env, cwd=tmp_path,
                              input=b"#!/bin/sh\necho >myMAC\n", capture_output=True)
        assert done.returncode == 0
    # A second for the last of the watch's sleeps.
    time.sleep(1.5)
    left = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark.encode() in f.read().split(b"\0"):
                    left.append(pid)
        except OSError:
            pass
    assert left == []


def test_the_hosts_tmpdir_is_where_the_work_goes_without_mymac_remote_tmp(tmp_path):
    work = tmp_path / "from-tmpdir"
    work.mkdir()
    seen = tmp_path / "seen"
    stand_in = b"#!/bin/sh\npwd >%s\necho >myMAC\n" % str(seen).encode()
    done = subprocess.run(host.command("", 30), shell=True, input=stand_in, capture_output=True,
                          env=dict(os.environ, TMPDIR=str(work)), check=False)
    assert done.returncode == 0, done.stderr
    assert seen.read_text().startswith(str(work) + "/mymac.")


def test_a_run_killed_on_the_host_leaves_a_directory_that_the_next_removes(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    shell = subprocess.Popen(host.command(str(work), 300), shell=True, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    shell.stdin.write(b"#!/bin/sh\nexec sleep 300\n")
    shell.stdin.close()
    for _ in range(100):
        if any((d / "output").exists() for d in work.iterdir()):
            break
        time.sleep(0.05)
    os.killpg(shell.pid, 9)
    shell.wait()
    left = os.listdir(work)
    assert len(left) == 1
    # Until whoever inherits the killed shell reaps it, it is still there.
    pid = int((work / left[0] / "pid").read_text())
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    done = run_command(tmp_path, b"#!/bin/sh\necho >myMAC\n", str(work))
    assert host.answered(0, done.stdout.decode(), "")["stale"] == [str(work / left[0])]
    assert os.listdir(work) == []


def test_runs_that_share_a_directory_say_nothing_of_each_others_working_directories(tmp_path):
    # Two inventory names for one host, or hosts that share a temporary
    # directory: each run looks at the others' directories as they are
    # removed.
    work = tmp_path / "work"
    work.mkdir()
    binary = b"#!/bin/sh\necho 0123456789ab >myMAC\n"
    for _ in range(100):
        runs = [subprocess.Popen(["sh", "-c", host.command(str(work), 30)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(4)]
        for run in runs:
            out, err = run.communicate(binary)
            assert (run.returncode, err) == (0, b"")
            assert host.answered(0, out.decode(), "") == {"status": "collected",
                                                          "hex": "30 31 32 33 34 35 36 37 38 39 61 62 0a"}
    assert os.listdir(work) == []


def test_mymacs_output_is_cut_at_a_mebibyte_on_the_host(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    flood = b"#!/bin/sh\nhead -c 5000000 /dev/zero >&2\nexit 1\n"
    done = run_command(tmp_path, flood, str(work))
    sizes = [line for line in done.stdout.decode().splitlines() if line.startswith(host.OUTPUT_PREFIX)]
    assert sizes == [host.OUTPUT_PREFIX + "1048576"]
    # Only the start of it is sent.
    assert done.stderr.count(b"\0") == 4096


def test_only_a_releases_builds_count_as_builds(tmp_path):
    path, _ = release(tmp_path, {"mymac-1.0.0-linux-x86_64.tar.gz": b"binary"})
    (tmp_path / "mymac-1.0.0-linux-x86_64.tar.gz.sha256").write_text("x\n")
    (tmp_path / "mymac-1.0.0-linux-x86_64-debug").mkdir()
    (tmp_path / "mymac-1.0.0-linux-x86_64-debug" / "mymac").write_bytes(b"debug")
    assert host.release_builds(path, sorted(os.listdir(tmp_path)))["linux-x86_64"] == {
        "1.0.0": (os.path.join(path, "mymac-1.0.0-linux-x86_64.tar.gz"),
                  "mymac-1.0.0-linux-x86_64/mymac")}
