"""What the next write makes of a write that stopped: rows appended and
the table not written, a row torn, a stop of the settling write too, a
directory an earlier version left mid-write; and that a write reads no
more of the history than it must."""

import errno
import json
import os

import pytest

from ansible_collections.mymac.fleet.plugins.plugin_utils import files, merge, table

from collection_dir import T1, T2, T3, T4, Crash, agrees, crash_at, ok, read

HEAD = "time,host,status,mac,previous_status,previous_mac\n"


def rows(path, name="inventory.csv"):
    return read(path, name)[1:]


def order(path):
    with open(os.path.join(path, "order.json")) as f:
        return json.load(f)


def stopped(monkeypatch, path, name, *args, count=1, torn=None, **kwargs):
    with monkeypatch.context() as m:
        crash_at(m, name, count, torn)
        with pytest.raises(Crash):
            table.write(path, *args, **kwargs)


def test_a_write_torn_in_its_history_keeps_its_place_for_the_rows_it_left(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")}, run=1)
    # Run 3 stops with a's row whole in the history and b's torn.
    a_row = len("%s,a,ok,0000000000a3,ok,0000000000aa\n" % T3)
    stopped(monkeypatch, path, "history.csv", ["a", "b"], T3,
            {"a": ok("0000000000a3"), "b": ok("0000000000b3")}, run=3, torn=a_row + 5)
    # Run 2 began before run 3: a keeps run 3's row; b, which run 3 never
    # wrote, takes run 2's.
    got = table.write(path, ["a", "b"], T2, {"a": ok("0000000000a2"), "b": ok("0000000000b2")},
                      run=2)
    assert rows(path) == [["a", "ok", "0000000000a3", T3], ["b", "ok", "0000000000b2", T2]]
    assert got["notes"] == ["1 host kept the newer row of a run that began later: a"]
    agrees(path)
    assert order(path)["hosts"] == {"a": 3, "b": 2}


def test_a_write_that_stops_while_it_settles_another_loses_neither(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a", "b", "c"], T1, {h: ok("0000000000%s1" % h) for h in "abc"}, run=1)
    stopped(monkeypatch, path, "inventory.csv", ["a"], T2, {"a": ok("0000000000a2")}, run=2)
    # Run 3 settles run 2 for good, then stops before its own table.
    stopped(monkeypatch, path, "inventory.csv", ["b"], T3, {"b": ok("0000000000b3")}, run=3,
            count=2)
    stopped(monkeypatch, path, "history.csv", ["c"], T4, {"c": ok("0000000000c4")}, run=4)
    table.write(path, ["c"], T4, {"c": ok("0000000000c5")}, run=5)
    assert rows(path) == [["c", "ok", "0000000000c5", T4], ["a", "ok", "0000000000a2", T2],
                          ["b", "ok", "0000000000b3", T3]]
    agrees(path)


@pytest.mark.parametrize("name, count", [
    # Before its table, and after it, before its order is done.
    ("inventory.csv", 1), ("order.json", 2)])
def test_a_stopped_write_of_the_whole_fleet_still_bars_what_it_removed(tmp_path, monkeypatch,
                                                                      name, count):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")}, run=1)
    stopped(monkeypatch, path, name, ["a"], T3, {"a": ok("0000000000aa")}, run=3,
            whole=True, count=count)
    # Run 2 began before the run that removed b, and comes back with b.
    got = table.write(path, ["a", "b"], T2, {"b": ok("0000000000b2")}, run=2)
    assert [r[0] for r in rows(path)] == ["a"]
    assert got["notes"] == ["1 host left out: a run that began later removed it: b"]
    assert order(path)["whole"] == {"run": 3, "hosts": ["a"]}
    agrees(path)


def test_check_mode_settles_nothing_of_a_stopped_write(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    os.unlink(tmp_path / "shared.csv")
    stopped(monkeypatch, path, "history.csv", ["a", "b"], T2,
            {"a": ok("0000000000a2"), "b": ok("0000000000b2")}, torn=10)
    before = {name: (os.stat(tmp_path / name).st_ino, (tmp_path / name).read_bytes())
              for name in os.listdir(path) if os.path.isfile(tmp_path / name)}
    table.write(path, ["a"], T3, {"a": ok("0000000000a3")}, check=True)
    assert {name: (os.stat(tmp_path / name).st_ino, (tmp_path / name).read_bytes())
            for name in os.listdir(path) if os.path.isfile(tmp_path / name)} == before
    assert "shared.csv" not in before


def test_a_history_removed_by_hand_is_begun_again_and_a_stop_then_is_settled(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    os.unlink(tmp_path / "history.csv")
    stopped(monkeypatch, path, "inventory.csv", ["a"], T2, {"a": ok("0000000000a2")})
    table.write(path, ["b"], T3, {"b": ok("0000000000bb")})
    assert rows(path) == [["b", "ok", "0000000000bb", T3], ["a", "ok", "0000000000a2", T2]]
    agrees(path)


def test_a_stopped_write_that_began_the_history_takes_no_place_for_the_rows_it_restated(
        tmp_path, monkeypatch):
    # A history begun afresh restates the rows of the hosts that the run
    # leaves as they were; those rows are still the runs' that wrote them.
    path = str(tmp_path)
    for _ in range(3):
        table.start(path, T1)
    table.write(path, ["a", "b"], T1, {"a": ok("00000000000a"), "b": ok("00000000000b")}, run=3)
    os.unlink(tmp_path / "history.csv")
    older = {"a": ok("0000000000a1"), "b": ok("0000000000b1")}
    stopped(monkeypatch, path, "inventory.csv", ["a", "b"], T2, older, run=1)
    table.write(path, ["a", "b"], T2, older, run=1)
    assert rows(path) == [["a", "ok", "00000000000a", T1], ["b", "ok", "00000000000b", T1]]
    agrees(path)


def test_a_spoilt_table_and_a_stopped_write_are_settled_in_one(tmp_path, monkeypatch):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    stopped(monkeypatch, path, "inventory.csv", ["a"], T2, {"a": ok("0000000000a2")})
    (tmp_path / "inventory.csv").write_text("host,status\na,ok\n")
    got = table.write(path, ["b"], T3, {"b": ok("0000000000b3")})
    assert len([n for n in got["notes"] if n.startswith("inventory.csv had another header")]) == 1
    assert sorted(rows(path)) == [["a", "ok", "0000000000a2", T2], ["b", "ok", "0000000000b3", T3]]
    assert len([n for n in os.listdir(path) if n.startswith("inventory.csv.")]) == 1
    agrees(path)


@pytest.mark.parametrize("last, table_row, want", [
    # The earlier version stopped between its history and its table: the
    # history's last rows, of one time, are applied.
    (["%s,a,ok,0000000000a2,ok,0000000000aa" % T2, "%s,c,ok,0000000000cc,," % T2],
     "a,ok,0000000000aa,%s" % T1,
     [["a", "ok", "0000000000a2", T2], ["b", "ok", "0000000000bb", T3],
      ["c", "ok", "0000000000cc", T2]]),
    (["%s,a,removed,,ok,0000000000aa" % T2], "a,ok,0000000000aa,%s" % T1,
     [["b", "ok", "0000000000bb", T3]]),
    # It did not stop: the table holds them already.
    (["%s,a,ok,0000000000a2,ok,0000000000aa" % T2], "a,ok,0000000000a2,%s" % T2,
     [["a", "ok", "0000000000a2", T2], ["b", "ok", "0000000000bb", T3]]),
    (["%s,a,removed,,ok,0000000000aa" % T2], None, [["b", "ok", "0000000000bb", T3]]),
    # A table that neither row explains was written otherwise: kept.
    (["%s,a,ok,0000000000a2,ok,0000000000aa" % T2], "a,failed,,%s" % T2,
     [["a", "failed", "", T2], ["b", "ok", "0000000000bb", T3]]),
    (["%s,a,ok,0000000000a2,ok,0000000000aa" % T2, "%s,c,ok,0000000000cc,," % T2],
     "a,ok,0000000000aa,%s\nc,failed,,%s" % (T1, T1),
     [["a", "ok", "0000000000aa", T1], ["b", "ok", "0000000000bb", T3],
      ["c", "failed", "", T1]]),
])
def test_a_directory_an_earlier_version_left_mid_write_is_settled(tmp_path, last, table_row, want):
    (tmp_path / "history.csv").write_text(
        HEAD + "%s,a,ok,0000000000aa,,\n" % T1 + "".join(r + "\n" for r in last))
    (tmp_path / "inventory.csv").write_text(
        "host,status,mac,collected\n" + (table_row + "\n" if table_row else ""))
    table.write(str(tmp_path), ["b"], T3, {"b": ok("0000000000bb")})
    assert sorted(rows(tmp_path)) == want


def test_a_host_removed_stays_removed_for_the_runs_that_began_before_its_removal():
    table_ = {"a": ("ok", "0000000000aa", T1), "b": ("ok", "0000000000bb", T1)}
    # Run 5, of the whole fleet, removes b.
    after, orders, _, _, _, gone, pruned = merge.merge(
        table_, {"a": 1, "b": 1}, 5, T2, ["a"], {"a": ("ok", "0000000000aa")}, True)
    assert gone == ["b"] and "b" not in after
    # Run 6, of the whole fleet again, holds b but was limited to a.
    after, orders, _, _, _, _, pruned = merge.merge(
        after, orders, 6, T3, ["a", "b"], {"a": ("ok", "0000000000aa")}, True, pruned)
    # Run 4 began before b was removed: it cannot bring b back.
    after, _, rows_, _, dropped, _, _ = merge.merge(
        after, orders, 4, T4, ["a", "b"], {"b": ("ok", "0000000000b4")}, False, pruned)
    assert "b" not in after and dropped == ["b"] and rows_ == []


def test_unapplied_takes_the_last_rows_of_one_time_alone():
    history = [[T1, "a", "ok", "0000000000aa", "", ""],
               [T2, "b", "ok", "0000000000bb", "", ""],
               [T2, "a", "failed", "", "ok", "0000000000aa"]]
    assert merge.unapplied(history, {"a": ("ok", "0000000000aa", T1)}) == history[1:]
    assert merge.unapplied(history, {"a": ("failed", "", T2), "b": ("ok", "0000000000bb", T2)}) == []
    assert merge.unapplied([], {}) == []


def test_a_write_reads_the_history_from_where_the_table_stands(tmp_path, monkeypatch):
    # What keeps a write's cost that of its own rows, however long the
    # history has grown.
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    for n in range(3):
        table.write(path, ["b%d" % n], T2, {"b%d" % n: ok("0000000000b%d" % n)})
    size = os.path.getsize(tmp_path / "history.csv")
    reads = []
    real = os.pread

    def pread(fd, count, offset):
        reads.append((count, offset))
        return real(fd, count, offset)
    monkeypatch.setattr(table.os, "pread", pread)
    table.write(path, ["a"], T3, {"a": ok("0000000000aa")})
    assert max(count for count, _ in reads) <= len(HEAD)
    assert (0, size) in reads
    reads.clear()
    table.write(path, ["a"], T4, {"a": ok("0000000000a4")})
    assert max(count for count, _ in reads) <= len(HEAD)
    # A table that is gone is rebuilt from the whole.
    os.unlink(tmp_path / "inventory.csv")
    reads.clear()
    table.write(path, ["c"], T4, {"c": ok("0000000000cc")})
    assert (os.path.getsize(tmp_path / "history.csv") - len("%s,c,ok,0000000000cc,,\n" % T4),
            0) in reads


def test_a_history_whose_header_was_written_over_in_place_is_kept_aside(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    table.write(path, ["a"], T2, {"a": ok("0000000000a2")})
    # The same length and inode, as an editor that writes in place leaves it.
    with open(tmp_path / "history.csv", "r+b") as f:
        f.write(HEAD.replace("time", "when").encode())
    got = table.write(path, ["a"], T3, {"a": ok("0000000000a3")})
    assert any(n.startswith("history.csv had another header: kept as ") for n in got["notes"])
    agrees(path)


def test_a_history_edited_in_place_to_another_length_is_read_whole(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a", "b"], T1, {"a": ok("0000000000aa"), "b": ok("0000000000bb")})
    # A row that follows on from the one before it, put in by an editor
    # that writes in place: where the table stood is now inside a row.
    with open(tmp_path / "history.csv", "r+b") as f:
        head, first, second = f.read().splitlines(True)
        f.seek(0)
        f.write(head + first + ("%s,a,ok,0000000000aa,ok,0000000000aa\n" % T1).encode() + second)
    table.write(path, ["a", "b"], T2, {"a": ok("0000000000a2"), "b": ok("0000000000bb")})
    assert rows(path) == [["a", "ok", "0000000000a2", T2], ["b", "ok", "0000000000bb", T2]]
    agrees(path)


def test_a_bad_row_of_a_history_read_whole_is_named_by_its_line(tmp_path):
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    table.write(path, ["a"], T2, {"a": ok("0000000000a2")})
    with open(tmp_path / "history.csv", "a") as f:
        f.write("%s,a,bogus,,ok,0000000000a2\n" % T2)
    os.unlink(tmp_path / "inventory.csv")
    with pytest.raises(table.Failure, match="^history.csv line 4: "):
        table.write(path, ["a"], T3, {"a": ok("0000000000a3")})


@pytest.mark.parametrize("name, begun", [
    ("myMAC", False), ("history.csv", False), ("history.csv", True), ("inventory.csv", False),
    ("shared.csv", False), ("order.json", False)])
def test_a_file_that_cannot_be_written_is_named_with_the_systems_reason(tmp_path, monkeypatch,
                                                                        name, begun):
    path = str(tmp_path)
    table.write(path, ["a"], T1, {"a": ok("0000000000aa")})
    if begun:
        # A history begun afresh is written whole, not appended to.
        os.unlink(tmp_path / "history.csv")
    for op in ("replace", "append"):
        real = getattr(files, op)

        def full(dirfd, what, *args, real=real):
            if what == name:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return real(dirfd, what, *args)
        monkeypatch.setattr(files, op, full)
    shown = "a/myMAC" if name == "myMAC" else name
    with pytest.raises(table.Failure, match="^cannot write %s: No space left on device$" % shown):
        table.write(path, ["a"], T2, {"a": ok("0000000000a2")})
    monkeypatch.undo()
    table.write(path, ["a"], T3, {"a": ok("0000000000a3")})
    agrees(path)
