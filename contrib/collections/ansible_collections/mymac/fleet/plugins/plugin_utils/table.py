"""The collection directory: inventory.csv, history.csv, shared.csv, each
host's <host>/myMAC and order.json, written once at the end of a run
from what the run's hosts sent.

The rules, each for a reason a user can meet:
- Nothing a host sent reaches a file before it is checked, and what is
  read back from the directory is checked as strictly: a row that is not
  ours stops the write, naming the file and the line, and the file is
  kept aside under a name of its own (files.py).
- Every name that the writer reads or replaces must be its own (files.py);
  anything else stops the write before anything is written. A host whose
  name cannot name a file there fails alone.
- A run takes a number when it begins (start), and a host's row is
  replaced only by a run that began after the one that wrote it, so
  that runs that overlap leave what they would have left one after the
  other, whatever the controller's clock says (merge.py).
- A host that the run's inventory does not hold is removed only by a run
  that says its inventory is the whole fleet, so that slices of one
  fleet never remove each other's hosts.
- The history is the log and the table its state. It is appended to in
  place; order.json says how much of it the table holds, and names the
  run that is writing (pending) before that run appends: the next write
  applies what a stopped write appended, cutting a last row that a crash
  left torn, and takes that run's place for its hosts once all its rows
  are there. A table that is gone or kept aside is rebuilt from the
  history.
- Files are written in this order: the hosts' files, order.json naming
  the run pending, the history, the table, order.json, shared.csv.
- The lock on the directory is held for the start and the write alone.
"""

import json
import os
import sys

from ansible_collections.mymac.fleet.plugins.plugin_utils import files, merge
from ansible_collections.mymac.fleet.plugins.plugin_utils.files import Failure
from ansible_collections.mymac.fleet.plugins.plugin_utils.formats import (
    HEADER, HISTORY, HISTORY_HEADER, ORDER, SHARED, SHARED_HEADER, TABLE,
    TIME, Bad, history_rows, line, parse_history, parse_order, parse_table,
    usable_name)
from ansible_collections.mymac.fleet.plugins.plugin_utils.report import outcome

HISTORY_HEAD = line(HISTORY_HEADER).encode()


def fresh_order():
    return {"format": 1, "next": 1, "newest": "", "hosts": {}, "size": 0,
            "lines": 0, "inode": 0, "pending": None, "whole": None}


def save_order(dirfd, order):
    try:
        files.replace(dirfd, ORDER, (json.dumps(order, sort_keys=True,
                                                ensure_ascii=False) + "\n").encode())
    except OSError as err:
        files.fail("cannot write %s" % ORDER, err)


def check_files(dirfd):
    """Stops unless each of the directory's files is the writer's own."""
    for name in (TABLE, HISTORY, SHARED, ORDER):
        files.check_entry(dirfd, name)


def start(path, when, check=False):
    """Takes the next number of the directory's runs for a run begun at
    when, and says so when the controller's clock is behind the newest
    time a run took there. With check, takes nothing."""
    dirfd = files.open_dir(path, not check)
    notes = []
    if dirfd is None:
        return {"run": 1, "collected": when, "notes": notes}
    try:
        if not check:
            files.lock(dirfd, path)
        # A directory that the write would refuse is refused before the
        # run takes a number there, or anything else is written.
        check_files(dirfd)
        order = load(dirfd, ORDER, parse_order, when, check)[0] or fresh_order()
        run = order["next"]
        if order["newest"] > when:
            notes.append("warning: the controller's clock (%s) is behind the newest "
                         "run's time in %s (%s): runs are ordered as they began "
                         "there, and each row keeps the clock's time"
                         % (when, path, order["newest"]))
        if not check:
            order["next"] = run + 1
            order["newest"] = max(order["newest"], when)
            save_order(dirfd, order)
    finally:
        os.close(dirfd)
    return {"run": run, "collected": when, "notes": notes}


def write(path, inventory, when, reports, check=False, run=None, whole=False):
    """Writes the collection directory path for run number run (one taken
    now when None), begun at time when, of the inventory's hosts (in
    order), which covered the hosts of reports ({host: outcome}); whole
    says the inventory is the whole fleet. With check, reads and checks
    the directory and writes nothing. Returns each covered host's status
    and why, the hosts that must fail, and what the play should tell."""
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
    dirfd = files.open_dir(path, not check)
    if dirfd is None:
        return finish(results, notes, common, path, check)
    try:
        if not check:
            files.lock(dirfd, path)
        common = merge.shared(update(dirfd, path, inventory, when, got, results,
                                     notes, check, run, whole))
        if not check:
            try:
                files.replace(dirfd, SHARED, (line(SHARED_HEADER) + "".join(
                    line([mac, " ".join(seen)])
                    for mac, seen in common.items())).encode())
            except OSError as err:
                files.fail("cannot write %s" % SHARED, err)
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
    data = files.read_entry(dirfd, name)
    if data is None:
        return None, None
    try:
        return parse(data), data
    except Bad as err:
        bad(dirfd, name, err, when, check)


def bad(dirfd, name, err, when, check):
    if check:
        raise Failure("%s %s" % (name, err))
    raise Failure("%s %s: kept as %s; the next run starts it afresh"
                  % (name, err, files.move_aside(dirfd, name, when)))


def read_history(dirfd, order, legacy, whole_wanted, when, check):
    """What the history holds beyond what the table was last written from:
    {"other": it has another header, "rows": every row (when read whole,
    else None), "settle": the rows the table may not hold yet, "end":
    (size, lines, inode) after them}, or None when there is none.

    Only the part after order's size is read when order vouches for the
    file (same inode, at least that long, a line ending there), which is
    what keeps a write's cost that of its own rows."""
    fd = files.open_entry(dirfd, HISTORY)
    if fd is None:
        return None
    try:
        st = os.fstat(fd)
        pending = order["pending"]
        vouched = (not legacy and order["inode"] == st.st_ino
                   and len(HISTORY_HEAD) <= order["size"] <= st.st_size
                   and os.pread(fd, 1, order["size"] - 1) == b"\n"
                   and os.pread(fd, len(HISTORY_HEAD), 0) == HISTORY_HEAD)
        if vouched and not whole_wanted:
            offset, first = order["size"], order["lines"] + 1
        else:
            offset, first = 0, 1
        data = os.pread(fd, st.st_size - offset, offset)
    except OSError as err:
        files.fail("cannot read %s" % HISTORY, err)
    finally:
        os.close(fd)
    cut = None
    if data and not data.endswith(b"\n") and pending and (vouched or order["inode"] == 0):
        # A row that a stopped write left torn: everything after the last
        # whole line is that write's, and no earlier row is touched.
        keep = data.rfind(b"\n") + 1
        data, cut = data[:keep], offset + keep
    try:
        if offset:
            rows, every = history_rows(data, first), None
        else:
            every = parse_history(data)
            if every is None:
                return {"other": True, "rows": None, "settle": [], "end": None}
            rows = every
    except Bad as err:
        bad(dirfd, HISTORY, err, when, check)
    if cut is not None and not check:
        try:
            files.cut(dirfd, HISTORY, cut)
        except OSError as err:
            files.fail("cannot cut the torn last row of %s" % HISTORY, err)
    size = offset + len(data)
    lines = first - 1 + data.count(b"\n")
    if vouched:
        settle = rows[-(lines - order["lines"]):] if lines > order["lines"] else []
    elif pending and order["inode"] == 0:
        # The pending write began this history: all of it is its.
        settle = rows
    else:
        settle = []
    return {"other": False, "rows": every, "settle": settle,
            "end": (size, lines, st.st_ino)}


def update(dirfd, path, inventory, when, got, results, notes, check, run, whole):
    """Checks the directory, reads it and writes the hosts' files, the
    history, the table and the order (with check, nothing); returns the
    new table."""
    # Everything is checked before anything is written.
    check_files(dirfd)
    order, _ = load(dirfd, ORDER, parse_order, when, check)
    order = order or fresh_order()
    # A directory whose history no write of this version has recorded.
    legacy = order["size"] == 0 and order["pending"] is None
    if run is None:
        run = order["next"]
    order["next"] = max(order["next"], run + 1)
    table, table_data = load(dirfd, TABLE, parse_table, when, check)
    other_table = table is None and table_data is not None
    history = read_history(dirfd, order, legacy, table is None, when, check)
    other_history = history is not None and history["other"]

    table, other_table = settle(dirfd, order, table, other_table, history, legacy,
                                when, notes, check)

    # A host whose name the file system refuses fails alone.
    for host in list(got):
        if not usable_name(host):
            continue
        try:
            files.check_host(dirfd, host)
        except OSError as err:
            del got[host]
            results[host] = {"status": "failed", "why": "cannot check %s/%s: %s"
                             % (path, host, err.strerror)}

    after, orders, rows, newer, dropped, gone, pruned = merge.merge(
        table, order["hosts"], run, when, inventory,
        {host: got[host][:2] for host in got}, whole, order.get("whole"))
    if history is None or other_history:
        rows = merge.begun(after, rows)
    if newer:
        notes.append("%d host%s kept the newer row of a run that began later: %s"
                     % (len(newer), "" if len(newer) == 1 else "s", " ".join(newer)))
    if dropped:
        notes.append("%d host%s left out: a run that began later removed %s: %s"
                     % (len(dropped), "" if len(dropped) == 1 else "s",
                        "it" if len(dropped) == 1 else "them", " ".join(dropped)))
    for host in gone:
        files.check_host(dirfd, host)
    if check:
        return after

    written = set(newer) | set(dropped) | set(gone)
    for host in got:
        if host in written or host not in after or not usable_name(host):
            continue
        status, _, data = got[host]
        if status == "ok":
            files.put_file(dirfd, host, data)
        else:
            files.drop_file(dirfd, host)
    for host in gone:
        files.drop_file(dirfd, host)

    if other_history:
        notes.append("%s had another header: kept as %s, and a new history "
                     "begun" % (HISTORY, files.move_aside(dirfd, HISTORY, when)))
    new = "".join(line(row) for row in rows).encode()
    pending = {"run": run, "time": when, "rows": len(rows),
               "hosts": [h for h in orders if orders[h] == run],
               "whole": pruned if pruned is not order.get("whole") else None}
    if history is None or other_history:
        order.update(pending=pending, size=0, lines=0, inode=0)
        save_order(dirfd, order)
        try:
            files.replace(dirfd, HISTORY, HISTORY_HEAD + new)
        except OSError as err:
            files.fail("cannot write %s" % HISTORY, err)
        st = os.stat(HISTORY, dir_fd=dirfd, follow_symlinks=False)
        end = (st.st_size, 1 + len(rows), st.st_ino)
    else:
        size, lines, inode = history["end"]
        order.update(size=size, lines=lines, inode=inode, pending=pending)
        save_order(dirfd, order)
        if new:
            try:
                files.append(dirfd, HISTORY, new, size)
            except OSError as err:
                files.fail("cannot write %s" % HISTORY, err)
        end = (size + len(new), lines + len(rows), inode)
    if other_table:
        keep_table_aside(dirfd, when, notes)
    put_table(dirfd, after)
    order.update(hosts=orders, pending=None, size=end[0], lines=end[1], inode=end[2],
                 newest=max(order["newest"], when), whole=pruned)
    save_order(dirfd, order)
    return after


def settle(dirfd, order, table, other_table, history, legacy, when, notes, check):
    """The table with what the history holds beyond it: all of the history
    when there is no table, else what a stopped write appended, written
    for good before the write goes on (with check, kept in memory); and
    whether a table of another header is still to be kept aside."""
    orders, pending = order["hosts"], order["pending"]
    if table is None:
        table = {}
        if history and history["rows"]:
            merge.apply(table, orders, history["rows"])
            notes.append("%s rebuilt from %s" % (TABLE, HISTORY))
    if not history or history["other"]:
        return table, other_table
    if legacy and history["rows"] is not None:
        merge.apply(table, orders, merge.unapplied(history["rows"], table))
    elif history["settle"]:
        merge.apply(table, orders, history["settle"], pending)
    if pending and len(history["settle"]) == pending["rows"]:
        # The stopped write's rows are all there: it stands, for the
        # hosts whose rows it left as they were too.
        for host in pending["hosts"]:
            orders[host] = pending["run"]
        if pending.get("whole"):
            order["whole"] = pending["whole"]
    if (pending or history["settle"]) and not check:
        # Settled for good before this write names itself pending, or a
        # stop of this one too would leave the table short of the first
        # one's rows.
        if other_table:
            keep_table_aside(dirfd, when, notes)
            other_table = False
        put_table(dirfd, table)
        size, lines, inode = history["end"]
        order.update(pending=None, size=size, lines=lines, inode=inode)
        save_order(dirfd, order)
    return table, other_table


def keep_table_aside(dirfd, when, notes):
    notes.append("%s had another header: kept as %s, and a new table begun"
                 % (TABLE, files.move_aside(dirfd, TABLE, when)))


def put_table(dirfd, table):
    try:
        files.replace(dirfd, TABLE, (line(HEADER) + "".join(
            line([host, *row]) for host, row in table.items())).encode())
    except OSError as err:
        files.fail("cannot write %s" % TABLE, err)


def main():
    """Drives the writer without Ansible, for tests: the report as JSON on
    standard input, the directory as the argument. The report may give
    the run's number (run) and whether its inventory is the whole fleet
    (whole); without a number, the run takes one when it writes."""
    report = json.load(sys.stdin)
    try:
        result = write(sys.argv[1], report["inventory"], report["collected"],
                       report["hosts"], report.get("check") is True,
                       report.get("run"), report.get("whole") is True)
    except Failure as err:
        sys.exit("mymac.fleet: %s" % err)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
