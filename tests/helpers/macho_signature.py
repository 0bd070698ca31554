#!/usr/bin/env python3
"""Usage: macho_signature.py FILE CPU

Checks the ad hoc code signature of the CPU slice (arm64 or x86_64) of the
Mach-O file FILE, universal or not: that it has one, that its code
directory is ad hoc, and that every page hash in it is the SHA-256 of the
slice's bytes. Prints the code directory's facts; exits 1 when the slice
has no signature or a hash differs, 2 on a file it cannot read.
"""
import hashlib
import struct
import sys

CPU_TYPES = {"x86_64": 0x01000007, "arm64": 0x0100000C}
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2


def slice_of(data, cpu):
    """The bytes of the slice for cpu."""
    magic = struct.unpack_from(">I", data, 0)[0]
    if magic == 0xCAFEBABE:
        count = struct.unpack_from(">I", data, 4)[0]
        for i in range(count):
            cputype, _, offset, size, _ = struct.unpack_from(
                ">iiIII", data, 8 + 20 * i)
            if cputype == CPU_TYPES[cpu]:
                return data[offset:offset + size]
        raise ValueError(f"no {cpu} slice")
    if struct.unpack_from("<I", data, 0)[0] != 0xFEEDFACF:
        raise ValueError("not a 64-bit Mach-O file")
    if struct.unpack_from("<i", data, 4)[0] != CPU_TYPES[cpu]:
        raise ValueError(f"not a {cpu} file")
    return data


def signature_of(macho):
    """The (offset, size) of the slice's code signature, or None."""
    ncmds = struct.unpack_from("<I", macho, 16)[0]
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", macho, at)
        if cmd == LC_CODE_SIGNATURE:
            return struct.unpack_from("<II", macho, at + 8)
        at += size
    return None


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CPU_TYPES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as f:
            macho = slice_of(f.read(), sys.argv[2])
    except (OSError, ValueError, struct.error) as e:
        print(f"{sys.argv[1]}: {e}", file=sys.stderr)
        return 2

    found = signature_of(macho)
    if found is None:
        print(f"{sys.argv[2]}: no code signature")
        return 1
    off, size = found
    blob = macho[off:off + size]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        print(f"{sys.argv[2]}: not an embedded signature")
        return 1
    cd = None
    for i in range(count):
        kind, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        if kind == CSSLOT_CODEDIRECTORY:
            cd = at
    if cd is None:
        print(f"{sys.argv[2]}: no code directory")
        return 1
    (magic, _, version, flags, hash_at, ident_at, _, slots, limit,
     hash_size, hash_type, _, page_log2) = struct.unpack_from(
         ">IIIIIIIIIBBBB", blob, cd)
    ident = blob[cd + ident_at:].split(b"\0", 1)[0].decode()
    print(f"code directory version {version:#x}, flags {flags:#x}, "
          f"identifier {ident}, {slots} pages of {1 << page_log2} bytes "
          f"up to {limit}, hash type {hash_type}")
    if magic != CSMAGIC_CODEDIRECTORY or not flags & CS_ADHOC:
        print(f"{sys.argv[2]}: not an ad hoc code directory")
        return 1
    if hash_type != CS_HASHTYPE_SHA256 or limit != off:
        print(f"{sys.argv[2]}: not SHA-256 hashes up to the signature")
        return 1
    page = 1 << page_log2
    if slots != (limit + page - 1) // page:
        print(f"{sys.argv[2]}: {slots} pages do not cover {limit} bytes")
        return 1
    bad = 0
    for i in range(slots):
        want = blob[cd + hash_at + i * hash_size:][:hash_size]
        got = hashlib.sha256(macho[i * page:min((i + 1) * page, limit)])
        if got.digest() != want:
            bad += 1
    if bad:
        print(f"{sys.argv[2]}: {bad} of {slots} page hashes differ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
