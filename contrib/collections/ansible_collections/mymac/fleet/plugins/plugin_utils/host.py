"""What the controller does for one host: the binary for the host's
system and CPU, the one command that runs it there, and what the host's
answer means. Nothing here talks to a host; the run action does."""

import os
import re
import shlex
import stat
import tarfile

# The release file for each answer of `uname -sm`. armv8l is a 32-bit
# system on a 64-bit ARM CPU, which runs armhf code; the macOS binary is
# one for both of Apple's CPUs.
BUILDS = {
    "Linux x86_64": "linux-x86_64",
    "Linux aarch64": "linux-aarch64",
    "Linux armv7l": "linux-armhf",
    "Linux armv8l": "linux-armhf",
    "Linux riscv64": "linux-riscv64",
    "Linux s390x": "linux-s390x",
    "Linux ppc64le": "linux-ppc64le",
    "Darwin arm64": "macos-universal",
    "Darwin x86_64": "macos-universal",
}

# A binary larger than this is not one of ours: mymac is well under a
# megabyte, and the whole file goes to the host on standard input.
MAX_BINARY = 64 << 20

FILE_PREFIX = "mymac-file:"
KEPT_PREFIX = "mymac-kept:"

# The one command on the host, run by sh with $1 the directory in which
# to make the working directory (empty: $TMPDIR, else /tmp). The binary
# arrives on standard input, which is always read to its end so that the
# controller's write of it never fails for a step that failed before.
# A working directory that cannot be removed is named on a line of its
# own and does not change the exit status.
SCRIPT = (
    'd=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/mymac.XXXXXXXXXX") || '
    '{ cat >/dev/null; exit 1; }\n'
    'cat >"$d/mymac" || { cat >/dev/null; false; } && '
    'chmod 700 "$d/mymac" && cd "$d" && ./mymac && '
    "printf '" + FILE_PREFIX + "%s\\n' \"$(od -An -v -tx1 myMAC | tr '\\n' ' ')\"\n"
    "rc=$?\n"
    "cd / && rm -rf \"$d\" || printf '" + KEPT_PREFIX + "%s\\n' \"$d\"\n"
    "exit $rc\n"
)


class NoBinary(Exception):
    """There is no binary for the host. unsupported says whether that is
    the host's system or CPU (the host is "unsupported") rather than a
    fault of the release or the settings (the host "failed")."""

    def __init__(self, why, unsupported):
        super().__init__(why)
        self.unsupported = unsupported


def command(remote_tmp):
    """The command line for the host's login shell."""
    return "sh -c %s mymac %s" % (shlex.quote(SCRIPT),
                                  shlex.quote(remote_tmp or ""))


def release_builds(release, names):
    """The release's files for each build, from the names in the release
    directory: {build: {version: (path, member)}}, where member is the
    binary's path inside a .tar.gz, or "" for an unpacked directory, which
    is preferred to the .tar.gz of the same version."""
    found = {}
    for build in set(BUILDS.values()):
        pattern = re.compile(r"mymac-([^/]+)-%s(\.tar\.gz)?\Z" % re.escape(build))
        for name in names:
            match = pattern.match(name)
            if not match:
                continue
            version, packed = match.group(1), bool(match.group(2))
            versions = found.setdefault(build, {})
            if packed and version not in versions:
                versions[version] = (os.path.join(release, name),
                                     "mymac-%s-%s/mymac" % (version, build))
            elif not packed:
                binary = os.path.join(release, name, "mymac")
                if os.path.isfile(binary):
                    versions[version] = (binary, "")
    return found


def choose(answer, release, names):
    """The file and member for the host whose `uname -sm` printed answer,
    from the release directory release holding names."""
    answer = " ".join(answer.split())
    build = BUILDS.get(answer)
    versions = release_builds(release, names).get(build, {}) if build else {}
    if not versions:
        raise NoBinary("no mymac in %s for %s" % (release, quote(answer[:80])),
                       True)
    if len(versions) > 1:
        raise NoBinary("%s holds mymac %s for %s; point mymac_release_dir at "
                       "one release" % (release, ", ".join(sorted(versions)),
                                        build), False)
    return next(iter(versions.values()))


def quote(text):
    """text in double quotes, as JSON writes it, so that what a host sent
    cannot pass for more of the message."""
    out = ['"']
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif c < " " or c == "\x7f":
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def read_binary(path, member):
    """The bytes of the binary: the file path, or its member when path is a
    release's .tar.gz. Only a regular file is read, so that a FIFO there
    cannot hold the run, and nothing is unpacked to disk."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise NoBinary("%s is not a regular file" % path, False)
        if not member:
            with open(path, "rb") as f:
                data = f.read(MAX_BINARY + 1)
        else:
            with tarfile.open(path, "r:gz") as tar:
                try:
                    info = tar.getmember(member)
                except KeyError:
                    raise NoBinary("%s holds no %s" % (path, member), False)
                if not info.isreg():
                    raise NoBinary("%s in %s is not a regular file"
                                   % (member, path), False)
                data = tar.extractfile(info).read(MAX_BINARY + 1)
    except (OSError, tarfile.TarError, EOFError) as err:
        raise NoBinary("cannot read %s: %s"
                       % (path, getattr(err, "strerror", None) or err), False)
    if len(data) > MAX_BINARY:
        raise NoBinary("%s is larger than %d bytes: not a mymac binary"
                       % (path, MAX_BINARY), False)
    return data


def answered(rc, stdout, stderr):
    """What the host's run of the command means: an outcome with its status
    ("collected" with the hex of myMAC, or "failed" with why) and, when the
    working directory was left on the host, kept."""
    lines = stdout.splitlines()
    files = [line[len(FILE_PREFIX):] for line in lines
             if line.startswith(FILE_PREFIX)]
    kept = [line[len(KEPT_PREFIX):] for line in lines
            if line.startswith(KEPT_PREFIX)]
    if rc == 0:
        outcome = {"status": "collected",
                   "hex": files[0] if len(files) == 1 else None}
    else:
        why = stderr.strip() or stdout.strip() or "the command exited %d" % rc
        outcome = {"status": "failed", "why": why}
    if kept:
        outcome["kept"] = kept[0]
    return outcome
