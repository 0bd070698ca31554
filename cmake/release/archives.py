#!/usr/bin/env python3
"""Makes the release's archives the same wherever they are built.

archives.py --epoch SECONDS FILE...

Rewrites each FILE in place: a .tar.gz, a .deb or a .zip. CPack adds an
archive's members in the order the build's directories list them, which
differs between two file systems, records the building user as their
owner, and counts a .deb's Installed-Size from the sizes its staging
directories take on disk. Here every archive lists its members sorted
by name, each directory before what it holds, owned by root/root (0/0),
dated by the epoch, with mode 0755 for directories and executables,
0777 for symbolic links and 0644 for the rest. A .deb keeps its members,
names and compressions; its control file's Installed-Size is counted
as dpkg-gencontrol counts it, over the package's tree: the size of each
file and symbolic link in KiB, rounded up, and 1 for each directory,
the top one included; md5sums lists its files sorted. Compression is
Python's own, gzip at level 9 with no name and no time, xz at preset 6
with CRC64, deflate at level 9, none of which reads options from the
environment as gzip(1) does $GZIP and xz(1) $XZ_OPT.
"""

import argparse
import gzip
import io
import lzma
import os
import struct
import sys
import tarfile
import time
import zipfile


def fail(text):
    sys.exit("archives.py: " + text)


def member(name, epoch, kind=tarfile.REGTYPE, size=0, executable=False, linkname=""):
    """A tar member's header, owned by root and dated by the epoch."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = size
    info.linkname = linkname
    if kind == tarfile.SYMTYPE:
        info.mode = 0o777
    else:
        info.mode = 0o755 if kind == tarfile.DIRTYPE or executable else 0o644
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    info.mtime = epoch
    return info


def gzipped(data):
    out = io.BytesIO()
    # An empty file name writes none.
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9,
                       mtime=0) as gz:
        gz.write(data)
    return out.getvalue()


def order(name):
    # By each component in turn, so that a directory comes before what it
    # holds, and "a/b" after "a" but before "a-b" (as tar --sort=name).
    return name.rstrip("/").split("/")


def tar_entries(data, where):
    """(name, kind, bytes or link target, executable) for each member."""
    entries = []
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tar:
        for m in tar.getmembers():
            if m.isdir():
                entries.append((m.name, tarfile.DIRTYPE, b"", False))
            elif m.issym():
                entries.append((m.name, tarfile.SYMTYPE, m.linkname, False))
            elif m.isfile():
                entries.append((m.name, tarfile.REGTYPE, tar.extractfile(m).read(),
                                bool(m.mode & 0o111)))
            else:
                fail("%s: %s is neither a file, a directory nor a symbolic link"
                     % (where, m.name))
    names = [e[0].rstrip("/") for e in entries]
    if len(set(names)) != len(names):
        fail("%s holds a name twice" % where)
    return sorted(entries, key=lambda e: order(e[0]))


def tar_bytes(entries, epoch, form):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=form, encoding="utf-8") as tar:
        for name, kind, content, executable in entries:
            if kind == tarfile.SYMTYPE:
                tar.addfile(member(name, epoch, kind, linkname=content))
            elif kind == tarfile.DIRTYPE:
                tar.addfile(member(name, epoch, kind))
            else:
                tar.addfile(member(name, epoch, size=len(content), executable=executable),
                            io.BytesIO(content))
    return out.getvalue()


def installed_size(entries):
    """dpkg-gencontrol's count, in KiB, of a tree that holds entries."""
    total = 1
    for name, kind, content, _ in entries:
        if name.rstrip("/") in (".", ""):
            continue
        if kind == tarfile.DIRTYPE:
            total += 1
        else:
            size = len(content.encode("utf-8") if kind == tarfile.SYMTYPE else content)
            total += -(-size // 1024)
    return total


def control_entries(entries, size, where):
    done = []
    for name, kind, content, executable in entries:
        base = name[2:] if name.startswith("./") else name
        if base == "control":
            lines = content.decode("utf-8").split("\n")
            at = [i for i, line in enumerate(lines) if line.startswith("Installed-Size:")]
            if len(at) != 1:
                fail("%s: its control file has %d Installed-Size fields" % (where, len(at)))
            lines[at[0]] = "Installed-Size: %d" % size
            content = "\n".join(lines).encode("utf-8")
        elif base == "md5sums":
            lines = content.decode("utf-8").splitlines()
            content = "".join(line + "\n" for line in sorted(
                lines, key=lambda line: order(line.split("  ", 1)[-1]))).encode("utf-8")
        done.append((name, kind, content, executable))
    return done


def decompress(name, data, where):
    if name.endswith(".gz"):
        return gzip.decompress(data)
    if name.endswith(".xz"):
        return lzma.decompress(data, format=lzma.FORMAT_XZ)
    if name.endswith(".tar"):
        return data
    fail("%s: %s is compressed in a way this script does not know" % (where, name))


def compress(name, data):
    if name.endswith(".gz"):
        return gzipped(data)
    if name.endswith(".xz"):
        return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64,
                             preset=6)
    return data


def ar_members(data, where):
    if not data.startswith(b"!<arch>\n"):
        fail("%s is not an ar archive" % where)
    at, members = 8, []
    while at < len(data):
        header = data[at:at + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            fail("%s: a damaged ar header at offset %d" % (where, at))
        name = header[:16].decode("ascii").rstrip(" ")
        size = int(header[48:58].decode("ascii"))
        members.append((name, data[at + 60:at + 60 + size]))
        at += 60 + size + (size & 1)
    return members


def ar_bytes(members, epoch):
    out = [b"!<arch>\n"]
    for name, content in members:
        out.append(("%-16s%-12d%-6d%-6d%-8s%-10d`\n"
                    % (name, epoch, 0, 0, "100644", len(content))).encode("ascii"))
        out.append(content)
        if len(content) & 1:
            out.append(b"\n")
    return b"".join(out)


def deb(data, epoch, where):
    members = ar_members(data, where)
    names = [name.rstrip("/") for name, _ in members]
    if not names or names[0] != "debian-binary":
        fail("%s does not begin with debian-binary" % where)
    data_at = [i for i, n in enumerate(names) if n.startswith("data.tar")]
    control_at = [i for i, n in enumerate(names) if n.startswith("control.tar")]
    if len(data_at) != 1 or len(control_at) != 1:
        fail("%s has no one control.tar and one data.tar" % where)

    def entries(i):
        return tar_entries(decompress(names[i], members[i][1], where), where)

    def packed(i, entries):
        return members[i][0], compress(names[i], tar_bytes(entries, epoch, tarfile.GNU_FORMAT))

    done = list(members)
    tree = entries(data_at[0])
    done[data_at[0]] = packed(data_at[0], tree)
    done[control_at[0]] = packed(control_at[0], control_entries(
        entries(control_at[0]), installed_size(tree), where))
    return ar_bytes(done, epoch)


def tar_gz(data, epoch, where):
    return gzipped(tar_bytes(tar_entries(gzip.decompress(data), where), epoch,
                             tarfile.PAX_FORMAT))


def zip_(data, epoch, where):
    out = io.BytesIO()
    # The DOS time is the epoch's in UTC; the extended timestamp says
    # which instant that is, wherever the archive is unpacked.
    when = time.gmtime(max(epoch, 315532800))[:6]
    stamp = struct.pack("<HHBl", 0x5455, 5, 1, epoch)
    with zipfile.ZipFile(io.BytesIO(data)) as old, \
            zipfile.ZipFile(out, "w") as new:
        infos = old.infolist()
        if len({i.filename.rstrip("/") for i in infos}) != len(infos):
            fail("%s holds a name twice" % where)
        for info in sorted(infos, key=lambda i: order(i.filename)):
            mode = info.external_attr >> 16
            if info.is_dir():
                attrs, kind, content = (0o40755 << 16) | 0x10, zipfile.ZIP_STORED, b""
            elif mode == 0 or (mode & 0o170000) == 0o100000:
                attrs = (0o100755 if mode & 0o111 else 0o100644) << 16
                kind, content = zipfile.ZIP_DEFLATED, old.read(info)
            else:
                fail("%s: %s is neither a file nor a directory" % (where, info.filename))
            fresh = zipfile.ZipInfo(info.filename, date_time=when)
            fresh.create_system = 3
            fresh.external_attr = attrs
            fresh.extra = stamp
            new.writestr(fresh, content, compress_type=kind, compresslevel=9)
    return out.getvalue()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    for path in args.files:
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".deb"):
            made = deb(data, args.epoch, path)
        elif path.endswith(".tar.gz"):
            made = tar_gz(data, args.epoch, path)
        elif path.endswith(".zip"):
            made = zip_(data, args.epoch, path)
        else:
            fail("%s is neither a .tar.gz, a .deb nor a .zip" % path)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(made)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
