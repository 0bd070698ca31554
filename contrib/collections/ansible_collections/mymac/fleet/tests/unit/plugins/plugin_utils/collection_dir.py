"""What the writer's tests share: reports a host may send, the files of
a collection directory read back, the history replayed against the
table, and a writer stopped as a kill would stop it."""

import csv
import json
import os

from ansible_collections.mymac.fleet.plugins.plugin_utils import files

T1, T2, T3, T4 = ("2030-01-0%dT00:00:00Z" % d for d in range(1, 5))


class Crash(Exception):
    pass


def hexes(text):
    return " ".join("%02x" % b for b in text.encode())


def ok(line):
    return {"status": "collected", "hex": hexes(line + "\n")}


def read(path, name):
    with open(os.path.join(path, name), newline="") as f:
        return list(csv.reader(f, strict=True))


def replay(path):
    """Each host's (status, mac) from the history, failing unless each of a
    host's rows follows on from the one before it (a history begun beside
    a table may start a host from its row there)."""
    seen = {}
    for when, host, status, mac, was, was_mac in read(path, "history.csv")[1:]:
        if host in seen:
            assert (was, was_mac) == seen[host], (host, when)
        seen[host] = (status, mac)
    return {h: s for h, s in seen.items() if s[0] != "removed"}


def agrees(path):
    """The history replays to the table, each ok host has its file and no
    other host has one, and order.json gives each host a run's number."""
    rows = {r[0]: (r[1], r[2]) for r in read(path, "inventory.csv")[1:]}
    assert replay(path) == rows
    for host, (status, mac) in rows.items():
        myfile = os.path.join(path, host, "myMAC")
        assert os.path.exists(myfile) == (status == "ok")
    with open(os.path.join(path, "order.json")) as f:
        assert all(isinstance(n, int) for n in json.load(f)["hosts"].values())


def crash_at(monkeypatch, name, count=1, torn=None):
    """Stops the writer at its count-th replace or append of name, as a
    kill there would: nothing after it runs; with torn, an append stops
    after torn bytes of what it was to write."""
    seen = []
    for op in ("replace", "append"):
        real = getattr(files, op)

        def stop(dirfd, what, data, *args, real=real, op=op):
            if what == name:
                seen.append(what)
                if len(seen) == count:
                    if torn is not None and op == "append":
                        fd = os.open(what, os.O_WRONLY | os.O_APPEND, dir_fd=dirfd)
                        os.write(fd, data[:torn])
                        os.close(fd)
                    raise Crash(name)
            return real(dirfd, what, data, *args)
        monkeypatch.setattr(files, op, stop)
