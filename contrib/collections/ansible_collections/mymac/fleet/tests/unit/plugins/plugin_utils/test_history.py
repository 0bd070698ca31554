"""Random sequences of runs against the writer: runs that begin and write
in any order, over any part of the fleet, with the clock stepped back and
forth, writers stopped at any of their steps, and tables and histories
that a hand spoilt and the writer kept aside. After each, the history
replayed gives the table, and the table is what the runs would have left
one after the other in the order they began."""

import csv
import json
import os
import shutil
import tempfile

from hypothesis import HealthCheck, given, settings, strategies as st

from ansible_collections.mymac.fleet.plugins.plugin_utils import files, table

HOSTS = ["a", "b", "c", "d"]
TIMES = ["2030-01-0%dT00:00:00Z" % d for d in range(1, 6)]
# Where a write may stop, and what becomes of it: in settling what an
# earlier write left (the table it writes for it), or before a step of
# its own: its hosts' files, order.json naming it pending, its history,
# its table, order.json once it is done, shared.csv. Past the settling,
# the earlier write stands; a write stopped before its table stands once
# a later one has settled it, unless the history is kept aside first;
# one stopped after it stands at once, and takes its place for its hosts
# once settled; one stopped before shared.csv alone stands whole.
STOPS = [("settle", None), ("myMAC", "flushes"), ("pending", "flushes"),
         ("history", "flushes"), ("table", "settled"), ("final", "table"),
         ("shared", "done")]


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


def stop_at(monkeypatch, point, run):
    """Stops the writer of run number run before the step point, as a kill
    there would: nothing after it runs."""
    seen = {"pending": False}

    def step(what, data):
        if what == "order.json":
            pending = json.loads(data)["pending"]
            if pending and pending["run"] == run:
                return "pending"
            return "final" if seen["pending"] else "settled"
        if what == "inventory.csv":
            return "table" if seen["pending"] else "settle"
        return {"history.csv": "history", "shared.csv": "shared"}.get(what, what)
    for op in ("replace", "append"):
        real = getattr(files, op)

        def stop(dirfd, what, data, *args, real=real):
            now = step(what, data)
            if now == point:
                raise Stop(point)
            got = real(dirfd, what, data, *args)
            seen["pending"] = seen["pending"] or now == "pending"
            return got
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
        # The newest run of the whole fleet, and its inventory.
        prune = []
        # Writes stopped whose rows the next write settles: what each
        # changes, and whether it stands in the table already.
        stopped = []

        def decide(inventory, covered, got, whole, run):
            """What a run changes ({host: state, or None for removed}) and
            the newest run of the whole fleet after it."""
            changes = {}
            for h in covered:
                if last.get(h, 0) < run and not (
                        prune and run < prune[0][0] and h not in prune[0][1]):
                    changes[h] = got[HOSTS.index(h)][:2]
            for h in list(model) if whole else ():
                if h not in inventory and last.get(h, 0) < run:
                    changes[h] = None
            newest = (run, set(inventory)) if whole and (
                not prune or run > prune[0][0]) else None
            return changes, newest, run

        def state(changes, newest, run):
            for h, now in changes.items():
                if now is None:
                    model.pop(h, None)
                else:
                    model[h] = now

        def place(changes, newest, run):
            for h in changes:
                last[h] = run
            if newest:
                prune[:] = [newest]

        def flush():
            while stopped:
                made, shown = stopped.pop(0)
                if not shown:
                    state(*made)
                place(*made)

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
                        stop_at(m, stop[0], run["run"])
                    table.write(path, inventory, run["collected"],
                                {h: got[HOSTS.index(h)][2] for h in covered},
                                run=run["run"], whole=whole)
            except table.Failure as err:
                kept_aside(err)
                return False
            except Stop:
                if stop[1] != "done":
                    if stop[1] is not None:
                        flush()
                    if stop[1] in ("settled", "table"):
                        made = decide(inventory, covered, got, whole, run["run"])
                        if stop[1] == "table":
                            state(*made)
                        stopped.append((made, stop[1] == "table"))
                    return False
            flush()
            made = decide(inventory, covered, got, whole, run["run"])
            state(*made)
            place(*made)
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
