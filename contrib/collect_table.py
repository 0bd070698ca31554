"""Writes the collection directory of collect.yml: inventory.csv, its
history, the addresses that hosts share, and the hosts' myMAC files.

    python3 collect_table.py DIR < report.json

The report, from the playbook, names the inventory's hosts in order
("inventory"), the time of the run ("collected", UTC) and each host the
run covered ("hosts": name to {"status": ..., "hex": ...}); "start" is
set in the call that opens a run, before any host is reached. A host
whose status is "collected" sent the bytes of its myMAC as hex; they
count only when they are one line of 12-digit lower-case hex groups
(possibly none) and its terminator, LF or CR LF, and the host is then
"ok", otherwise "invalid".

The run's hosts get new rows; every other host of the inventory keeps the
row it had, and a host that has left the inventory loses it. A host's
file DIR/<host>/myMAC is there exactly when its row says "ok", and holds
what the host wrote. Each file and the table are written under a
temporary name beside them and renamed, so that a reader sees the old
version or the new, never a part; a lock on DIR keeps two runs from
merging at once.

history.csv gets a row for each host whose status or mac differs from
what the table said before the run, and shared.csv lists every address
that the ok rows give for more than one host. A run calls the writer
twice, and the first call already marks its hosts unreachable, so that a
run that reaches no host says so; the journal .history.journal keeps the
table as it was before the run and where the history ended then, and the
second call writes the history again from there, so that a run appends
only what it changed. The history is renamed into place before the
table: should the writer stop between the two, the history is ahead of
the table until the next call, which first writes the interrupted run's
rows again from the journal against the table that stands.

Prints, as JSON, each covered host's status and, for a host that must
fail, why ("hosts"), and what the play should tell ("notes").

Nothing the hosts sent is trusted: it reaches a file, the table, the
history or shared.csv only after the check above, and what is read back
from the directory is checked the same way. DIR may be writable by
others, so every name under it is opened without following symbolic
links, and nothing but a regular file is read.
"""

import calendar
import csv
import errno
import fcntl
import json
import os
import re
import secrets
import stat
import sys
import time

HEADER = ["host", "status", "mac", "collected"]
STATUSES = {"ok", "failed", "invalid", "unsupported", "unreachable"}
LINE = re.compile(rb"((?:[0-9a-f]{12})*)\r?\n\Z")
MAC = re.compile(r"(?:[0-9a-f]{12})*\Z")
TIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\Z")
TABLE = "inventory.csv"
HISTORY = "history.csv"
HISTORY_HEADER = ["time", "host", "status", "mac", "previous_status",
                  "previous_mac"]
SHARED = "shared.csv"
SHARED_HEADER = ["mac", "hosts"]
JOURNAL = ".history.journal"
FILE = "myMAC"
NOFOLLOW = os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)


class Failure(Exception):
    pass


def fail(what, err):
    raise Failure("%s: %s" % (what, err.strerror or err))


def decode(hexes):
    """The host's myMAC from its hex, or None if it is not one line."""
    if not isinstance(hexes, str):
        return None
    pairs = hexes.split()
    if not all(len(p) == 2 and p in HEX_PAIRS for p in pairs):
        return None
    data = bytes(int(p, 16) for p in pairs)
    return data if LINE.match(data) else None


HEX_PAIRS = {"%02x" % b for b in range(256)}


def field(text):
    """A CSV field (RFC 4180): quoted when it holds a comma, a quote, CR
    or LF, with each quote doubled."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def line(fields):
    return ",".join(field(f) for f in fields) + "\n"


def usable_name(host):
    return (host not in ("", ".", "..", TABLE, HISTORY, SHARED, JOURNAL)
            and "/" not in host and "\0" not in host)


def open_entry(dirfd, name):
    """A descriptor of the regular file name in dirfd, or None when there
    is none. A symbolic link is refused (ELOOP), and so is anything that
    is not a regular file, without waiting on a FIFO planted there."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | NOFOLLOW,
                     dir_fd=dirfd)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, "Not a regular file")
    return fd


def read_entry(dirfd, name):
    """The bytes of name in dirfd, or None when there is none."""
    try:
        fd = open_entry(dirfd, name)
        if fd is None:
            return None
        with open(fd, "rb") as entry:
            return entry.read()
    except OSError as err:
        fail("cannot read %s" % name, err)


def read_rows(dirfd):
    """The rows of the current table by host. A table of another layout,
    such as the three columns of an earlier version, is started afresh:
    its rows become rows of no status, whose hosts lose their files."""
    try:
        fd = open_entry(dirfd, TABLE)
    except OSError as err:
        fail("cannot read %s" % TABLE, err)
    if fd is None:
        return {}
    with open(fd, encoding="utf-8", errors="replace", newline="") as table:
        rows = {}
        try:
            reader = csv.reader(table, strict=True)
            ours = next(reader, None) == HEADER
            for row in reader:
                if not row or not usable_name(row[0]) or row[0] in rows:
                    continue
                if (ours and len(row) == 4 and row[1] in STATUSES
                        and MAC.match(row[2]) and TIME.match(row[3])):
                    rows[row[0]] = row
                else:
                    rows[row[0]] = None
        except csv.Error:
            pass
        except OSError as err:
            fail("cannot read %s" % TABLE, err)
        return rows


def create(dirfd, name, data):
    """Writes data to the new file name in dirfd, which must not be there
    yet (FileExistsError), and syncs it; a failed write removes it."""
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW,
                 0o644, dir_fd=dirfd)
    try:
        with open(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
    except OSError:
        try:
            os.unlink(name, dir_fd=dirfd)
        except OSError:
            pass
        raise


def replace(dirfd, name, data):
    """Writes data to name in dirfd through a temporary name and a
    rename."""
    while True:
        temp = ".%s.%s" % (name, secrets.token_hex(6))
        try:
            create(dirfd, temp, data)
            break
        except FileExistsError:
            continue
    try:
        os.rename(temp, name, src_dir_fd=dirfd, dst_dir_fd=dirfd)
    except OSError:
        try:
            os.unlink(temp, dir_fd=dirfd)
        except OSError:
            pass
        raise


def host_dir(dirfd, host, make):
    """An open descriptor of DIR/host, made if make is set, or None."""
    if make:
        try:
            os.mkdir(host, 0o755, dir_fd=dirfd)
        except FileExistsError:
            pass
    try:
        return os.open(host, os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW,
                       dir_fd=dirfd)
    except FileNotFoundError:
        if make:
            raise
        return None


def put_file(dirfd, host, data):
    try:
        fd = host_dir(dirfd, host, True)
        try:
            replace(fd, FILE, data)
        finally:
            os.close(fd)
    except OSError as err:
        fail("cannot write %s/%s" % (host, FILE), err)


def drop_file(dirfd, host):
    try:
        fd = host_dir(dirfd, host, False)
        if fd is None:
            return
        try:
            os.unlink(FILE, dir_fd=fd)
        except FileNotFoundError:
            pass
        finally:
            os.close(fd)
        try:
            os.rmdir(host, dir_fd=dirfd)
        except OSError:
            pass  # Something else is kept there.
    except OSError as err:
        fail("cannot remove %s/%s" % (host, FILE), err)


def state(rows):
    """Each host's status and mac in rows, in their order, leaving out
    the rows of no status and those that read_rows would not take back."""
    return {row[0]: (row[1], row[2]) for row in rows
            if row is not None and usable_name(row[0])}


def changes(when, before, after):
    """The history's rows at time when for what changed from the state
    before to after: each host whose status or mac differs, in after's
    order, then each host that after no longer has, as removed."""
    rows = []
    for host, now in after.items():
        was = before.get(host)
        if now != was:
            rows.append([when, host, *now, *(was or ("", ""))])
    for host, was in before.items():
        if host not in after:
            rows.append([when, host, "removed", "", *was])
    return rows


def shared(rows):
    """Each address that the ok rows give for more than one host, with
    those hosts in the rows' order."""
    hosts = {}
    for host, status, mac, _ in rows:
        if status != "ok":
            continue
        for at in range(0, len(mac), 12):
            seen = hosts.setdefault(mac[at:at + 12], [])
            if not seen or seen[-1] != host:
                seen.append(host)
    return {mac: seen for mac, seen in sorted(hosts.items()) if len(seen) > 1}


def read_journal(dirfd):
    """The journal of the run whose history is not yet complete, or None.
    One that this writer did not write is ignored."""
    data = read_entry(dirfd, JOURNAL)
    if data is None:
        return None
    try:
        journal = json.loads(data)
        when, size, before = journal["time"], journal["size"], journal["before"]
        if (isinstance(when, str) and TIME.match(when) and type(size) is int
                and size >= 0 and all(
                    len(row) == 3 and all(isinstance(f, str) for f in row)
                    and usable_name(row[0]) and row[1] in STATUSES
                    and MAC.match(row[2])
                    for row in before)):
            return {"time": when, "size": size,
                    "before": {host: (status, mac)
                               for host, status, mac in before}}
    except (ValueError, KeyError, TypeError):
        pass
    return None


def begin(dirfd, history, when, before):
    """Records, before the history changes, where it ends and what the
    table holds as the run at time when begins."""
    header = line(HISTORY_HEADER).encode()
    size = len(history) if history and history.startswith(header) else 0
    journal = {"time": when, "size": size,
               "before": [[host, *got] for host, got in before.items()]}
    try:
        replace(dirfd, JOURNAL, json.dumps(journal).encode())
        os.fsync(dirfd)
    except OSError as err:
        fail("cannot write %s" % JOURNAL, err)
    return {"time": when, "size": size, "before": before}


def keep_aside(dirfd, data, when, notes):
    """Keeps a history of another layout under a name of its own, which
    nothing had: history.csv.<seconds since 1970>.old, or -1, -2, ...
    before .old."""
    epoch = calendar.timegm(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ"))
    n = 0
    while True:
        name = "%s.%d%s.old" % (HISTORY, epoch, "-%d" % n if n else "")
        try:
            create(dirfd, name, data)
            break
        except FileExistsError:
            n += 1
        except OSError as err:
            fail("cannot keep %s as %s" % (HISTORY, name), err)
    notes.append("%s had another header: kept as %s, and a new history "
                 "begun" % (HISTORY, name))


def write_history(dirfd, history, keep, when, before, after, notes):
    """Writes history.csv as its first keep bytes, then the rows at time
    when for what changed from the state before to after, and returns
    what it holds. The rename reaches the disk before anything else
    does."""
    header = line(HISTORY_HEADER).encode()
    if history is not None and not history.startswith(header):
        keep_aside(dirfd, history, when, notes)
        history = None
    if history is None or keep < len(header):
        data = header
    else:
        # A history shorter than the journal says was not made by this
        # writer, and is kept whole.
        data = history[:keep] if keep <= len(history) else history
    data += "".join(line(row) for row in changes(when, before, after)).encode()
    if data != history:
        try:
            replace(dirfd, HISTORY, data)
            os.fsync(dirfd)
        except OSError as err:
            fail("cannot write %s" % HISTORY, err)
    return data


def main():
    report = json.load(sys.stdin)
    inventory = report["inventory"]
    collected = report["collected"]
    start = report.get("start") is True
    if not TIME.match(collected):
        raise Failure("not a UTC time: %r" % collected)
    path = sys.argv[1]
    try:
        os.makedirs(path, 0o755, exist_ok=True)
        dirfd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW)
        fcntl.flock(dirfd, fcntl.LOCK_EX)
    except OSError as err:
        fail("cannot open %s" % path, err)

    order = {host: n for n, host in enumerate(inventory)}
    old = read_rows(dirfd)
    history = read_entry(dirfd, HISTORY)
    try:
        fd = open_entry(dirfd, SHARED)
        if fd is not None:
            os.close(fd)
    except OSError as err:
        fail("cannot read %s" % SHARED, err)
    notes = []
    before = state(old.values())
    journal = read_journal(dirfd)
    if journal is not None and (start or journal["time"] != collected):
        # A run that ended after its first call, or whose writer stopped
        # part-way: its rows are written again, as what changed from the
        # table before it to the table it left.
        history = write_history(dirfd, history, journal["size"],
                                journal["time"], journal["before"], before,
                                notes)
        journal = None
    if journal is None:
        journal = begin(dirfd, history, collected, before)

    rows, result = {}, {}
    for host, got in report["hosts"].items():
        status, mac, why = got["status"], "", None
        data = decode(got.get("hex")) if status == "collected" else None
        if status == "collected":
            status = "ok" if data is not None else "invalid"
            if data is None:
                why = ("the host's myMAC is not one line of 12-digit "
                       "lower-case hex groups")
        if status not in STATUSES:
            raise Failure("unknown status for %s: %r" % (host, status))
        if not usable_name(host):
            status = "failed"
            why = ("the host's name cannot name a directory beside the "
                   "collection's files")
        elif status == "ok":
            put_file(dirfd, host, data)
            mac = LINE.match(data).group(1).decode()
        else:
            drop_file(dirfd, host)
        if host in order:
            rows[host] = [host, status, mac, collected]
        result[host] = {"status": status}
        if why:
            result[host]["why"] = why

    for host, row in old.items():
        if host in rows:
            continue
        if row is not None and host in order:
            rows[host] = row
        elif row is None or row[1] == "ok":
            drop_file(dirfd, host)
    table = sorted(rows.values(), key=lambda r: order[r[0]])
    after = state(table)
    # Until the table's rename the history is ahead of it by these rows
    # alone, and without them it agrees with the table on disk.
    history = write_history(dirfd, history, len(history or b""), collected,
                            before, after, notes)
    common = shared(table)
    try:
        replace(dirfd, TABLE, (line(HEADER) + "".join(
            line(row) for row in table)).encode())
    except OSError as err:
        fail("cannot write %s" % TABLE, err)
    try:
        replace(dirfd, SHARED, (line(SHARED_HEADER) + "".join(
            line([mac, " ".join(seen)]) for mac, seen in common.items())
        ).encode())
    except OSError as err:
        fail("cannot write %s" % SHARED, err)
    if not start:
        # The run's rows become what it changed from the table before its
        # first call: its hosts' passing through unreachable is dropped.
        write_history(dirfd, history, journal["size"], journal["time"],
                      journal["before"], after, notes)
        try:
            os.unlink(JOURNAL, dir_fd=dirfd)
        except OSError as err:
            fail("cannot remove %s" % JOURNAL, err)
    if common:
        count = len({host for seen in common.values() for host in seen})
        notes.append("warning: %d address%s shared by %d hosts, listed in "
                     "%s" % (len(common), " is" if len(common) == 1
                             else "es are", count,
                             os.path.join(path, SHARED)))
    json.dump({"hosts": result, "notes": notes}, sys.stdout)


if __name__ == "__main__":
    try:
        main()
    except Failure as err:
        sys.exit("collect_table: %s" % err)
