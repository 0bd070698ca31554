"""The collection directory: inventory.csv, history.csv, shared.csv and
each host's <host>/myMAC, written once at the end of a run from what the
run's hosts sent.

A run's report names the inventory's hosts in order, the run's time
(UTC, when it started) and each host the run covered with its outcome:
"collected" with the hex of the host's myMAC, which counts only when it
is one line of 12-digit lower-case hex groups (possibly none) and LF or
CR LF, and the host is then "ok", otherwise "invalid"; or "failed",
"unsupported" or "unreachable".

The rules, each for a reason a user can meet:
- Nothing a host sent reaches a file before it is checked, and what is
  read back from the directory is checked as strictly: a row that is not
  ours stops the write, naming the file and the line, and the file is
  kept aside under a name of its own, never shortened.
- The directory may be writable by others: every name in it that the
  writer reads or replaces must be a regular file (a directory, for a
  host's) of the writer's own user with one link, or absent; anything
  else stops the write before anything is written.
- A host's row is never replaced by an older collection than the one the
  directory holds of it, so that runs that overlap in time leave what
  they would have left one after the other.
- Each file is written under a temporary name, synced, renamed over its
  name and the directory synced: the hosts' files, then the history,
  then the table, then shared.csv. The history is only appended to. A
  crash between the history's rename and the table's leaves the history
  ahead of the table by one write's rows, all of one time, which the
  next write applies to the table before its own.
- The lock on the directory is held for the write alone.
"""

import calendar
import csv
import errno
import fcntl
import io
import json
import os
import re
import secrets
import stat
import sys
import time

HEADER = ["host", "status", "mac", "collected"]
STATUSES = ("ok", "failed", "invalid", "unsupported", "unreachable")
HISTORY_HEADER = ["time", "host", "status", "mac", "previous_status",
                  "previous_mac"]
SHARED_HEADER = ["mac", "hosts"]
TABLE = "inventory.csv"
HISTORY = "history.csv"
SHARED = "shared.csv"
FILE = "myMAC"
LINE = re.compile(rb"((?:[0-9a-f]{12})*)\r?\n\Z")
MAC = re.compile(r"(?:[0-9a-f]{12})*\Z")
TIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\Z")
HEX_PAIR = re.compile(r"[0-9a-f]{2}\Z")
NOFOLLOW = os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
# How long a write waits for another run's write to end.
LOCK_WAIT = 120


class Failure(Exception):
    pass


def fail(what, err):
    raise Failure("%s: %s" % (what, getattr(err, "strerror", None) or err))


def usable_name(host):
    """Whether host can name its directory beside the collection's files."""
    return (isinstance(host, str) and host not in ("", ".", "..")
            and host not in (TABLE, HISTORY, SHARED)
            and "/" not in host and "\0" not in host)


def decode(hexes):
    """The host's myMAC from the hex pairs it printed, or None unless they
    are exactly one line of addresses."""
    if not isinstance(hexes, str):
        return None
    pairs = hexes.split()
    if not all(HEX_PAIR.match(p) for p in pairs):
        return None
    data = bytes(int(p, 16) for p in pairs)
    return data if LINE.match(data) else None


def outcome(host, got):
    """The status, mac, the file's bytes (for ok) and why (for a host that
    must fail) of one host's report."""
    status = got.get("status") if isinstance(got, dict) else None
    why = got.get("why") if isinstance(got, dict) else None
    data = None
    if status == "collected":
        data = decode(got.get("hex"))
        if data is None:
            status, why = "invalid", ("the host's myMAC is not one line of "
                                      "12-digit lower-case hex groups")
        else:
            status = "ok"
    elif status not in STATUSES or status == "ok" or status == "invalid":
        raise Failure("unknown outcome for %s: %r" % (host, status))
    if not usable_name(host):
        status, data = "failed", None
        why = ("the host's name cannot name a directory beside the "
               "collection's files")
    mac = LINE.match(data).group(1).decode() if data is not None else ""
    return status, mac, data, why


def field(text):
    """A CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or
    LF, with each quote doubled."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def line(fields):
    return ",".join(field(f) for f in fields) + "\n"


def epoch(when):
    return calendar.timegm(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ"))


def check_entry(dirfd, name, kind=stat.S_IFREG, shown=None):
    """Stops unless name in dirfd is absent, or of kind, the writer's own
    user's, and, for a file, its only link."""
    try:
        st = os.stat(name, dir_fd=dirfd, follow_symlinks=False)
    except FileNotFoundError:
        return None
    except OSError as err:
        fail("cannot check %s" % (shown or name), err)
    refuse(shown or name, st, kind)
    return st


def refuse(name, st, kind):
    if stat.S_IFMT(st.st_mode) != kind:
        what = "a directory" if kind == stat.S_IFDIR else "a regular file"
        raise Failure("refusing %s: it is not %s" % (name, what))
    if st.st_uid != os.geteuid():
        raise Failure("refusing %s: it is owned by uid %d, not by this user "
                      "(uid %d)" % (name, st.st_uid, os.geteuid()))
    if kind == stat.S_IFREG and st.st_nlink != 1:
        raise Failure("refusing %s: it has %d links" % (name, st.st_nlink))


def read_entry(dirfd, name):
    """The bytes of the file name in dirfd, or None when there is none. A
    symbolic link is not followed, and a FIFO does not hold the read."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | NOFOLLOW,
                     dir_fd=dirfd)
    except FileNotFoundError:
        return None
    except OSError as err:
        if err.errno == errno.ELOOP:
            raise Failure("refusing %s: it is not a regular file" % name)
        fail("cannot read %s" % name, err)
    with open(fd, "rb") as f:
        refuse(name, os.fstat(fd), stat.S_IFREG)
        try:
            return f.read()
        except OSError as err:
            fail("cannot read %s" % name, err)


class Bad(Exception):
    """A row of a file that this writer did not write."""

    def __init__(self, number, why):
        super().__init__("line %d: %s" % (number, why))


def rows_of(data, header):
    """The rows after the header of CSV data, with their line numbers, or
    None when its first line is another header. Raises Bad for text that
    is not CSV or a row of another length."""
    text = data.decode("utf-8", errors="strict") if data else ""
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    rows = []
    try:
        first = next(reader, None)
        if first != header:
            return None
        number = reader.line_num + 1
        for row in reader:
            if len(row) != len(header):
                raise Bad(number, "%d fields, not %d" % (len(row), len(header)))
            rows.append((number, row))
            number = reader.line_num + 1
    except csv.Error as err:
        raise Bad(reader.line_num, "not CSV: %s" % err)
    if text and not text.endswith("\n"):
        raise Bad(reader.line_num, "the last line is cut short")
    return rows


def parse_table(data):
    """{host: (status, mac, collected)} in the table's order, or None for a
    table of another header (an earlier version's three columns)."""
    rows = rows_of(data, HEADER)
    if rows is None:
        return None
    table = {}
    for number, (host, status, mac, collected) in rows:
        if not usable_name(host) or host in table:
            raise Bad(number, "not a host of its own: %s" % json.dumps(host))
        if status not in STATUSES or not MAC.match(mac) or not TIME.match(collected):
            raise Bad(number, "not a status, addresses and a time")
        if status != "ok" and mac:
            raise Bad(number, "addresses for a host that is not ok")
        table[host] = (status, mac, collected)
    return table


def parse_history(data):
    """The history's rows (time, host, status, mac, previous_status,
    previous_mac), or None for a history of another header."""
    rows = rows_of(data, HISTORY_HEADER)
    if rows is None:
        return None
    for number, (when, host, status, mac, was, was_mac) in rows:
        if (not TIME.match(when) or not usable_name(host)
                or status not in STATUSES + ("removed",)
                or was not in STATUSES + ("",)
                or not MAC.match(mac) or not MAC.match(was_mac)
                or (status != "ok" and mac) or (was != "ok" and was_mac)):
            raise Bad(number, "not a row of this history")
    return [row for _, row in rows]


def changes(when, before, after):
    """The history's rows at time when for what changed from the state
    before to after ({host: (status, mac)}): each host whose status or mac
    differs, in after's order, then each host that after no longer has,
    as removed."""
    rows = []
    for host, now in after.items():
        was = before.get(host)
        if now != was:
            rows.append([when, host, *now, *(was or ("", ""))])
    for host, was in before.items():
        if host not in after:
            rows.append([when, host, "removed", "", *was])
    return rows


def shared(table):
    """Each address that the ok rows give for more than one host, with
    those hosts in the table's order; one host that gives an address twice
    (a VLAN, a bond) shares it with nobody."""
    hosts = {}
    for host, (status, mac, _) in table.items():
        if status != "ok":
            continue
        for at in range(0, len(mac), 12):
            seen = hosts.setdefault(mac[at:at + 12], [])
            if host not in seen:
                seen.append(host)
    return {mac: seen for mac, seen in sorted(hosts.items()) if len(seen) > 1}


def unapplied(history, table):
    """The history's last rows, of one time, when the table does not yet
    hold them (the writer stopped between the two renames), else []."""
    if not history:
        return []
    when = history[-1][0]
    block = []
    for row in reversed(history):
        if row[0] != when:
            break
        block.append(row)
    block.reverse()
    pending = False
    for _, host, status, mac, was, was_mac in block:
        now = table.get(host)
        state = now[:2] if now else ("", "")
        if state == ((was, was_mac) if was else ("", "")):
            pending = True
        elif state != ((status, mac) if status != "removed" else ("", "")):
            return []
    return block if pending else []


def create(dirfd, name, data):
    """Writes data to the new file name in dirfd, which must not exist
    (FileExistsError), and syncs it; a failed write removes it."""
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
    """Puts data at name in dirfd through a synced temporary file and a
    rename, then syncs the directory, so that the new name is on disk
    before anything written after it."""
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
    os.fsync(dirfd)


def keep_aside(dirfd, name, when):
    """Links name to a name of its own that nothing had, name.<seconds since
    1970>.old, or -1, -2, ... before .old, and returns that name. The file
    stays at name too."""
    n = 0
    while True:
        aside = "%s.%d%s.old" % (name, epoch(when), "-%d" % n if n else "")
        try:
            os.link(name, aside, src_dir_fd=dirfd, dst_dir_fd=dirfd,
                    follow_symlinks=False)
            os.fsync(dirfd)
            return aside
        except FileExistsError:
            n += 1
        except OSError as err:
            fail("cannot keep %s as %s" % (name, aside), err)


def host_dir(dirfd, host, make):
    """An open descriptor of the host's directory, made if make is set, or
    None when there is none."""
    if make:
        try:
            os.mkdir(host, 0o755, dir_fd=dirfd)
        except FileExistsError:
            pass
    try:
        fd = os.open(host, os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW,
                     dir_fd=dirfd)
    except FileNotFoundError:
        if make:
            raise
        return None
    try:
        refuse(host, os.fstat(fd), stat.S_IFDIR)
    except Failure:
        os.close(fd)
        raise
    return fd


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


def lock(dirfd, path):
    deadline = time.monotonic() + LOCK_WAIT
    while True:
        try:
            fcntl.flock(dirfd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise Failure("cannot lock %s: another write has held it for "
                              "%d s" % (path, LOCK_WAIT))
            time.sleep(0.1)
        except OSError as err:
            fail("cannot lock %s" % path, err)


def open_dir(path, make):
    if make:
        try:
            os.makedirs(path, 0o755, exist_ok=True)
        except OSError as err:
            fail("cannot make %s" % path, err)
    try:
        return os.open(path, os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW)
    except FileNotFoundError:
        if make:
            raise
        return None
    except OSError as err:
        fail("cannot open %s" % path, err)


def write(path, inventory, when, reports, check=False):
    """Writes the collection directory path for a run at time when of the
    inventory's hosts (in order) that covered the hosts of reports
    ({host: outcome}); with check, reads and checks it and writes nothing.
    Returns each covered host's status and why, the hosts that must fail,
    and what the play should tell."""
    if not isinstance(when, str) or not TIME.match(when):
        raise Failure("not a UTC time: %r" % (when,))
    results, got = {}, {}
    for host, report in reports.items():
        status, mac, data, why = outcome(host, report)
        got[host] = (status, mac, data)
        results[host] = {"status": status}
        if why:
            results[host]["why"] = why
    notes, common = [], {}
    dirfd = open_dir(path, not check)
    if dirfd is None:
        return finish(results, notes, common, path, check)
    try:
        if not check:
            lock(dirfd, path)
        common = shared(merge(dirfd, inventory, when, got, notes, check))
        if not check:
            try:
                replace(dirfd, SHARED, (line(SHARED_HEADER) + "".join(
                    line([mac, " ".join(seen)])
                    for mac, seen in common.items())).encode())
            except OSError as err:
                fail("cannot write %s" % SHARED, err)
    finally:
        os.close(dirfd)
    return finish(results, notes, common, path, check)


def finish(results, notes, common, path, check):
    if common:
        count = len({host for seen in common.values() for host in seen})
        notes.append("warning: %d address%s shared by %d hosts, listed in %s"
                     % (len(common), " is" if len(common) == 1 else "es are",
                        count, os.path.join(path, SHARED)))
    if check:
        notes.append("check mode: mymac was not run on the hosts, and nothing "
                     "was written to %s" % path)
    return {"hosts": results, "notes": notes,
            "uncollected": [h for h, r in results.items() if r["status"] != "ok"]}


def load(dirfd, name, parse, when, check):
    """The file name parsed (None when it is absent or of another header)
    and its bytes (None when it is absent), or a Failure naming its bad
    line, with the file kept aside first."""
    data = read_entry(dirfd, name)
    if data is None:
        return None, None
    try:
        return parse(data), data
    except (Bad, UnicodeDecodeError) as err:
        where = str(err) if isinstance(err, Bad) else "not UTF-8"
        if check:
            raise Failure("%s %s" % (name, where))
        raise Failure("%s %s: kept as %s; the next run starts it afresh"
                      % (name, where, move_aside(dirfd, name, when)))


def move_aside(dirfd, name, when):
    aside = keep_aside(dirfd, name, when)
    try:
        os.unlink(name, dir_fd=dirfd)
        os.fsync(dirfd)
    except OSError as err:
        fail("cannot remove %s" % name, err)
    return aside


def merge(dirfd, inventory, when, got, notes, check):
    """Checks the directory, reads the table and the history, and writes
    the hosts' files, the history and the table (with check, nothing);
    returns the new table."""
    # Everything is checked before anything is written.
    for name in (TABLE, HISTORY, SHARED):
        check_entry(dirfd, name)
    table, table_data = load(dirfd, TABLE, parse_table, when, check)
    history, history_data = load(dirfd, HISTORY, parse_history, when, check)
    order = {host: n for n, host in enumerate(inventory)}
    other_table = table is None and table_data is not None
    other_history = history is None and history_data is not None
    table = table or {}
    history = history or []

    # A write that stopped between its history and its table.
    settled = unapplied(history, table)
    for row_when, host, status, mac, _, _ in settled:
        if status == "removed":
            table.pop(host, None)
        else:
            table[host] = (status, mac, row_when)

    # The newest collection of each host that the directory knows of.
    newest = {host: row[2] for host, row in table.items()}
    for row in history:
        if row[0] > newest.get(row[1], ""):
            newest[row[1]] = row[0]

    after, newer = {}, []
    for host in inventory:
        if host in got and host not in after and usable_name(host):
            if newest.get(host, "") > when:
                newer.append(host)
                if host in table:
                    after[host] = table[host]
                continue
            status, mac, _ = got[host]
            after[host] = (status, mac, when)
        elif host in table and host not in after:
            after[host] = table[host]
    # A host that has left the inventory is removed only by a run at
    # least as new as its row.
    for host, row in table.items():
        if host not in order and row[2] > when:
            after[host] = row
    gone = [host for host in table if host not in after]
    rows = changes(when, {h: r[:2] for h, r in table.items()},
                   {h: r[:2] for h, r in after.items()})
    if history_data is None or other_history:
        # A history begun afresh starts with the row of each host that the
        # run leaves as it was, dated by its collection, so that replayed
        # it gives the table.
        touched = {row[1] for row in rows}
        rows = [[row[2], host, row[0], row[1], "", ""]
                for host, row in after.items() if host not in touched] + rows
    if newer:
        notes.append("%d host%s kept the newer row of another run: %s"
                     % (len(newer), "" if len(newer) == 1 else "s",
                        " ".join(newer)))

    # Each host's directory, before anything is written.
    for host in set(got) | set(gone):
        if not usable_name(host):
            continue
        if check_entry(dirfd, host, stat.S_IFDIR) is not None:
            fd = host_dir(dirfd, host, False)
            try:
                check_entry(fd, FILE, shown="%s/%s" % (host, FILE))
            finally:
                os.close(fd)
    if check:
        return after

    for host in got:
        if host in newer or host not in order or not usable_name(host):
            continue
        status, _, data = got[host]
        if status == "ok":
            put_file(dirfd, host, data)
        else:
            drop_file(dirfd, host)
    for host in gone:
        drop_file(dirfd, host)

    try:
        if other_history:
            notes.append("%s had another header: kept as %s, and a new "
                         "history begun" % (HISTORY, keep_aside(dirfd, HISTORY, when)))
            history_data = None
        new = "".join(line(row) for row in rows)
        if history_data is None:
            replace(dirfd, HISTORY, (line(HISTORY_HEADER) + new).encode())
        elif new:
            replace(dirfd, HISTORY, history_data + new.encode())
    except OSError as err:
        fail("cannot write %s" % HISTORY, err)
    if other_table:
        notes.append("%s had another header: kept as %s, and a new table "
                     "begun" % (TABLE, keep_aside(dirfd, TABLE, when)))
    try:
        replace(dirfd, TABLE, (line(HEADER) + "".join(
            line([host, *row]) for host, row in after.items())).encode())
    except OSError as err:
        fail("cannot write %s" % TABLE, err)
    return after


def main():
    """Drives the writer without Ansible, for tests: the report as JSON on
    standard input, the directory as the argument."""
    report = json.load(sys.stdin)
    try:
        result = write(sys.argv[1], report["inventory"], report["collected"],
                       report["hosts"], report.get("check") is True)
    except Failure as err:
        sys.exit("mymac.fleet: %s" % err)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
