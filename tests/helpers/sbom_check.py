#!/usr/bin/env python3
"""sbom_check.py SBOM DIST: checks the release's SPDX 2.3 document.

Checks the fields SPDX 2.3 requires of a document and of each package,
that every identifier, licence reference and relationship resolves, that
every file of DIST but SHA256SUMS and the document itself is described
with its SHA-256, and that each binary's checksum is that of the program
in the release's archives. The Ansible collection, the one artifact of
purpose LIBRARY, holds no program: it must be made from the source and
carry the name, version and licence of its MANIFEST.json. Prints, for the caller to compare with other
tools, one line per artifact, "ARTIFACT BINARY-SHA256", and one per
linked library, "linked TARGET NAME VERSION LICENCE". Exits 1 with the
faults found.
"""

import hashlib
import json
import os
import re
import sys
import tarfile
import zipfile

faults = []


def fault(text):
    faults.append(text)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM",
            "DEVICE", "FIRMWARE", "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}
RELATIONSHIPS = {"DESCRIBES", "DESCRIBED_BY", "CONTAINS", "CONTAINED_BY", "DEPENDS_ON",
                 "DEPENDENCY_OF", "GENERATED_FROM", "GENERATES", "STATIC_LINK",
                 "DYNAMIC_LINK", "PACKAGE_OF", "OTHER"}
ALGORITHMS = {"SHA1": 40, "SHA224": 56, "SHA256": 64, "SHA384": 96, "SHA512": 128,
              "MD5": 32}
ID = re.compile(r"^SPDXRef-[A-Za-z0-9.-]+$")
LICENSE_TOKEN = re.compile(r"\s*(\(|\)|AND\b|OR\b|WITH\b|[A-Za-z0-9.+-]+)")


def check_expression(where, text, refs):
    """An SPDX licence expression: identifiers joined by AND, OR and WITH."""
    if text in ("NOASSERTION", "NONE"):
        return
    tokens, at = [], 0
    while at < len(text):
        match = LICENSE_TOKEN.match(text, at)
        if not match:
            fault("%s: licence expression %r does not parse" % (where, text))
            return
        tokens.append(match.group(1))
        at = match.end()
        while at < len(text) and text[at] == " ":
            at += 1
    expect_term, depth, after_with = True, 0, False
    for token in tokens:
        if token == "(":
            depth += 1
        elif token == ")":
            depth -= 1
        elif token in ("AND", "OR", "WITH"):
            if expect_term:
                fault("%s: %r misplaced in %r" % (where, token, text))
            expect_term, after_with = True, token == "WITH"
        else:
            if not expect_term:
                fault("%s: two identifiers in a row in %r" % (where, text))
            if token.startswith("LicenseRef-") and token not in refs:
                fault("%s: %s is not declared in hasExtractedLicensingInfos" % (where, token))
            if after_with and not token.endswith("exception") and "exception" not in token.lower():
                fault("%s: %r after WITH is no exception" % (where, token))
            expect_term, after_with = False, False
    if expect_term or depth != 0:
        fault("%s: licence expression %r is incomplete" % (where, text))


def program_in(path):
    if path.endswith(".tar.gz"):
        with tarfile.open(path, "r:gz") as tar:
            for member in tar.getmembers():
                if member.isfile() and member.name.rsplit("/", 1)[-1] == "mymac":
                    return tar.extractfile(member).read()
    elif path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            for name in archive.namelist():
                if name.rsplit("/", 1)[-1] == "mymac.exe":
                    return archive.read(name)
    return None


def check_collection(path, packages, spdxid, related, binaries):
    package, name = packages[spdxid], os.path.basename(path)
    try:
        with tarfile.open(path, "r:gz") as tar:
            info = json.load(tar.extractfile("MANIFEST.json"))["collection_info"]
    except (OSError, KeyError, ValueError, tarfile.TarError) as e:
        fault("%s: no collection's MANIFEST.json: %s" % (name, e))
        return
    expected = ("%s.%s" % (info["namespace"], info["name"]), info["version"],
                " AND ".join(info["license"]))
    described = (package.get("name"), package.get("versionInfo"), package.get("licenseDeclared"))
    if described != expected:
        fault("%s: described as %r, its MANIFEST.json says %r" % (name, described, expected))
    if binaries or program_in(path) is not None:
        fault("%s: a collection with a program in it" % name)
    sources = [s for s in related.get((spdxid, "GENERATED_FROM"), [])
               if packages.get(s, {}).get("primaryPackagePurpose") == "SOURCE"]
    if not sources:
        fault("%s: not GENERATED_FROM the source" % name)


def main():
    sbom_path, dist = sys.argv[1], sys.argv[2]
    with open(sbom_path, encoding="utf-8") as f:
        doc = json.load(f)

    for field, value in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"),
                         ("SPDXID", "SPDXRef-DOCUMENT")):
        if doc.get(field) != value:
            fault("document: %s is %r, not %r" % (field, doc.get(field), value))
    if not doc.get("name"):
        fault("document: no name")
    namespace = doc.get("documentNamespace", "")
    if not re.match(r"^[a-z][a-z0-9+.-]*://[^#\s]+$", namespace):
        fault("document: documentNamespace %r is no absolute URI without '#'" % namespace)
    info = doc.get("creationInfo", {})
    if not re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", info.get("created", "")):
        fault("document: creationInfo.created %r is not YYYY-MM-DDThh:mm:ssZ"
              % info.get("created"))
    creators = info.get("creators", [])
    if not creators or not all(re.match(r"^(Person|Organization|Tool): \S", c)
                               for c in creators):
        fault("document: creationInfo.creators %r" % creators)

    refs = {}
    for ref in doc.get("hasExtractedLicensingInfos", []):
        if not re.match(r"^LicenseRef-[A-Za-z0-9.-]+$", ref.get("licenseId", "")) \
                or not ref.get("extractedText"):
            fault("extracted licence %r lacks licenseId or extractedText" % ref)
        refs[ref.get("licenseId")] = ref

    packages = {}
    for package in doc.get("packages", []):
        spdxid = package.get("SPDXID", "")
        where = "package %s" % spdxid
        if not ID.match(spdxid) or spdxid in packages or spdxid == "SPDXRef-DOCUMENT":
            fault("%s: SPDXID missing, malformed or not unique" % where)
        packages[spdxid] = package
        for field in ("name", "downloadLocation"):
            if not package.get(field):
                fault("%s: no %s" % (where, field))
        location = package.get("downloadLocation", "")
        if location not in ("NONE", "NOASSERTION") and not re.match(r"^[a-z+]+://\S+$", location):
            fault("%s: downloadLocation %r" % (where, location))
        if package.get("filesAnalyzed", True) and "packageVerificationCode" not in package:
            fault("%s: filesAnalyzed without packageVerificationCode" % where)
        for checksum in package.get("checksums", []):
            length = ALGORITHMS.get(checksum.get("algorithm"))
            if not length or not re.match("^[0-9a-f]{%d}$" % length,
                                          checksum.get("checksumValue", "")):
                fault("%s: checksum %r" % (where, checksum))
        for field in ("licenseConcluded", "licenseDeclared"):
            if field in package:
                check_expression("%s %s" % (where, field), package[field], refs)
        supplier = package.get("supplier", "NOASSERTION")
        if supplier != "NOASSERTION" and not re.match(r"^(Person|Organization): \S", supplier):
            fault("%s: supplier %r" % (where, supplier))
        if "primaryPackagePurpose" in package and package["primaryPackagePurpose"] not in PURPOSES:
            fault("%s: primaryPackagePurpose %r" % (where, package["primaryPackagePurpose"]))
        for ref in package.get("externalRefs", []):
            if ref.get("referenceCategory") not in ("SECURITY", "PACKAGE-MANAGER",
                                                    "PERSISTENT-ID", "OTHER") \
                    or not ref.get("referenceType") or not ref.get("referenceLocator"):
                fault("%s: externalRef %r" % (where, ref))

    related = {}
    for relationship in doc.get("relationships", []):
        a, kind, b = (relationship.get("spdxElementId"), relationship.get("relationshipType"),
                      relationship.get("relatedSpdxElement"))
        for element in (a, b):
            if element != "SPDXRef-DOCUMENT" and element not in packages:
                fault("relationship %r names an unknown element %r" % (relationship, element))
        if kind not in RELATIONSHIPS:
            fault("relationship %r: unknown type" % relationship)
        related.setdefault((a, kind), []).append(b)
    described = set(doc.get("documentDescribes", [])) | set(related.get(("SPDXRef-DOCUMENT", "DESCRIBES"), []))
    if not described:
        fault("document: describes nothing")

    # Every file of the release, described with its own SHA-256.
    sbom_name = os.path.basename(sbom_path)
    files = sorted(n for n in os.listdir(dist) if n not in ("SHA256SUMS", sbom_name))
    by_file = {packages[d].get("packageFileName"): d for d in described if d in packages}
    if sorted(by_file) != files:
        fault("described files %s differ from the release's %s" % (sorted(by_file), files))
    for name in files:
        spdxid = by_file.get(name)
        if not spdxid:
            continue
        with open(os.path.join(dist, name), "rb") as f:
            digest = sha256(f.read())
        sums = [c["checksumValue"] for c in packages[spdxid].get("checksums", [])
                if c.get("algorithm") == "SHA256"]
        if sums != [digest]:
            fault("%s: SHA256 %s in the SBOM, %s in the file" % (name, sums, digest))
        binaries = related.get((spdxid, "CONTAINS"), [])
        purpose = packages[spdxid].get("primaryPackagePurpose")
        if purpose == "SOURCE":
            continue
        if purpose == "LIBRARY":
            check_collection(os.path.join(dist, name), packages, spdxid, related, binaries)
            continue
        if len(binaries) != 1:
            fault("%s: contains %d binaries, not one" % (name, len(binaries)))
            continue
        binary = packages[binaries[0]]
        digest = [c["checksumValue"] for c in binary.get("checksums", [])
                  if c.get("algorithm") == "SHA256"]
        program = program_in(os.path.join(dist, name))
        if program is not None and digest != [sha256(program)]:
            fault("%s: its program's SHA256 is %s, the SBOM says %s"
                  % (name, sha256(program), digest))
        print("%s %s" % (name, digest[0] if digest else "none"))

    for spdxid, binary in sorted(packages.items()):
        if binary.get("primaryPackagePurpose") != "APPLICATION":
            continue
        if not related.get((spdxid, "GENERATED_FROM")):
            fault("%s: not GENERATED_FROM the source" % spdxid)
        linked = related.get((spdxid, "STATIC_LINK"), [])
        if not linked:
            fault("%s: no STATIC_LINK to what it links" % spdxid)
        for component_id in linked:
            component = packages[component_id]
            if not component.get("versionInfo") or not component.get("licenseDeclared"):
                fault("%s: no version or licence" % component_id)
            print("linked %s %s %s %s" % (spdxid, component.get("name"),
                                         component.get("versionInfo"),
                                         component.get("licenseDeclared")))

    if faults:
        sys.stderr.write("".join("sbom_check: %s\n" % f for f in faults))
        sys.exit(1)


if __name__ == "__main__":
    main()
