"""The merge of a run into the collection directory, as pure functions of
the table, the history's rows, the runs' order and the run's reports:
nothing here touches a file.

Runs are ordered by the number each takes when it begins (order.json),
never by the controller's clock: a host's row is replaced only by a run
that began after the one that wrote it. The history is the log and the
table its state: the history's rows applied in order give the table."""

from ansible_collections.mymac.fleet.plugins.plugin_utils.formats import usable_name


def merge(table, orders, run, when, inventory, got, whole, pruned=None):
    """The new table for run number run, begun at time when, of the
    inventory's hosts (in order), which covered the hosts of got ({host:
    (status, mac)}), over table ({host: (status, mac, collected)}) whose
    rows the runs of orders ({host: run}) wrote. Hosts of the table that
    the inventory does not hold are removed only when whole says the
    inventory is the whole fleet, and only by a run newer than their row;
    pruned is the newest such run ({"run": number, "hosts": its
    inventory}), whose removal a run that began before it cannot undo.

    Returns the new table (the inventory's hosts in its order, then the
    others as they stood), the new orders, the history's rows for what
    changed, the hosts that kept a newer run's row, those that a newer
    run of the whole fleet had removed, those removed, and the newest run
    of the whole fleet."""
    after, orders, newer, dropped = {}, dict(orders), [], []
    left = set(pruned["hosts"]) if pruned else set()
    for host in inventory:
        if host in after:
            continue
        if host in got and usable_name(host):
            if orders.get(host, 0) > run:
                # A newer run's row, or a newer run's removal.
                (newer if host in table else dropped).append(host)
                if host in table:
                    after[host] = table[host]
                continue
            if pruned and run < pruned["run"] and host not in left:
                dropped.append(host)
                if host in table:
                    after[host] = table[host]
                continue
            after[host] = (*got[host], when)
            orders[host] = run
        elif host in table:
            after[host] = table[host]
    gone = []
    if whole:
        covered = set(inventory)
        gone = [host for host in table
                if host not in covered and orders.get(host, 0) < run]
    for host, row in table.items():
        if host not in after and host not in gone:
            after[host] = row
    # A removed host keeps the number of the run that removed it, so that
    # a run that began before that one cannot bring it back.
    for host in gone:
        orders[host] = run
    rows = changes(when, {h: r[:2] for h, r in table.items()},
                   {h: r[:2] for h, r in after.items()})
    if whole and (not pruned or run > pruned["run"]):
        pruned = {"run": run, "hosts": list(inventory)}
    return after, orders, rows, newer, dropped, gone, pruned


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


def begun(after, rows):
    """The rows of a history begun afresh: first a row for each host of the
    table that the run leaves as it was, dated by its collection, then the
    run's own, so that replayed it gives the table."""
    touched = {row[1] for row in rows}
    return [[row[2], host, row[0], row[1], "", ""]
            for host, row in after.items() if host not in touched] + rows


def apply(table, orders, rows, pending=None):
    """Applies the history's rows to table, in place: a host's row becomes
    the state its last row gives, dated by that row. With pending, the
    record of the stopped write that appended the rows, each of its hosts
    ({"run": number, "hosts": [...]}) that has a row takes its run's
    number: the rows of a history it began restate the other hosts' rows
    too, which stay the runs' that wrote them. Applying the same rows
    twice changes nothing."""
    ours = set(pending["hosts"]) if pending else set()
    for when, host, status, mac, _, _ in rows:
        if status == "removed":
            table.pop(host, None)
        else:
            table[host] = (status, mac, when)
        if host in ours:
            orders[host] = pending["run"]


def unapplied(history, table):
    """For a directory an earlier version wrote, which kept no order: the
    history's last rows, of one time, when the table does not yet hold
    them (the writer stopped between the two renames), else []."""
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
