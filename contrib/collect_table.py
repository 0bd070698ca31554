"""Writes the collection directory of collect.yml: inventory.csv and the
hosts' myMAC files.

    python3 collect_table.py DIR < report.json

The report, from the playbook, names the inventory's hosts in order
("inventory"), the time of the run ("collected", UTC) and each host the
run covered ("hosts": name to {"status": ..., "hex": ...}). A host whose
status is "collected" sent the bytes of its myMAC as hex; they count only
when they are one line of 12-digit lower-case hex groups (possibly none)
and its terminator, LF or CR LF, and the host is then "ok", otherwise
"invalid".

The run's hosts get new rows; every other host of the inventory keeps the
row it had, and a host that has left the inventory loses it. A host's
file DIR/<host>/myMAC is there exactly when its row says "ok", and holds
what the host wrote. Each file and the table are written under a
temporary name beside them and renamed, so that a reader sees the old
version or the new, never a part; a lock on DIR keeps two runs from
merging at once. Prints, as JSON, each covered host's status and, for a
host that must fail, why.

Nothing the hosts sent is trusted: it reaches a file or the table only
after the check above. DIR may be writable by others, so every name under
it is opened without following symbolic links.
"""

import csv
import fcntl
import json
import os
import re
import secrets
import sys

HEADER = ["host", "status", "mac", "collected"]
STATUSES = {"ok", "failed", "invalid", "unsupported", "unreachable"}
LINE = re.compile(rb"((?:[0-9a-f]{12})*)\r?\n\Z")
MAC = re.compile(r"(?:[0-9a-f]{12})*\Z")
TIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\Z")
TABLE = "inventory.csv"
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


def usable_name(host):
    return host not in ("", ".", "..") and "/" not in host and "\0" not in host


def read_rows(dirfd):
    """The rows of the current table by host. A table of another layout,
    such as the three columns of an earlier version, is started afresh:
    its rows become rows of no status, whose hosts lose their files."""
    try:
        fd = os.open(TABLE, os.O_RDONLY | NOFOLLOW, dir_fd=dirfd)
    except FileNotFoundError:
        return {}
    except OSError as err:
        fail("cannot read %s" % TABLE, err)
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


def replace(dirfd, name, data):
    """Writes data to name in dirfd through a temporary name and a
    rename."""
    while True:
        temp = ".%s.%s" % (name, secrets.token_hex(6))
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW,
                         0o644, dir_fd=dirfd)
            break
        except FileExistsError:
            continue
    try:
        with open(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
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


def main():
    report = json.load(sys.stdin)
    inventory = report["inventory"]
    collected = report["collected"]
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
            why = "the host's name cannot name a directory"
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
    text = "".join(",".join(field(f) for f in row) + "\n"
                   for row in sorted(rows.values(), key=lambda r: order[r[0]]))
    try:
        replace(dirfd, TABLE, (",".join(HEADER) + "\n" + text).encode())
    except OSError as err:
        fail("cannot write %s" % TABLE, err)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    try:
        main()
    except Failure as err:
        sys.exit("collect_table: %s" % err)
