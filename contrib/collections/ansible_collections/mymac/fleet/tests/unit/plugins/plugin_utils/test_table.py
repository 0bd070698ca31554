import fcntl
import os
import shutil
import subprocess
import threading

import pytest

from ansible_collections.mymac.fleet.plugins.plugin_utils import files, table

from collection_dir import T1, T2, T3, Crash, agrees, crash_at, hexes, ok, read, replay


def state(path):
    """Every file under path and its bytes."""
    found = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            found[os.path.relpath(full, path)] = open(full, "rb").read()
    return found


@pytest.mark.parametrize("hexes_sent, status", [
    (hexes("0123456789ab\n"), "ok"),
    (hexes("0123456789abcdef01234567\r\n"), "ok"),
    (hexes("\n"), "ok"),
    (hexes("0123456789AB\n"), "invalid"),     # lower case only
    (hexes("0123456789a\n"), "invalid"),      # not whole addresses
    (hexes("0123456789ab"), "invalid"),       # no terminator
    (hexes("0123456789ab\r\r\n"), "invalid"),  # LF or CR LF, nothing else
    (hexes("0123456789ab\r"), "invalid"),
    (hexes("\r\n"), "ok"),
    (hexes("0123456789ab\n0123456789ab\n"), "invalid"),
    (hexes("012345,789ab\n"), "invalid"),
    ("0A", "invalid"),                        # od prints lower case
    ("-1 0a", "invalid"),
    ("0x0a", "invalid"),
    ("", "invalid"),
    (None, "invalid"),
])
def test_only_one_line_of_addresses_is_taken(tmp_path, hexes_sent, status):
    result = table.write(str(tmp_path), ["h1"], T1,
                         {"h1": {"status": "collected", "hex": hexes_sent}})
    assert result["hosts"]["h1"] == ({"status": "ok"} if status == "ok" else {
        "status": "invalid",
        "why": "the host's myMAC is not one line of 12-digit lower-case hex groups"})
    assert os.path.exists(tmp_path / "h1" / "myMAC") == (status == "ok")
    assert read(tmp_path, "inventory.csv")[1][:2] == ["h1", status]


@pytest.mark.parametrize("got", [
    {"status": "ok"}, {"status": "invalid"}, {"status": "removed"}, {"status": "bogus"},
    {}, None, "collected"])
def test_a_report_no_run_gives_stops_the_write_before_anything_is_written(tmp_path, got):
    with pytest.raises(files.Failure, match="unknown outcome for h2: "):
        table.write(str(tmp_path), ["h1", "h2"], T1, {"h1": ok("0123456789ab"), "h2": got})
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "inventory.csv",
                                  "history.csv", "shared.csv", "order.json"])
def test_a_name_that_cannot_name_a_directory_fails_and_writes_nothing_of_it(tmp_path, name):
    outside = tmp_path.parent / ("outside-" + tmp_path.name)
    result = table.write(str(tmp_path / "c"), [name, "h1"], T1,
                         {name: ok("0123456789ab"), "h1": ok("0123456789ab")})
    assert result["hosts"][name] == {
        "status": "failed",
        "why": "the host's name cannot name a directory beside the collection's files"}
    assert result["uncollected"] == [name]
    assert [r[0] for r in read(tmp_path / "c", "inventory.csv")[1:]] == ["h1"]
    assert sorted(os.listdir(tmp_path / "c")) == ["h1", "history.csv", "inventory.csv",
                                                  "order.json", "shared.csv"]
    assert not outside.exists()


def test_runs_make_rows_for_changes_alone_and_keep_inventory_order(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a", "b", "c", "gone"], T1, {
        "a": ok("0000000000aa"), "b": ok("0000000000bb"),
        "c": {"status": "unreachable"}, "gone": ok("000000000099")})
    # A --limit run of b, then one of a and c, over the whole fleet,
    # where gone has left.
    table.write(path, ["a", "b", "c", "gone"], T2, {"b": ok("0000000000bb")})
    table.write(path, ["a", "b", "c"], T3, {
        "c": ok("0000000000cc"), "a": {"status": "failed"}}, whole=True)
    assert read(path, "inventory.csv")[1:] == [
        ["a", "failed", "", T3], ["b", "ok", "0000000000bb", T2],
        ["c", "ok", "0000000000cc", T3]]
    assert read(path, "history.csv")[1:] == [
        [T1, "a", "ok", "0000000000aa", "", ""],
        [T1, "b", "ok", "0000000000bb", "", ""],
        [T1, "c", "unreachable", "", "", ""],
        [T1, "gone", "ok", "000000000099", "", ""],
        [T3, "a", "failed", "", "ok", "0000000000aa"],
        [T3, "c", "ok", "0000000000cc", "unreachable", ""],
        [T3, "gone", "removed", "", "ok", "000000000099"]]
    assert not (tmp_path / "gone").exists() and not (tmp_path / "a").exists()
    assert (tmp_path / "c" / "myMAC").read_bytes() == b"0000000000cc\n"
    agrees(path)


def test_shared_lists_an_address_of_two_hosts_not_one_host_twice(tmp_path):
    result = table.write(str(tmp_path), ["a", "b", "c", "d"], T1, {
        "a": ok("0000000000aa0000000000aa"), "b": ok("0000000000bb0000000000cc"),
        "c": ok("0000000000cc"), "d": {"status": "failed"}})
    assert read(tmp_path, "shared.csv") == [["mac", "hosts"], ["0000000000cc", "b c"]]
    assert result["notes"] == ["warning: 1 address is shared by 2 hosts, listed in %s/shared.csv" % tmp_path]
    # In the addresses' order, whatever the hosts'.
    table.write(str(tmp_path), ["a", "b"], T2, {
        "a": ok("0000000000ff0000000000ee"), "b": ok("0000000000ee0000000000ff")})
    assert [r[0] for r in read(tmp_path, "shared.csv")[1:]] == ["0000000000ee", "0000000000ff"]
    # Hosts are counted once, whatever they share.
    result = table.write(str(tmp_path), ["a", "b"], T2, {
        "a": ok("0000000000aa0000000000bb"), "b": ok("0000000000bb0000000000aa")})
    assert result["notes"] == ["warning: 2 addresses are shared by 2 hosts, listed in %s/shared.csv"
                               % tmp_path]
    # Each host counted once over every address it shares.
    result = table.write(str(tmp_path), ["a", "b", "c"], T3, {
        "a": ok("0000000000aa"), "b": ok("0000000000aa0000000000bb"), "c": ok("0000000000bb")})
    assert result["notes"] == ["warning: 2 addresses are shared by 3 hosts, listed in %s/shared.csv"
                               % tmp_path]
    assert read(tmp_path, "shared.csv")[1:] == [["0000000000aa", "a b"], ["0000000000bb", "b c"]]


def test_the_notes_of_rows_kept_and_hosts_left_out_name_every_host(tmp_path):
    path = str(tmp_path)
    fleet = ["a", "b", "x", "y"]
    table.write(path, fleet, T1, {h: ok("0000000000%02x" % i) for i, h in enumerate(fleet)}, run=1)
    table.write(path, ["a", "b"], T2, {"a": ok("0000000000a3"), "b": ok("0000000000b3")},
                run=3, whole=True)
    result = table.write(path, fleet, T3, {h: ok("0000000000f%d" % i) for i, h in enumerate(fleet)},
                         run=2)
    assert result["notes"] == ["2 hosts kept the newer row of a run that began later: a b",
                               "2 hosts left out: a run that began later removed them: x y"]


def test_a_run_that_began_earlier_never_replaces_the_row_of_one_that_began_later(tmp_path):
    # Two runs that overlap: the one that began later (run 3) writes first.
    # Their times say the opposite, as a clock stepped back would.
    path = str(tmp_path)
    table.write(path, ["a", "b", "x"], T1, {
        "a": ok("0000000000aa"), "b": ok("0000000000bb"), "x": ok("0000000000ee")}, run=1)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000a3")}, run=3, whole=True)  # x has left
    before = state(path)
    result = table.write(path, ["a", "b", "x"], T3, {
        "a": ok("0000000000a2"), "b": ok("0000000000b2"), "x": ok("0000000000e2")}, run=2)
    assert read(path, "inventory.csv")[1:] == [
        ["a", "ok", "0000000000a3", T1], ["b", "ok", "0000000000b2", T3]]
    assert (tmp_path / "a" / "myMAC").read_bytes() == before["a/myMAC"]
    history = read(path, "history.csv")[1:]
    assert history[-1] == [T3, "b", "ok", "0000000000b2", "ok", "0000000000bb"]
    assert result["notes"] == ["1 host kept the newer row of a run that began later: a",
                               "1 host left out: a run that began later removed it: x"]
    # A host that only the later run's inventory has stays, even before a
    # run of the whole fleet that began earlier.
    table.write(path, ["a", "b", "y"], T1, {"y": ok("0000000000ff")}, run=5)
    table.write(path, ["a", "b"], T3, {"b": ok("0000000000b2")}, run=4, whole=True)
    assert read(path, "inventory.csv")[-1] == ["y", "ok", "0000000000ff", T1]
    # A run that takes its number when it writes comes after them all.
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000a4")})
    assert read(path, "inventory.csv")[1] == ["a", "ok", "0000000000a4", T1]
    agrees(path)


def plant(path, name, kind, target):
    where = os.path.join(path, name)
    if kind == "link":
        os.symlink(target, where)
    elif kind == "fifo":
        os.mkfifo(where)
    elif kind == "hard link":
        os.link(target, where)
    elif kind == "other user":
        shutil.copy(target, where)
        os.chown(where, 65534, 65534)


@pytest.mark.parametrize("kind", ["link", "fifo", "hard link", "other user"])
@pytest.mark.parametrize("name", ["inventory.csv", "history.csv", "shared.csv",
                                  "a", "a/myMAC"])
def test_an_entry_not_of_the_writers_own_is_refused_before_anything_is_written(tmp_path, name, kind):
    if kind == "other user" and os.geteuid() != 0:
        pytest.skip("needs root to give a file to another user")
    path = tmp_path / "c"
    victim = tmp_path / "victim"
    victim.write_text("victim\n")
    table.write(str(path), ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    if name == "a" and kind in ("fifo", "hard link"):
        kind = "fifo"
    if name == "a":
        shutil.rmtree(path / "a")
        if kind == "other user":
            os.mkdir(path / "a")
            os.chown(path / "a", 65534, 65534)
        else:
            plant(path, name, "link" if kind == "link" else "fifo", str(tmp_path))
    else:
        os.unlink(path / name)
        plant(path, name, kind, str(victim))
    listing = sorted((n, os.lstat(os.path.join(r, n)).st_mtime_ns)
                     for r, ds, fs in os.walk(path) for n in ds + fs)
    with pytest.raises(table.Failure, match="refusing %s: " % name):
        table.write(str(path), ["a", "b"], T2, {"a": ok("0000000000a2"), "b": ok("0000000000b2")})
    assert sorted((n, os.lstat(os.path.join(r, n)).st_mtime_ns)
                  for r, ds, fs in os.walk(path) for n in ds + fs) == listing
    assert victim.read_text() == "victim\n"


@pytest.mark.parametrize("name, text, where", [
    ("inventory.csv", 'host,status,mac,collected\na,ok,0000000000aa,%s\nb,"failed"x,,%s\nc,ok,,%s\n' % (T1, T1, T1), "line 3: not CSV"),
    ("inventory.csv", "host,status,mac,collected\na,ok,0000000000AA,%s\n" % T1, "line 2: not a status"),
    ("inventory.csv", "host,status,mac,collected\na,ok,,%s\na,ok,,%s\n" % (T1, T1), "line 3: not a host of its own"),
    ("inventory.csv", "host,status,mac,collected\n../x,ok,,%s\n" % T1, "line 2: not a host of its own"),
    ("inventory.csv", "host,status,mac,collected\na,failed,0000000000aa,%s\n" % T1, "line 2: addresses for a host"),
    ("inventory.csv", "host,status,mac,collected\na,ok,,%s,extra\n" % T1, "line 2: 5 fields, not 4"),
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n%s,a,ok,00000000" % T1, "line 2: 4 fields"),
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n%s,a,ok,,,\n%s,a,bogus,,ok,\n" % (T1, T1), "line 3: not a row"),
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n%s,a,ok,,," % T1, "line 2: the last line is cut short"),
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n%s,a,failed,0000000000aa,,\n" % T1,
     "line 2: not a row"),
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n%s,a,ok,,failed,0000000000aa\n" % T1,
     "line 2: not a row"),
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n%s,a,ok,,ok,zz\n" % T1,
     "line 2: not a row"),
    # Times to the second in UTC, as the writer gives them, and no other.
    ("inventory.csv", "host,status,mac,collected\na,ok,,2001-01-01T+1:00:00Z\n",
     "line 2: not a status, addresses and a time"),
    ("inventory.csv", "host,status,mac,collected\na,ok,,2001-01-01 00:00:00Z\n",
     "line 2: not a status, addresses and a time"),
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n2001-01-01T00:00:0Z,a,ok,,,\n",
     "line 2: not a row of this history"),
    # A host no table could hold.
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n%s,../x,ok,,,\n" % T1,
     "line 2: not a row of this history"),
    ("history.csv", "time,host,status,mac,previous_status,previous_mac\n%s,order.json,ok,,,\n" % T1,
     "line 2: not a row of this history"),
])
def test_a_file_it_cannot_read_stops_the_write_and_is_kept_aside_whole(tmp_path, name, text, where):
    path = tmp_path
    (path / name).write_text(text)
    with pytest.raises(table.Failure) as err:
        table.write(str(path), ["a"], T2, {"a": ok("0000000000a2")})
    aside = "%s.%d.old" % (name, files.epoch(T2))
    assert str(err.value).endswith(": kept as %s; the next run starts it afresh" % aside)
    assert str(err.value).startswith("%s %s" % (name, where))
    assert (path / aside).read_text() == text
    assert sorted(os.listdir(path)) == [aside]
    # The next run starts it afresh.
    table.write(str(path), ["a"], T3, {"a": ok("0000000000a3")})
    agrees(str(path))


def test_a_file_kept_aside_is_named_by_the_runs_seconds_since_1970_whatever_the_zone(
        tmp_path, zone):
    (tmp_path / "inventory.csv").write_text("host,status,mac\na,ok,0000000000aa\n")
    zone("America/New_York")
    table.write(str(tmp_path), ["a"], T2, {"a": ok("0000000000aa")})
    # 2030-01-02T00:00:00Z
    assert (tmp_path / "inventory.csv.1893542400.old").exists()


def test_a_history_of_another_header_or_trimmed_by_hand(tmp_path):
    path = str(tmp_path)
    (tmp_path / "history.csv").write_text("when,who\n2001,someone\n")
    os.symlink("/nonexistent", tmp_path / ("history.csv.%d.old" % files.epoch(T1)))
    result = table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": {"status": "failed"}})
    assert result["notes"] == ["history.csv had another header: kept as history.csv.%d-1.old, "
                               "and a new history begun" % files.epoch(T1)]
    assert (tmp_path / ("history.csv.%d-1.old" % files.epoch(T1))).read_text() == "when,who\n2001,someone\n"
    # Trimmed by hand to its header and last row: only ever appended to.
    rows = (tmp_path / "history.csv").read_text().splitlines(True)
    trimmed = rows[0] + rows[-1]
    (tmp_path / "history.csv").write_text(trimmed)
    table.write(path, ["a", "b"], T2, {"a": ok("0000000000a2"), "b": {"status": "failed"}})
    assert (tmp_path / "history.csv").read_text().startswith(trimmed)
    assert read(path, "history.csv")[1:] == [
        [T1, "b", "failed", "", "", ""], [T2, "a", "ok", "0000000000a2", "ok", "0000000000aa"]]


def test_a_write_stopped_between_the_history_and_the_table_is_settled_by_the_next(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a", "b", "c"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb"),
                                            "c": ok("0000000000cc")})
    with monkeypatch.context() as m:
        crash_at(m, "inventory.csv")
        with pytest.raises(Crash):
            table.write(path, ["a", "b"], T2, {"a": ok("0000000000a2"), "b": ok("0000000000bb")})
    table.write(path, ["a", "b"], T3, {"b": ok("0000000000b3")})
    assert read(path, "inventory.csv")[1:] == [
        ["a", "ok", "0000000000a2", T2], ["b", "ok", "0000000000b3", T3],
        ["c", "ok", "0000000000cc", T1]]
    agrees(path)


def test_check_mode_reads_and_writes_nothing(tmp_path):
    path = str(tmp_path / "c")
    assert table.write(path, ["a"], T1, {"a": ok("0000000000aa")}, check=True)["uncollected"] == []
    assert not os.path.exists(path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    before = state(path)
    result = table.write(path, ["a", "b"], T2, {"a": {"status": "failed"}, "b": ok("0000000000bb")},
                         check=True)
    assert result["uncollected"] == ["a"]
    assert result["notes"] == ["check mode: mymac was not run on the hosts, and nothing was "
                               "written to %s" % path]
    assert state(path) == before
    (tmp_path / "c" / "inventory.csv").write_text("host,status,mac,collected\nx,bogus,,\n")
    with pytest.raises(table.Failure, match="inventory.csv line 2"):
        table.write(path, ["a"], T2, {"a": ok("0000000000aa")}, check=True)
    assert sorted(os.listdir(path)) == ["a", "history.csv", "inventory.csv", "order.json",
                                        "shared.csv"]


def test_a_write_waits_for_another_and_gives_up_on_a_lock_held_too_long(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    holder = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    monkeypatch.setattr(files, "LOCK_WAIT", 0.5)
    # In a thread, so that a write that blocks on the lock fails the test
    # rather than holding it.
    refused = []
    writer = threading.Thread(target=lambda: refused.append(pytest.raises(
        table.Failure, table.write, path, ["a"], T2, {"a": ok("0000000000a2")})), daemon=True)
    writer.start()
    writer.join(10)
    if writer.is_alive():
        os.close(holder)
        pytest.fail("the write waited on the lock for good")
    assert refused and "another write has held it" in str(refused[0].value)
    assert read(path, "inventory.csv")[1][2] == "0000000000aa"
    monkeypatch.setattr(files, "LOCK_WAIT", 30)
    done = []
    writer = threading.Thread(target=lambda: done.append(
        table.write(path, ["a"], T2, {"a": ok("0000000000a2")})))
    writer.start()
    writer.join(0.5)
    assert not done
    os.close(holder)
    writer.join(10)
    assert read(path, "inventory.csv")[1][2] == "0000000000a2"


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_each_file_is_synced_before_its_rename_and_the_directory_after(tmp_path):
    import json
    import sys
    report = json.dumps({"inventory": ["a"], "collected": T1, "hosts": {"a": ok("0000000000aa")}})
    log = tmp_path / "trace"
    # -B: on a fresh clone, where the tests import through Ansible's loader,
    # which writes no bytecode, Python would otherwise rename a .pyc into
    # __pycache__ before the writer's first call.

    def traced(check=True):
        subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e",
                        "trace=write,fsync,rename,renameat,renameat2", sys.executable, "-B", "-m",
                        "ansible_collections.mymac.fleet.plugins.plugin_utils.table",
                        str(tmp_path / "c")], input=report, text=True, check=check,
                       capture_output=True, env={**os.environ, "PYTHONPATH": os.path.abspath(
                           os.path.join(os.path.dirname(__file__), *[os.pardir] * 7))})
        calls = []
        for line in log.read_text().splitlines():
            call, args = line.split(None, 1)[1].split("(", 1)
            if call == "write" and int(args.split(",")[0]) <= 2:
                continue
            step = "rename:" + line.split('"')[-2] if call.startswith("rename") else call
            if not (step == "write" and calls and calls[-1] == "write"):
                calls.append(step)
        return calls
    # Each file's bytes are written before it is synced.
    assert traced() == ["write", "fsync", "rename:myMAC", "fsync"] + [
        step for name in ("order.json", "history.csv", "inventory.csv", "order.json",
                          "shared.csv")
        for step in ("write", "fsync", "rename:" + name, "fsync")]
    # A history appended to is synced before the table and the order
    # that count its rows.
    report = json.dumps({"inventory": ["a"], "collected": T2, "hosts": {"a": ok("0000000000a2")}})
    calls = traced()
    def replaced(name):
        return ["write", "fsync", "rename:" + name, "fsync"]
    assert calls == (replaced("myMAC") + replaced("order.json") + ["write", "fsync"]
                     + replaced("inventory.csv") + replaced("order.json") + replaced("shared.csv"))
    # A table that must be kept aside is, in a step that is synced.
    with open(tmp_path / "c" / "inventory.csv", "a") as f:
        f.write("not,a,row\n")
    calls = traced(check=False)
    kept = [i for i, c in enumerate(calls) if c.startswith("rename:inventory.csv.")]
    assert len(kept) == 1 and calls[kept[0] + 1] == "fsync", calls


def test_a_history_begun_beside_a_table_keeps_what_changed_and_replays_to_the_table(tmp_path):
    (tmp_path / "inventory.csv").write_text(
        "host,status,mac,collected\na,ok,0000000000aa,%s\nb,ok,0000000000bb,%s\n"
        "gone,ok,000000000099,%s\n" % (T1, T1, T1))
    table.write(str(tmp_path), ["a", "b"], T2, {"b": ok("0000000000b2")}, whole=True)
    assert read(tmp_path, "history.csv")[1:] == [
        [T1, "a", "ok", "0000000000aa", "", ""],
        [T2, "b", "ok", "0000000000b2", "ok", "0000000000bb"],
        [T2, "gone", "removed", "", "ok", "000000000099"]]
    assert replay(str(tmp_path)) == {r[0]: (r[1], r[2]) for r in read(tmp_path, "inventory.csv")[1:]}


def test_the_history_is_appended_to_in_place_and_a_torn_last_row_is_cut(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    before = (tmp_path / "history.csv").read_bytes()
    inode = os.stat(tmp_path / "history.csv").st_ino
    # A write stopped half-way through its rows, as a crash or a full
    # disk whose cut failed too would leave it.
    real = files.append

    def torn(dirfd, name, data, size):
        fd = os.open(name, os.O_WRONLY | os.O_APPEND, dir_fd=dirfd)
        os.write(fd, data[:len(data) // 2 + 3])
        os.close(fd)
        raise Crash(name)
    with monkeypatch.context() as m:
        m.setattr(files, "append", torn)
        with pytest.raises(Crash):
            table.write(path, ["a", "b"], T2, {"a": ok("0000000000a2"), "b": ok("0000000000b2")})
    assert not (tmp_path / "history.csv").read_bytes().endswith(b"\n")
    table.write(path, ["a", "b"], T3, {"b": ok("0000000000b3")})
    after = (tmp_path / "history.csv").read_bytes()
    assert after.startswith(before) and os.stat(tmp_path / "history.csv").st_ino == inode
    # The whole row of the stopped write stands, the torn one is gone.
    assert read(path, "history.csv")[1:] == [
        [T1, "a", "ok", "0000000000aa", "", ""], [T1, "b", "ok", "0000000000bb", "", ""],
        [T2, "a", "ok", "0000000000a2", "ok", "0000000000aa"],
        [T3, "b", "ok", "0000000000b3", "ok", "0000000000bb"]]
    agrees(path)
    assert real is files.append


def test_a_full_disk_in_the_history_leaves_it_as_it_was(tmp_path, monkeypatch):
    import errno
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    before = state(path)
    real = os.write

    def full(fd, data):
        if len(data) > 20:
            real(fd, bytes(data)[:10])
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(fd, data)
    with monkeypatch.context() as m:
        m.setattr(os, "write", full)
        with pytest.raises(table.Failure, match="cannot write history.csv: No space left"):
            table.write(path, ["a"], T2, {"a": ok("0000000000a2")})
    assert (tmp_path / "history.csv").read_bytes() == before["history.csv"]
    assert (tmp_path / "inventory.csv").read_bytes() == before["inventory.csv"]
    table.write(path, ["a"], T3, {"a": ok("0000000000a3")})
    agrees(path)


@pytest.mark.parametrize("stop", ["before", "after"])
def test_a_table_kept_aside_is_renamed_in_one_step_and_rebuilt_from_the_history(tmp_path, monkeypatch, stop):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": {"status": "failed"}})
    (tmp_path / "inventory.csv").write_text("host,mac,collected\na,0000000000aa,%s\n" % T1)
    real = os.rename

    def stopped(src, dst, **kw):
        if src == "inventory.csv":
            if stop == "after":
                real(src, dst, **kw)
            raise Crash(src)
        return real(src, dst, **kw)
    with monkeypatch.context() as m:
        m.setattr(os, "rename", stopped)
        with pytest.raises(Crash):
            table.write(path, ["a", "b"], T2, {"a": ok("0000000000a2")})
    assert all(os.stat(tmp_path / n).st_nlink == 1 for n in os.listdir(tmp_path)
               if n.startswith("inventory"))
    # The stopped write's rows were in the history before the table was
    # kept aside, and so they are in the rebuilt table.
    result = table.write(path, ["a", "b"], T3, {"b": ok("0000000000bb")})
    assert read(path, "inventory.csv")[1:] == [
        ["a", "ok", "0000000000a2", T2], ["b", "ok", "0000000000bb", T3]]
    assert "inventory.csv rebuilt from history.csv" in result["notes"]
    assert (tmp_path / ("inventory.csv.%d.old" % files.epoch(T2 if stop == "after" else T3))).read_text() \
        == "host,mac,collected\na,0000000000aa,%s\n" % T1
    agrees(path)


def test_a_name_the_file_system_refuses_fails_that_host_alone(tmp_path):
    long = "h" * 300
    result = table.write(str(tmp_path), ["a", long], T1, {"a": ok("0000000000aa"), long: ok("0000000000bb")})
    assert result["hosts"][long] == {"status": "failed", "why": "cannot check %s/%s: File name too long"
                                     % (tmp_path, long)}
    assert result["uncollected"] == [long]
    assert read(tmp_path, "inventory.csv")[1:] == [["a", "ok", "0000000000aa", T1]]


def test_a_collection_directory_that_is_a_symbolic_link_is_refused_saying_so(tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink("real", tmp_path / "link")
    for given in (str(tmp_path / "link"), str(tmp_path / "link") + "/"):
        for call in (lambda: table.start(given, T1),
                     lambda: table.write(given, ["a"], T1, {"a": ok("0000000000aa")})):
            with pytest.raises(table.Failure, match="refusing %s: it is a symbolic link; give the "
                               "directory it points to, %s, as mymac_collect_dir"
                               % (given, tmp_path / "real")):
                call()
    assert os.listdir(tmp_path / "real") == []


def test_runs_take_numbers_in_turn_and_a_clock_behind_the_directory_is_told(tmp_path):
    path = str(tmp_path)
    assert table.start(path, T2, check=True) == {"run": 1, "collected": T2, "notes": []}
    # Checked before the directory is there, which check mode never makes.
    assert table.start(path + "/new", T2, check=True) == {"run": 1, "collected": T2, "notes": []}
    assert os.listdir(path) == []
    assert [table.start(path, T2) for _ in range(3)] == [
        {"run": n, "collected": T2, "notes": []} for n in (1, 2, 3)]
    behind = table.start(path, T1)
    assert behind["run"] == 4
    assert behind["notes"] == [
        "warning: the controller's clock (%s) is behind the newest run's time in %s (%s): "
        "runs are ordered as they began there, and each row keeps the clock's time" % (T1, path, T2)]
    # The newest time stays the newest a run took.
    assert table.start(path, T1)["notes"] == behind["notes"]
    # A run that began later, with the clock behind, wins; its rows keep
    # the clock's time.
    table.write(path, ["a"], T1, {"a": ok("0000000000a1")}, run=4)
    table.write(path, ["a"], T2, {"a": ok("0000000000a2")}, run=2)
    assert read(path, "inventory.csv")[1:] == [["a", "ok", "0000000000a1", T1]]


def test_a_write_waits_two_minutes_for_another_and_no_longer(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    holder = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    # A clock of the test's own, ten seconds a look.
    clock = iter(range(0, 100000, 10))
    monkeypatch.setattr(files.time, "monotonic", lambda: next(clock))
    monkeypatch.setattr(files.time, "sleep", lambda s: None)
    try:
        with pytest.raises(table.Failure, match="another write has held it for 120 s$"):
            table.write(path, ["a"], T2, {"a": ok("0000000000a2")})
        # It gave up at its first look past 120 s, at 130 s.
        assert next(clock) == 140
    finally:
        os.close(holder)


def test_the_start_waits_for_a_write_and_takes_the_number_after_it(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.start(path, T1)
    holder = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    done = []
    starter = threading.Thread(target=lambda: done.append(table.start(path, T1)))
    starter.start()
    starter.join(0.5)
    assert not done
    os.close(holder)
    starter.join(10)
    assert done[0]["run"] == 2


@pytest.mark.parametrize("when", ["2030-01-01 00:00:00", "2030-01-01T00:00:00+01:00", None, 7])
def test_a_run_whose_time_is_not_utc_writes_nothing(tmp_path, when):
    with pytest.raises(table.Failure, match="^not a UTC time: "):
        table.write(str(tmp_path / "c"), ["a"], when, {"a": ok("0000000000aa")})
    assert not os.path.exists(tmp_path / "c")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a directory to another user")
def test_a_name_that_cannot_name_a_directory_never_reaches_what_is_beside_the_collection(tmp_path):
    # ".." names the directory above, which the writer may not own.
    above = tmp_path / "above"
    above.mkdir()
    os.chown(above, 65534, 65534)
    result = table.write(str(above / "c"), ["a", ".."], T1,
                         {"a": ok("0000000000aa"), "..": ok("0000000000bb")})
    assert result["hosts"]["a"] == {"status": "ok"}
    assert result["hosts"][".."]["status"] == "failed"


def test_a_stopped_write_keeps_its_place_for_the_hosts_it_left_as_they_were(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")}, run=1)
    with monkeypatch.context() as m:
        crash_at(m, "inventory.csv")
        with pytest.raises(Crash):
            table.write(path, ["a", "b"], T3, {"a": ok("0000000000aa"), "b": ok("0000000000b3")},
                        run=3)
    table.write(path, ["a", "b"], T2, {"a": ok("0000000000a2"), "b": ok("0000000000b2")}, run=2)
    assert read(path, "inventory.csv")[1:] == [
        ["a", "ok", "0000000000aa", T1], ["b", "ok", "0000000000b3", T3]]
    agrees(path)


def test_a_write_waits_for_a_reader_that_holds_the_lock_shared(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    holder = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_SH)
    done = []
    writer = threading.Thread(target=lambda: done.append(
        table.write(path, ["a"], T2, {"a": ok("0000000000a2")})))
    writer.start()
    writer.join(0.5)
    assert not done
    os.close(holder)
    writer.join(10)
    assert done


def test_a_file_is_checked_again_once_opened(tmp_path):
    # What was checked by its name may be another file by the time it is
    # opened: the descriptor is held to the same rules.
    (tmp_path / "one").write_text("x\n")
    os.link(tmp_path / "one", tmp_path / "two")
    dirfd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with pytest.raises(files.Failure, match="^refusing one: it has 2 links$"):
            files.read_entry(dirfd, "one")
        before = len(os.listdir("/proc/self/fd"))
        os.mkfifo(tmp_path / "fifo")
        os.symlink("/etc/passwd", tmp_path / "link")
        for name, why in (("fifo", "^refusing fifo: it is not a regular file$"),
                          ("link", "^refusing link: it is not a regular file$"),
                          ("n" * 300, "^cannot open n+: File name too long$")):
            with pytest.raises(files.Failure, match=why):
                files.read_entry(dirfd, name)
        with pytest.raises(files.Failure, match="^cannot check n+: File name too long$"):
            files.check_entry(dirfd, "n" * 300)
        # What was refused was closed.
        assert len(os.listdir("/proc/self/fd")) == before
        assert files.read_entry(dirfd, "missing") is None
        # An append finds its file gone, as a hand may have removed it.
        with pytest.raises(FileNotFoundError):
            files.append(dirfd, "missing", b"row\n", 0)
        assert not os.path.exists(tmp_path / "missing")
    finally:
        os.close(dirfd)


def test_a_writer_holds_no_descriptor_a_host_beyond_the_write(tmp_path):
    # A fleet of thousands would run out of descriptors otherwise.
    path = str(tmp_path / "c")
    hosts = ["h%d" % i for i in range(40)]
    table.write(path, hosts, T1, {h: ok("0000000000%02x" % i) for i, h in enumerate(hosts)})
    before = len(os.listdir("/proc/self/fd"))
    table.write(path, hosts[:20], T2, {h: ok("0000000001%02x" % i)
                                       for i, h in enumerate(hosts[:20])}, whole=True)
    assert len(os.listdir("/proc/self/fd")) == before
    assert sorted(os.listdir(path)) == sorted(hosts[:20] + [
        "inventory.csv", "history.csv", "shared.csv", "order.json"])


def test_a_file_larger_than_the_system_allows_leaves_no_part_of_it(tmp_path):
    import resource
    import signal
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    before = state(path)
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        resource.setrlimit(resource.RLIMIT_FSIZE, (200, limits[1]))
        with pytest.raises(table.Failure, match="^cannot write a/myMAC: File too large$"):
            table.write(path, ["a"], T2, {"a": ok("0000000000a2" * 20)})
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)
    assert state(path) == before


def test_a_collection_directory_under_a_file_is_told_as_such(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(table.Failure, match="^cannot check %s/file/c: Not a directory$" % tmp_path):
        table.write(str(tmp_path / "file" / "c"), ["a"], T1, {"a": ok("0000000000aa")})


def test_a_failed_rename_leaves_no_temporary_file(tmp_path, monkeypatch):
    import errno
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})

    def refused(src, dst, **kw):
        raise OSError(errno.EIO, os.strerror(errno.EIO))
    monkeypatch.setattr(os, "rename", refused)
    with pytest.raises(table.Failure, match="cannot write a/myMAC: Input/output error"):
        table.write(path, ["a"], T2, {"a": ok("0000000000a2")})
    assert sorted(os.listdir(tmp_path)) == ["a", "history.csv", "inventory.csv", "order.json",
                                            "shared.csv"]
    assert os.listdir(tmp_path / "a") == ["myMAC"]


@pytest.mark.parametrize("text, where", [
    # A field over two lines: the bad row is the file's fourth line.
    (b'host,status,mac,collected\n"a\nb",ok,,%s\nc,bogus,,%s\n', "line 4: not a status"),
    (b"host,status,mac,collected\na,ok,,%s\nb\xff,ok,,%s\n", "line 3: not UTF-8"),
    (b"host,status,mac,collected\na,ok,,%s\nb,ok,,%sjunk\n", "line 3: not a status"),
])
def test_a_bad_row_is_named_by_its_line_in_the_file(tmp_path, text, where):
    (tmp_path / "inventory.csv").write_bytes(text.replace(b"%s", T1.encode()))
    with pytest.raises(table.Failure, match="^inventory.csv %s" % where):
        table.write(str(tmp_path), ["c"], T2, {"c": ok("0000000000cc")})


def test_a_host_name_with_a_line_end_or_a_quote_stands_through_runs(tmp_path):
    names = ["cr\rhost", 'quo"te,comma', "lf\nhost"]
    path = str(tmp_path)
    for when in (T1, T2):
        table.write(path, names, when, {n: ok("0000000000aa") for n in names})
    assert [r[0] for r in read(path, "inventory.csv")[1:]] == names
    agrees(path)


def test_a_bad_row_appended_to_the_history_stops_the_write_naming_its_line(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    with open(tmp_path / "history.csv", "a") as f:
        f.write("%s,a,bogus,,ok,0000000000aa\n" % T1)
    with pytest.raises(table.Failure, match="^history.csv line 3: not a row of this history"):
        table.write(path, ["a"], T2, {"a": ok("0000000000a2")})


def test_a_table_is_rebuilt_from_a_history_with_removals_and_a_new_one_replays(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    table.write(path, ["a"], T2, {"a": ok("0000000000aa")}, whole=True)
    os.unlink(tmp_path / "inventory.csv")
    table.write(path, ["a"], T3, {})
    assert read(path, "inventory.csv")[1:] == [["a", "ok", "0000000000aa", T1]]
    agrees(path)
    # A history of another header, kept aside: the new one replays too.
    (tmp_path / "history.csv").write_text("when,who\n")
    table.write(path, ["a", "c"], T3, {"c": ok("0000000000cc")})
    agrees(path)


@pytest.mark.parametrize("change", [
    {"next": 0}, {"hosts": {"a": 5}}, {"hosts": {"../a": 1}}, {"format": 2},
    {"newest": "yesterday"}, {"pending": {"run": 9}}, {"whole": {"run": 5, "hosts": []}},
    {"size": -1}, {"hosts": ["a"]}, {"hosts": None},
    # A run of the whole fleet that no start has given out yet.
    {"whole": {"run": 2, "hosts": ["a"]}},
    {"pending": {"run": 1, "time": T1, "rows": 0, "hosts": [], "whole": "a"}},
])
def test_an_order_that_is_not_ours_stops_the_write_and_is_kept_aside(tmp_path, change):
    import json
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    order = json.loads((tmp_path / "order.json").read_text())
    order.update(change)
    (tmp_path / "order.json").write_text(json.dumps(order))
    with pytest.raises(table.Failure, match="^order.json line 1: not the runs' order"):
        table.write(path, ["a"], T2, {"a": ok("0000000000a2")})
    assert (tmp_path / ("order.json.%d.old" % files.epoch(T2))).exists()


@pytest.mark.parametrize("text, where", [
    ("[]\n", "line 1: not the runs' order"),
    ('{"format": 1,\n "next": }\n', "line 2: not JSON"),
])
def test_an_order_that_is_not_json_of_ours_is_named_by_its_line(tmp_path, text, where):
    (tmp_path / "order.json").write_text(text)
    with pytest.raises(table.Failure, match="^order.json %s" % where):
        table.write(str(tmp_path), ["a"], T1, {"a": ok("0000000000aa")})
    assert os.listdir(tmp_path) == ["order.json.%d.old" % files.epoch(T1)]


def test_a_host_whose_directory_holds_more_than_its_file_is_written_all_the_same(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    (tmp_path / "a" / "notes").write_text("mine\n")
    (tmp_path / "b" / "notes").write_text("mine\n")
    table.write(path, ["a"], T2, {"a": {"status": "failed"}}, whole=True)
    assert read(path, "inventory.csv")[1:] == [["a", "failed", "", T2]]
    # Only the file is the writer's: the rest stays.
    assert os.listdir(tmp_path / "a") == ["notes"] and os.listdir(tmp_path / "b") == ["notes"]
    agrees(path)


def test_a_table_of_every_status_is_read_back_as_it_stands(tmp_path):
    path = str(tmp_path)
    reports = {"o": ok("0000000000aa"), "f": {"status": "failed"},
               "i": {"status": "collected", "hex": "7a"}, "s": {"status": "unsupported"},
               "u": {"status": "unreachable"}}
    table.write(path, list(reports), T1, reports)
    before = read(path, "inventory.csv")
    assert [r[1] for r in before[1:]] == ["ok", "failed", "invalid", "unsupported", "unreachable"]
    table.write(path, list(reports), T2, {})
    assert read(path, "inventory.csv") == before
    agrees(path)


@pytest.mark.parametrize("name", ["order.json", "inventory.csv", "history.csv"])
def test_an_empty_file_is_not_taken_for_none(tmp_path, name):
    # An order read as absent would start the runs' numbers again, and a
    # table or history read so would be replaced without a trace.
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")}, run=5)
    (tmp_path / name).write_text("")
    try:
        result = table.write(path, ["a"], T2, {"a": ok("0000000000a2")}, run=3)
    except table.Failure as err:
        assert name == "order.json" and str(err).startswith("order.json line 1: not JSON")
    else:
        assert any(n.startswith(name + " had another header: kept as ") for n in result["notes"])
    assert len([n for n in os.listdir(path) if n.startswith(name + ".")]) == 1


def test_a_directory_an_earlier_version_wrote_keeps_its_times(tmp_path):
    # Its last write's rows applied, and a later run that changed nothing.
    (tmp_path / "inventory.csv").write_text(
        "host,status,mac,collected\na,ok,0000000000aa,%s\n" % T3)
    (tmp_path / "history.csv").write_text(
        "time,host,status,mac,previous_status,previous_mac\n%s,a,ok,0000000000aa,,\n" % T2)
    table.write(str(tmp_path), ["a", "b"], T3, {"b": ok("0000000000bb")})
    assert read(tmp_path, "inventory.csv")[1] == ["a", "ok", "0000000000aa", T3]


def test_the_start_writes_nothing_in_check_mode_or_where_the_write_would_refuse(tmp_path):
    path = tmp_path / "c"
    table.start(str(path), T1, check=True)
    assert not path.exists()
    table.write(str(path), ["a"], T1, {"a": ok("0000000000aa")})
    os.link(path / "history.csv", tmp_path / "second")
    before = state(str(path))
    with pytest.raises(table.Failure, match="refusing history.csv: it has 2 links"):
        table.start(str(path), T2)
    assert state(str(path)) == before


def test_the_files_are_for_all_to_read(tmp_path):
    old = os.umask(0o022)
    try:
        table.write(str(tmp_path / "c" / "d"), ["a"], T1, {"a": ok("0000000000aa")})
    finally:
        os.umask(old)
    for name in ("inventory.csv", "history.csv", "shared.csv", "order.json", "a/myMAC"):
        assert os.stat(tmp_path / "c" / "d" / name).st_mode & 0o777 == 0o644, name
    for name in ("c", "c/d", "c/d/a"):
        assert os.stat(tmp_path / name).st_mode & 0o777 == 0o755, name


def test_a_run_that_began_before_a_run_of_the_whole_fleet_cannot_bring_back_what_it_removed(tmp_path):
    path = str(tmp_path)
    # Run 3, of the whole fleet without b, writes before run 2, a slice
    # that still holds b; and b, which the table had, after run 4, of the
    # whole fleet too.
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")}, run=3, whole=True)
    result = table.write(path, ["b"], T1, {"b": ok("0000000000b2")}, run=2)
    assert [r[0] for r in read(path, "inventory.csv")[1:]] == ["a"]
    assert result["notes"] == ["1 host left out: a run that began later removed it: b"]
    assert not (tmp_path / "b").exists()
    table.write(path, ["b"], T1, {"b": ok("0000000000b2")}, run=5)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")}, run=7, whole=True)
    result = table.write(path, ["b"], T1, {"b": ok("0000000000b3")}, run=6)
    assert result["notes"] == ["1 host left out: a run that began later removed it: b"]
    assert [r[0] for r in read(path, "inventory.csv")[1:]] == ["a"]
    agrees(path)


def test_the_newest_run_of_the_whole_fleet_is_the_one_kept(tmp_path):
    path = str(tmp_path)
    # Runs 1 and 3 of the whole fleet, 3 writing first; then run 2, which
    # still holds b, which 3 removed.
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")}, run=3, whole=True)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa")}, run=1, whole=True)
    result = table.write(path, ["b"], T1, {"b": ok("0000000000bb")}, run=2)
    assert [r[0] for r in read(path, "inventory.csv")[1:]] == ["a"]
    assert result["notes"] == ["1 host left out: a run that began later removed it: b"]


def test_a_spoilt_order_is_kept_aside_by_the_start_too(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    (tmp_path / "order.json").write_text("{")
    with pytest.raises(table.Failure, match="^order.json line 1: not JSON.*kept as order.json"):
        table.start(path, T2)
    assert table.start(path, T2)["run"] == 1


def test_a_host_that_left_is_refused_before_anything_is_written_when_its_directory_is_not_ours(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    shutil.rmtree(tmp_path / "b")
    os.symlink(str(tmp_path / "a"), tmp_path / "b")
    before = state(path)
    with pytest.raises(table.Failure, match="refusing b: it is not a directory"):
        table.write(path, ["a"], T2, {"a": ok("0000000000a2")}, whole=True)
    assert state(path) == before
