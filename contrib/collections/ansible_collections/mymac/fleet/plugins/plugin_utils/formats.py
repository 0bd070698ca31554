"""The formats of the collection directory's files: inventory.csv,
history.csv and shared.csv, which users and their tools read, and
order.json, the writer's own record of the runs' order. Parsing is
strict: a row that this writer would not have written is Bad, naming
its line."""

import csv
import io
import json
import re

HEADER = ["host", "status", "mac", "collected"]
STATUSES = ("ok", "failed", "invalid", "unsupported", "unreachable")
HISTORY_HEADER = ["time", "host", "status", "mac", "previous_status",
                  "previous_mac"]
SHARED_HEADER = ["mac", "hosts"]
TABLE = "inventory.csv"
HISTORY = "history.csv"
SHARED = "shared.csv"
ORDER = "order.json"
FILE = "myMAC"
MAC = re.compile(r"(?:[0-9a-f]{12})*\Z")
TIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\Z")


class Bad(Exception):
    """A row of a file that this writer did not write."""

    def __init__(self, number, why):
        super().__init__("line %d: %s" % (number, why))


def usable_name(host):
    """Whether host can name its directory beside the collection's files."""
    return (isinstance(host, str) and host not in ("", ".", "..")
            and host not in (TABLE, HISTORY, SHARED, ORDER)
            and "/" not in host and "\0" not in host)


def field(text):
    """A CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or
    LF, with each quote doubled."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def line(fields):
    return ",".join(field(f) for f in fields) + "\n"


def decoded(data):
    """data as text, or Bad naming the line of its first byte that is not
    UTF-8: a file this writer wrote is UTF-8 throughout."""
    try:
        return data.decode("utf-8", errors="strict")
    except UnicodeDecodeError as err:
        raise Bad(data.count(b"\n", 0, err.start) + 1, "not UTF-8")


def rows_of(data, header, first=1):
    """The rows of CSV data with their line numbers, counted from first:
    after the header when header is given, or None when the first line is
    another header. Raises Bad for text that is not CSV, a row of another
    length or a last line cut short."""
    text = decoded(data) if data else ""
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    rows = []
    try:
        if header is not None and next(reader, None) != header:
            return None
        number = reader.line_num + first
        for row in reader:
            if len(row) != len(header or HISTORY_HEADER):
                raise Bad(number, "%d fields, not %d"
                          % (len(row), len(header or HISTORY_HEADER)))
            rows.append((number, row))
            number = reader.line_num + first
    except csv.Error as err:
        raise Bad(reader.line_num + first - 1, "not CSV: %s" % err)
    if text and not text.endswith("\n"):
        raise Bad(reader.line_num + first - 1, "the last line is cut short")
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


def history_rows(data, first=2):
    """The history's rows (time, host, status, mac, previous_status,
    previous_mac) in data, whole lines without the header, the first of
    them line first of the file."""
    return checked(rows_of(data, None, first))


def parse_history(data):
    """The history's rows, or None for a history of another header."""
    rows = rows_of(data, HISTORY_HEADER)
    return None if rows is None else checked(rows)


def checked(rows):
    for number, (when, host, status, mac, was, was_mac) in rows:
        if (not TIME.match(when) or not usable_name(host)
                or status not in STATUSES + ("removed",)
                or was not in STATUSES + ("",)
                or not MAC.match(mac) or not MAC.match(was_mac)
                or (status != "ok" and mac) or (was != "ok" and was_mac)):
            raise Bad(number, "not a row of this history")
    return [row for _, row in rows]


def parse_order(data):
    """The writer's record of the runs' order (order.py), or Bad."""
    try:
        got = json.loads(decoded(data))
    except ValueError as err:
        raise Bad(getattr(err, "lineno", 1), "not JSON: %s" % err)
    counts = (("next", 1), ("size", 0), ("lines", 0), ("inode", 0))
    pending = got.get("pending") if isinstance(got, dict) else None
    if (not isinstance(got, dict) or got.get("format") != 1
            or any(type(got.get(k)) is not int or got[k] < low for k, low in counts)
            or not (got.get("newest") == "" or TIME.match(str(got.get("newest"))))
            or not isinstance(got.get("hosts"), dict)
            or any(not usable_name(h) or type(n) is not int or not 0 <= n < got["next"]
                   for h, n in got["hosts"].items())
            or pending is not None and (
                not isinstance(pending, dict) or type(pending.get("run")) is not int
                or not 0 < pending["run"] < got["next"]
                or not TIME.match(str(pending.get("time")))
                or type(pending.get("rows")) is not int or pending["rows"] < 0
                or not isinstance(pending.get("hosts"), list)
                or not all(usable_name(h) for h in pending["hosts"]))):
        raise Bad(1, "not the runs' order of this writer")
    return got
