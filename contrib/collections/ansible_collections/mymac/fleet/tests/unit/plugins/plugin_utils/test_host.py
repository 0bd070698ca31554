import io
import os
import subprocess
import tarfile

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
    for path, member, why in [
            (tmp_path / "fifo", "", "is not a regular file"),
            (tmp_path / "link.tar.gz", "top/mymac", "is not a regular file"),
            (tmp_path / "link.tar.gz", "other", "holds no other"),
            (tmp_path / "missing", "", "No such file or directory")]:
        with pytest.raises(host.NoBinary, match=why):
            host.read_binary(str(path), member)


@pytest.mark.parametrize("rc, stdout, stderr, outcome", [
    (0, "mymac-file:30 0a \n", "", {"status": "collected", "hex": "30 0a "}),
    (0, "", "", {"status": "collected", "hex": None}),
    (0, "mymac-file:0a \nmymac-file:0a \n", "", {"status": "collected", "hex": None}),
    (0, "mymac-file:0a \nmymac-kept:/tmp/mymac.x\n", "rm: busy\n",
     {"status": "collected", "hex": "0a ", "kept": "/tmp/mymac.x"}),
    (1, "", "mymac: cannot write myMAC: No space left on device\n",
     {"status": "failed", "why": "mymac: cannot write myMAC: No space left on device"}),
    (126, "", "", {"status": "failed", "why": "the command exited 126"}),
])
def test_what_the_host_answered(rc, stdout, stderr, outcome):
    assert host.answered(rc, stdout, stderr) == outcome


def run_command(tmp_path, binary, base):
    return subprocess.run(host.command(base), shell=True, input=binary,
                          capture_output=True, cwd=tmp_path, check=False)


def test_the_command_runs_the_binary_in_a_directory_of_its_own_and_removes_it(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    stand_in = b"#!/bin/sh\ncase $PWD in */mymac.??????????) ;; *) exit 9 ;; esac\nprintf 'ab\\r\\n' >myMAC\n"
    done = run_command(tmp_path, stand_in, str(work))
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"mymac-file: 61 62 0d 0a \n"
    assert os.listdir(work) == []


def test_the_command_reads_the_whole_binary_even_when_a_step_fails(tmp_path):
    # Otherwise the controller's write of the binary fails, and the host
    # would look unreachable.
    done = run_command(tmp_path, b"x" * (4 << 20), str(tmp_path / "missing"))
    assert done.returncode == 1
    assert b"mymac-file" not in done.stdout
