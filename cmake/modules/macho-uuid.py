#!/usr/bin/env python3
"""Usage: macho-uuid.py FILE

Stamps the 64-bit Mach-O file FILE, as linked, with a UUID made from its
content, as Apple's ld64 does: the MD5 of the file up to its code
signature (all of it when it has none) with the UUID's own bytes zeroed,
with the bits of an RFC 4122 version 3 UUID. When the file carries an ad
hoc code signature, the page hashes of its code directories are then
made again, since the page that holds the UUID changed. Running it
twice changes nothing the second time.

Zig 0.11's linker hashes its output in as many pieces as its thread pool
has threads, which follows the CPUs that the linking process may use, so
that its UUID, and the arm64 slice's signature with it, would depend on
the machine that linked it.
"""
import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_UUID = 0x1B
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSMAGIC_BLOBWRAPPER = 0xFADE0B01
CSSLOT_CODEDIRECTORY = 0
CSSLOT_ALTERNATE_CODEDIRECTORIES = range(0x1000, 0x1005)
CSSLOT_SIGNATURESLOT = 0x10000
CS_ADHOC = 0x2
# The code directory's hash types, by their number, with their size.
HASHES = {
    1: (lambda b: hashlib.sha1(b).digest(), 20),
    2: (lambda b: hashlib.sha256(b).digest(), 32),
    3: (lambda b: hashlib.sha256(b).digest()[:20], 20),
    4: (lambda b: hashlib.sha384(b).digest(), 48),
}


class Refused(Exception):
    pass


def load_commands(macho):
    """The (command, offset) of each load command of macho."""
    if len(macho) < 32 or struct.unpack_from("<I", macho, 0)[0] != MH_MAGIC_64:
        raise Refused("not a little-endian 64-bit Mach-O file")
    ncmds, sizeofcmds = struct.unpack_from("<II", macho, 16)
    at, end = 32, 32 + sizeofcmds
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", macho, at)
        if size < 8 or at + size > end:
            raise Refused("a load command runs past the others")
        yield cmd, at
        at += size


def code_directories(macho, sig_at, sig_size):
    """The offset in macho of each code directory of the signature."""
    blob = macho[sig_at:sig_at + sig_size]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise Refused("the code signature is not an embedded one")
    found = []
    adhoc = True
    for i in range(count):
        kind, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        magic, size = struct.unpack_from(">II", blob, at)
        if kind == CSSLOT_CODEDIRECTORY or kind in CSSLOT_ALTERNATE_CODEDIRECTORIES:
            if magic != CSMAGIC_CODEDIRECTORY:
                raise Refused(f"slot {kind:#x} holds no code directory")
            flags = struct.unpack_from(">I", blob, at + 12)[0]
            adhoc = adhoc and bool(flags & CS_ADHOC)
            found.append(sig_at + at)
        elif kind == CSSLOT_SIGNATURESLOT and magic == CSMAGIC_BLOBWRAPPER and size > 8:
            adhoc = False
    # A signature by a key would need the key to be made again.
    if not adhoc:
        raise Refused("the code signature is not ad hoc")
    if not found:
        raise Refused("the code signature has no code directory")
    return found


def rehash(macho, cd, sig_at):
    """Makes the page hashes of the code directory at cd again."""
    (hash_at, _, _, slots, limit, hash_size, hash_type, _,
     page_log2) = struct.unpack_from(">IIIIIBBBB", macho, cd + 16)
    if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
        raise Refused(f"a code directory has hashes of an unknown type {hash_type}")
    if limit > sig_at:
        raise Refused("a code directory hashes the signature itself")
    digest = HASHES[hash_type][0]
    page = 1 << page_log2 if page_log2 else max(limit, 1)
    if slots != (limit + page - 1) // page:
        raise Refused("a code directory's pages do not cover its code")
    for i in range(slots):
        at = cd + hash_at + i * hash_size
        macho[at:at + hash_size] = digest(
            bytes(macho[i * page:min((i + 1) * page, limit)]))


def stamp(macho):
    """Sets macho's UUID from its content, and its signature after it."""
    uuid_at = signature = None
    for cmd, at in load_commands(macho):
        if cmd == LC_UUID:
            uuid_at = at + 8
        elif cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", macho, at + 8)
    if uuid_at is None:
        raise Refused("no LC_UUID")
    end = signature[0] if signature else len(macho)
    macho[uuid_at:uuid_at + 16] = bytes(16)
    uuid = bytearray(hashlib.md5(bytes(macho[:end])).digest())
    uuid[6] = (uuid[6] & 0x0F) | 0x30
    uuid[8] = (uuid[8] & 0x3F) | 0x80
    macho[uuid_at:uuid_at + 16] = uuid
    if signature:
        for cd in code_directories(macho, *signature):
            rehash(macho, cd, signature[0])


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = sys.argv[1]
    try:
        with open(path, "rb") as f:
            macho = bytearray(f.read())
        before = bytes(macho)
        stamp(macho)
        if macho != before:
            # Written in place, so that the file keeps its mode.
            with open(path, "r+b") as f:
                f.write(macho)
    except (OSError, Refused, struct.error) as e:
        print(f"macho-uuid.py: {path}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
