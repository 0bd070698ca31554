#!/usr/bin/env python3
"""Writes the release's SBOM, one SPDX 2.3 JSON document.

sbom.py OUT --name mymac --version V --commit SHA --epoch SECONDS
        --homepage URL --source FILE [--collection FILE]
        [--build DIR FILE...]...

Each --build is one build tree with the artifacts made from it: its
package/components.json says what its binary links in. The document lists
the source archive, each artifact with its SHA-256, the binary inside each
build's artifacts, and the libraries linked into that binary. The
--collection artifact, an Ansible collection, holds no binary: it is
listed by the name, version and licence its MANIFEST.json gives, as made
from the source. Everything
in it comes from its arguments and the files, so that the same release
gives the same bytes.
"""

import argparse
import hashlib
import json
import re
import sys
import tarfile
import time
import zipfile


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def spdx_id(*parts):
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.-]+", ".", p) for p in parts)


def binaries_in(path):
    """The program's bytes in one artifact, or None where it holds none."""
    if path.endswith(".tar.gz"):
        with tarfile.open(path, "r:gz") as tar:
            for member in tar.getmembers():
                if member.isfile() and member.name.rsplit("/", 1)[-1] == "mymac":
                    return member.name.rsplit("/", 1)[-1], tar.extractfile(member).read()
    elif path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            for name in archive.namelist():
                if name.rsplit("/", 1)[-1] == "mymac.exe":
                    return "mymac.exe", archive.read(name)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--homepage", required=True)
    parser.add_argument("--supplier", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--collection")
    parser.add_argument("--build", nargs="+", action="append", default=[])
    args = parser.parse_args()

    name, version = args.name, args.version
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(args.epoch))
    supplier = "Organization: " + args.supplier
    packages, relationships, described, refs = [], [], [], {}

    def artifact(path, spdxid, purpose, license_declared, title=name, title_version=version):
        with open(path, "rb") as f:
            data = f.read()
        file_name = path.rsplit("/", 1)[-1]
        packages.append({
            "SPDXID": spdxid,
            "name": title,
            "versionInfo": title_version,
            "packageFileName": file_name,
            "supplier": supplier,
            "downloadLocation": "NOASSERTION",
            "homepage": args.homepage,
            "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(data)}],
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": license_declared,
            "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": purpose,
        })
        described.append(spdxid)
        return spdxid

    source_id = artifact(args.source, "SPDXRef-Source", "SOURCE", "ISC")
    packages[-1]["sourceInfo"] = "git commit " + args.commit
    packages[-1]["downloadLocation"] = "NOASSERTION"

    if args.collection:
        with tarfile.open(args.collection, "r:gz") as tar:
            info = json.load(tar.extractfile("MANIFEST.json"))["collection_info"]
        collection_id = artifact(args.collection, "SPDXRef-Collection", "LIBRARY",
                                 " AND ".join(info["license"]) or "NOASSERTION",
                                 "%s.%s" % (info["namespace"], info["name"]), info["version"])
        packages[-1]["comment"] = "The Ansible collection, installed with ansible-galaxy."
        relationships.append({"spdxElementId": collection_id,
                              "relationshipType": "GENERATED_FROM",
                              "relatedSpdxElement": source_id})

    for build in args.build:
        tree, files = build[0], build[1:]
        with open(tree + "/package/components.json", encoding="utf-8") as f:
            linked = json.load(f)
        target = linked["target"]
        for ref in linked["license_refs"]:
            refs[ref["licenseId"]] = ref["extractedText"]

        binary_id = spdx_id("Binary", target)
        binary = None
        for path in sorted(files):
            file_name = path.rsplit("/", 1)[-1]
            if file_name.endswith((".deb", ".rpm", ".msi")):
                purpose = "INSTALL"
            else:
                purpose = "ARCHIVE"
            artifact_id = artifact(path, spdx_id("Artifact", file_name), purpose,
                                   linked["license"])
            relationships.append({"spdxElementId": artifact_id,
                                  "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": binary_id})
            binary = binary or binaries_in(path)
        if binary is None:
            sys.exit("sbom.py: no mymac binary in the artifacts of " + tree)

        packages.append({
            "SPDXID": binary_id,
            "name": name,
            "versionInfo": version,
            "packageFileName": binary[0],
            "supplier": supplier,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(binary[1])}],
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": linked["license"],
            "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": "APPLICATION",
            "comment": "The program for %s, linked %s." % (target, linked["link"]),
        })
        relationships.append({"spdxElementId": binary_id,
                              "relationshipType": "GENERATED_FROM",
                              "relatedSpdxElement": source_id})

        for component in linked["components"]:
            if component["version"] == "unknown":
                sys.exit("sbom.py: no version known for the %s in %s"
                         % (component["title"], tree))
            component_id = spdx_id("Linked", target, component["id"])
            debian = ", ".join(component["debian_binaries"])
            package = {
                "SPDXID": component_id,
                "name": component["upstream"] or component["id"],
                "versionInfo": component["version"],
                "description": component["title"],
                "downloadLocation": (component["downloads"] or ["NOASSERTION"])[0],
                "filesAnalyzed": False,
                "licenseConcluded": "NOASSERTION",
                "licenseDeclared": component["license"],
                "copyrightText": "NOASSERTION",
                "primaryPackagePurpose": "LIBRARY",
            }
            if component["debian_binaries"]:
                package["supplier"] = "Organization: Debian"
                package["sourceInfo"] = ("Debian binary packages %s, from the source packages %s"
                                         % (debian, ", ".join(component["debian_sources"])))
                package["externalRefs"] = [{
                    "referenceCategory": "PACKAGE-MANAGER",
                    "referenceType": "purl",
                    "referenceLocator": "pkg:deb/debian/%s@%s?arch=%s" % tuple(
                        b.split(" ")),
                } for b in component["debian_binaries"]]
            packages.append(package)
            relationships.append({"spdxElementId": binary_id,
                                  "relationshipType": "STATIC_LINK",
                                  "relatedSpdxElement": component_id})

    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": "%s-%s" % (name, version),
        "documentNamespace": "%s/spdx/%s-%s-%s" % (args.homepage.rstrip("/"), name,
                                                  version, args.commit),
        "creationInfo": {
            "created": created,
            "creators": ["Organization: " + args.supplier, "Tool: mymac-sbom.py"],
        },
        "documentDescribes": described,
        "packages": packages,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT",
                           "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": d} for d in described] + relationships,
    }
    if refs:
        document["hasExtractedLicensingInfos"] = [
            {"licenseId": ref, "extractedText": text, "name": ref[len("LicenseRef-"):]}
            for ref, text in sorted(refs.items())]
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2, sort_keys=True, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
