"""Random sequences of runs against the writer: runs that begin and write
in any order, over any part of the fleet, with the clock stepped back and
forth, writers stopped at any of their steps, and tables and histories
that a hand spoilt and the writer kept aside. After each, the history
replayed gives the table, and the table is what the runs would have left
one after the other in the order they began."""

import csv
import os
import shutil
import tempfile

from hypothesis import HealthCheck, given, settings, strategies as st

from ansible_collections.mymac.fleet.plugins.plugin_utils import files, table

HOSTS = ["a", "b", "c", "d"]
TIMES = ["2030-01-0%dT00:00:00Z" % d for d in range(1, 6)]
# Where a write may stop, and what then becomes of it: nothing, its rows
# stand once the next write has settled them from the history, or they
# stand at once, in the table. A write that got as far as naming itself
# in order.json has settled the one that stopped before it.
STOPS = [("myMAC", 1, None), ("order.json", 1, None), ("history.csv", 1, "settles"),
         ("inventory.csv", 1, "settled"), ("order.json", 2, "table"),
         ("shared.csv", 1, "table")]


class Stop(Exception):
    pass


def hexes(line):
    return " ".join("%02x" % b for b in (line + "\n").encode())


outcomes = st.one_of(
    st.sampled_from(["00000000000a", "00000000000b", ""]).map(
        lambda mac: ("ok", mac, {"status": "collected", "hex": hexes(mac)})),
    st.sampled_from(["failed", "unreachable"]).map(lambda s: (s, "", {"status": s})))

events = st.lists(st.one_of(
    st.tuples(st.just("start"), st.sampled_from(TIMES)),
    # A run's inventory, the hosts it covers (all of them but for a
    # --limit), whether its inventory is the whole fleet, what each host
    # sends and where the write stops.
    st.tuples(st.just("write"), st.integers(0, 3),
              st.lists(st.sampled_from(HOSTS), unique=True, min_size=1),
              st.one_of(st.none(), st.lists(st.booleans(), min_size=4, max_size=4)),
              st.booleans(), st.lists(outcomes, min_size=4, max_size=4),
              st.one_of(st.none(), st.none(), st.sampled_from(STOPS))),
    st.tuples(st.just("spoil"), st.sampled_from(["inventory.csv", "history.csv"]))),
    max_size=14)


def read(path, name):
    with open(os.path.join(path, name), newline="") as f:
        return list(csv.reader(f, strict=True))


def replayed(path):
    """Each host's (status, mac) from the history, which must follow on
    from its row before, change something and never be repeated. A
    history begun beside a table may start a host from its row there."""
    seen = {}
    for when, host, status, mac, was, was_mac in read(path, "history.csv")[1:]:
        assert host not in seen or (was, was_mac) == seen[host], (host, when)
        assert (status, mac) != (was, was_mac), (host, when)
        seen[host] = ("", "") if status == "removed" else (status, mac)
    return {h: s for h, s in seen.items() if s != ("", "")}


def stop_at(monkeypatch, name, count):
    seen = []
    for op in ("replace", "append"):
        real = getattr(files, op)

        def stop(dirfd, what, *args, real=real):
            if what == name:
                seen.append(what)
                if len(seen) == count:
                    raise Stop(name)
            return real(dirfd, what, *args)
        monkeypatch.setattr(files, op, stop)


@settings(max_examples=500, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(events)
def test_any_sequence_of_runs_replays_to_the_table_in_the_order_they_began(monkeypatch, steps):
    # Durability is not what this checks, and syncs would make it slow.
    monkeypatch.setattr(os, "fsync", lambda fd: None)
    path = tempfile.mkdtemp(prefix="mymac-history-")
    try:
        model, last, begun, spoilt = {}, {}, [], set()
        # A write that stopped after its rows reached the history stands
        # once the next write has settled it, unless that history is kept
        # aside first.
        stopped = []

        def stands(inventory, covered, got, whole, run):
            for h in covered:
                if last.get(h, 0) < run:
                    model[h], last[h] = got[HOSTS.index(h)][:2], run
            for h in list(model) if whole else ():
                if h not in inventory and last.get(h, 0) < run:
                    del model[h]
                    last[h] = run

        def kept_aside(err):
            name = str(err).split()[0]
            spoilt.remove(name)
            if name == "history.csv":
                stopped.clear()
            # The table or the history kept aside where the other is not
            # there leaves nothing that holds the fleet.
            other = "inventory.csv" if name == "history.csv" else "history.csv"
            if not os.path.exists(os.path.join(path, other)):
                model.clear()

        def write(inventory, covered, got, whole, run, stop=None):
            try:
                with monkeypatch.context() as m:
                    if stop:
                        stop_at(m, stop[0], stop[1])
                    table.write(path, inventory, run["collected"],
                                {h: got[HOSTS.index(h)][2] for h in covered},
                                run=run["run"], whole=whole)
            except table.Failure as err:
                kept_aside(err)
                return False
            except Stop:
                if stop[2] is not None:
                    while stopped:
                        stands(*stopped.pop(0))
                if stop[2] == "settled":
                    stopped.append((inventory, covered, got, whole, run["run"]))
                elif stop[2] == "table":
                    stands(inventory, covered, got, whole, run["run"])
                return False
            while stopped:
                stands(*stopped.pop(0))
            stands(inventory, covered, got, whole, run["run"])
            return True

        for step in steps:
            if step[0] == "start":
                begun.append(table.start(path, step[1]))
            elif step[0] == "spoil":
                if os.path.exists(os.path.join(path, step[1])):
                    with open(os.path.join(path, step[1]), "a") as f:
                        f.write("x,bogus,,\n")
                    spoilt.add(step[1])
            elif begun:
                _, pick, inventory, limit, whole, got, stop = step
                run = begun.pop(pick % len(begun))
                covered = [h for i, h in enumerate(inventory) if not limit or limit[i]]
                write(inventory, covered, got, whole, run, stop)
        # A write of nothing settles a write that stopped, after those that
        # keep the spoilt files aside.
        nothing = [("failed", "", {"status": "failed"})] * len(HOSTS)
        while not write(HOSTS, [], nothing, False, table.start(path, TIMES[0])):
            pass
        got = {r[0]: (r[1], r[2]) for r in read(path, "inventory.csv")[1:]}
        assert got == model
        assert replayed(path) == got
    finally:
        shutil.rmtree(path)
