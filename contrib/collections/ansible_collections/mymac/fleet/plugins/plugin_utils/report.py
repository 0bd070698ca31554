"""What a host reported, as the table takes it: "collected" with the hex
of the host's myMAC, which counts only when it is one line of 12-digit
lower-case hex groups (possibly none) and LF or CR LF, and the host is
then "ok", otherwise "invalid"; or "failed", "unsupported" or
"unreachable"."""

import re

from ansible_collections.mymac.fleet.plugins.plugin_utils.files import Failure
from ansible_collections.mymac.fleet.plugins.plugin_utils.formats import (
    STATUSES, usable_name)

LINE = re.compile(rb"((?:[0-9a-f]{12})*)\r?\n\Z")
HEX_PAIR = re.compile(r"[0-9a-f]{2}\Z")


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
