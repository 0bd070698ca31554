#!/usr/bin/env python3
"""Makes the artifact that ansible-galaxy built of a collection reproducible.

collection.py RAW OUT (--epoch SECONDS | --source DIR)

RAW is what `ansible-galaxy collection build` wrote; OUT gets the same
collection, which `ansible-galaxy collection install` takes as it took
RAW. ansible-core 2.14 lists FILES.json's entries in the order the
directories list them, stamps MANIFEST.json and FILES.json with the time
of the build and the other members with their files' times (fractions of
a second in pax headers), and gzip's header with the time too. Here
FILES.json's entries are sorted by name ('.' first) and MANIFEST.json
carries the new FILES.json's SHA-256; the members come as MANIFEST.json,
FILES.json, then the entries in that order, owned by root/root (0/0),
0755 for directories and executables, 0644 for the rest, each dated by
the epoch; gzip compresses at level 9 with no file name and no time.
The JSON files are written as ansible-core writes them.

The epoch is --epoch, or with --source: SOURCE_DATE_EPOCH, else the
time of DIR's last git commit, else the newest time of RAW's files.
"""

import argparse
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

from archives import gzipped, member

FIRST = ("MANIFEST.json", "FILES.json")


def fail(text):
    sys.exit("collection.py: " + text)


def source_epoch(source, members):
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout.strip()
        if out.isdigit():
            return int(out)
    except (OSError, subprocess.CalledProcessError):
        pass
    # A source tree without git, such as an unpacked source archive.
    return max((int(m.mtime) for n, m in members.items() if n not in FIRST), default=0)


def dumps(value):
    # ansible.galaxy.collection._build_collection_tar's serialisation.
    return json.dumps(value, indent=True).encode("utf-8")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw")
    parser.add_argument("out")
    when = parser.add_mutually_exclusive_group(required=True)
    when.add_argument("--epoch", type=int)
    when.add_argument("--source")
    args = parser.parse_args()

    with tarfile.open(args.raw, "r:gz") as raw:
        members = {m.name.rstrip("/"): m for m in raw.getmembers()}
        epoch = args.epoch if args.epoch is not None else source_epoch(args.source, members)
        for name in FIRST:
            if name not in members or not members[name].isfile():
                fail("%s holds no %s: not a collection artifact" % (args.raw, name))
        manifest = json.loads(raw.extractfile(members["MANIFEST.json"]).read())
        files = json.loads(raw.extractfile(members["FILES.json"]).read())
        entries = sorted(files["files"], key=lambda e: (e["name"] != ".", e["name"]))
        files["files"] = entries

        listed = {e["name"] for e in entries if e["name"] != "."}
        present = set(members) - set(FIRST)
        if listed != present:
            fail("FILES.json and the members of %s differ: %s"
                 % (args.raw, sorted(listed ^ present)))
        if manifest["file_manifest_file"]["chksum_sha256"] != hashlib.sha256(
                raw.extractfile(members["FILES.json"]).read()).hexdigest():
            fail("MANIFEST.json of %s does not match its FILES.json" % args.raw)

        files_json = dumps(files)
        manifest["file_manifest_file"]["chksum_sha256"] = hashlib.sha256(files_json).hexdigest()
        manifest_json = dumps(manifest)

        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT,
                          encoding="utf-8") as tar:
            for name, data in zip(FIRST, (manifest_json, files_json)):
                tar.addfile(member(name, epoch, size=len(data)), io.BytesIO(data))
            for entry in entries:
                name = entry["name"]
                if name == ".":
                    continue
                old = members[name]
                if old.issym():
                    tar.addfile(member(name, epoch, tarfile.SYMTYPE, linkname=old.linkname))
                elif old.isdir():
                    if entry["ftype"] != "dir":
                        fail("%s is a directory in %s but a file in FILES.json" % (name, args.raw))
                    tar.addfile(member(name, epoch, tarfile.DIRTYPE))
                elif old.isfile():
                    data = raw.extractfile(old).read()
                    if entry["ftype"] != "file" or entry.get("chksum_sha256") != \
                            hashlib.sha256(data).hexdigest():
                        fail("%s in %s does not match its FILES.json entry" % (name, args.raw))
                    tar.addfile(member(name, epoch, size=len(data),
                                       executable=bool(old.mode & 0o100)),
                                io.BytesIO(data))
                else:
                    fail("%s in %s is neither a file, a directory nor a link" % (name, args.raw))

    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(gzipped(out.getvalue()))
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
