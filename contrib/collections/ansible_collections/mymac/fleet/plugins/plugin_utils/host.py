"""What the controller does for one host: the binary for the host's
system and CPU, the one command that runs it there, and what the host's
answer means. Nothing here talks to a host; the run action does."""

import os
import re
import shlex
import stat
import tarfile
import zipfile

# The release file for each answer of `uname -sm`, and for a Windows
# host, "Windows" and its PROCESSOR_ARCHITECTURE. armv8l is a 32-bit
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
    "Windows AMD64": "windows-x86_64",
}

# A binary larger than this is not one of ours: mymac is well under a
# megabyte, and the whole file goes to the host on standard input.
MAX_BINARY = 64 << 20

# What the command prints on its standard output, each on a line of its
# own: the hex of myMAC between FILE_BEGIN and FILE_END, a working
# directory it could not remove after KEPT, one an earlier run left that
# it removed after STALE, and after OUTPUT how many bytes mymac wrote
# when it failed, of which the first SHOWN_BYTES go to standard error.
FILE_BEGIN = "mymac-file:"
FILE_END = "mymac-end"
KEPT_PREFIX = "mymac-kept:"
STALE_PREFIX = "mymac-stale:"
OUTPUT_PREFIX = "mymac-output:"
# mymac's output and myMAC are held to this on the host: a myMAC of 1 MiB
# holds some 87,000 addresses.
MAX_FILE = 1 << 20
# What the controller takes from a host's standard output: the hex of
# the largest myMAC, some three bytes a byte, and room for the rest.
MAX_ANSWER = 8 << 20
# How much of a host's own text a message shows.
SHOWN = 2048
SHOWN_BYTES = 4096

# The one command on the host, run by sh with $1 the directory in which
# to make the working directory (empty: $TMPDIR, else /tmp) and $2 the
# seconds mymac may run. The binary arrives on standard input, which is
# always read to its end so that the controller's write of it never
# fails for a step that failed before. Working directories whose shell
# has gone (a run the controller gave up on, a lost connection) are
# removed first, quietly: another run in the same directory (two
# inventory names for one host) may remove its own as it is looked at,
# and has removed it once its shell has gone. mymac runs with its output
# in a file, both held to MAX_FILE, and is killed when its time is up,
# so that nothing of a run outlives the controller's limit; the
# controller is gone by then, and the shell ignores SIGPIPE so that it
# still removes the directory. The watch counts its time a second at a
# time, so that a kill of it once mymac has ended leaves nothing for
# longer than a second: a trap that kills one long sleep misses it when
# the kill comes as it starts.
SCRIPT = (
    "trap '' PIPE\n"
    't="${1:-${TMPDIR:-/tmp}}"\n'
    'u="$(id -u)"\n'
    'for o in "$t"/mymac.??????????; do\n'
    '\t[ -d "$o" ] && [ ! -h "$o" ] && [ -f "$o/pid" ] &&\n'
    '\t    [ -n "$(find "$o" -prune -user "$u" 2>/dev/null)" ] || continue\n'
    '\tp="$(cat "$o/pid" 2>/dev/null)"\n'
    "\tcase \"$p\" in ''|*[!0-9]*) continue ;; esac\n"
    '\t! kill -0 "$p" 2>/dev/null || continue\n'
    '\t[ -d "$o" ] || continue\n'
    '\trm -rf "$o" && echo "' + STALE_PREFIX + '$o" || echo "' + KEPT_PREFIX + '$o"\n'
    'done\n'
    'd="$(mktemp -d "$t/mymac.XXXXXXXXXX")" || { cat >/dev/null; exit 1; }\n'
    'run() {\n'
    '\techo $$ >"$d/pid" && cat >"$d/mymac" || { cat >/dev/null; return 1; }\n'
    '\tchmod 700 "$d/mymac" && cd "$d" || return\n'
    '\t(ulimit -f %d && exec ./mymac) >output 2>&1 &\n'
    '\tm=$!\n'
    '\t(i=0; while [ "$i" -lt "$2" ]; do sleep 1; i=$((i + 1)); done\n'
    '\t    kill -9 "$m") >/dev/null 2>&1 &\n'
    '\tw=$!\n'
    '\twait "$m"\n'
    '\trc=$?\n'
    '\tkill "$w" 2>/dev/null\n'
    '\tif [ "$rc" -ne 0 ]; then\n'
    '\t\techo "' + OUTPUT_PREFIX + '$(($(wc -c <output)))"\n'
    '\t\tdd if=output bs=%d count=1 >&2 2>/dev/null\n'
    '\t\treturn "$rc"\n'
    '\tfi\n'
    '\techo ' + FILE_BEGIN + ' && od -An -v -tx1 myMAC && echo ' + FILE_END + '\n'
    '}\n'
    'run "$@"\n'
    'rc=$?\n'
    'cd / && rm -rf "$d" || echo "' + KEPT_PREFIX + '$d"\n'
    'exit "$rc"\n'
) % (MAX_FILE // 512, SHOWN_BYTES)
HEX = re.compile(r"[0-9a-f \t]*\Z")


# A Windows host is reached through Windows OpenSSH, whose default shell,
# cmd.exe, runs each command it is sent as `cmd.exe /c COMMAND`. The
# host's part there is a few such commands, each decided by its status
# alone: the host's CPU and %TEMP%, a new working directory, the binary
# sent over SFTP, mymac run in the directory, myMAC fetched over SFTP,
# and the directory removed.
WINDOWS_PROBE = "echo %PROCESSOR_ARCHITECTURE%&echo %TEMP%"
# A path that cmd takes whole inside double quotes and can make its
# current directory: a drive's (cmd refuses a UNC one), with no quote,
# no % and no control character.
WINDOWS_PATH = re.compile(r'[A-Za-z]:(?:\\[^\\/:*?"<>|%\x00-\x1f]+)*\\?\Z')


def windows_probe(stdout):
    """The CPU (PROCESSOR_ARCHITECTURE) and %TEMP% that a Windows host
    printed for WINDOWS_PROBE; each None when the host has none."""
    lines = [line.strip() for line in stdout.splitlines()]
    found = []
    for name, value in zip(("PROCESSOR_ARCHITECTURE", "TEMP"), lines + ["", ""]):
        found.append(None if not value or value == "%" + name + "%" else value)
    return tuple(found)


def windows_dir(base, name):
    """The working directory name under base, or None when base is not a
    WINDOWS_PATH."""
    path = base.rstrip("\\") + "\\" + name if base else ""
    usable = WINDOWS_PATH.match(path) and not CONTROL.search(path) and len(path) < 200
    return path if usable else None


def windows_commands(work):
    """The commands that make the working directory work, run mymac there
    and remove it. Wine's cmd, unlike Windows', runs what follows && or
    || whatever came before, so the steps are joined with `if errorlevel`,
    which both honour."""
    return {"make": 'mkdir "%s"' % work,
            "run": 'cd /d "%s" & if not errorlevel 1 mymac.exe' % work,
            "remove": 'rd /s /q "%s" & if exist "%s" exit /b 1' % (work, work)}


class NoBinary(Exception):
    """There is no binary for the host. unsupported says whether that is
    the host's system or CPU (the host is "unsupported") rather than a
    fault of the release or the settings (the host "failed")."""

    def __init__(self, why, unsupported):
        super().__init__(why)
        self.unsupported = unsupported


def command(remote_tmp, seconds):
    """The command line for the host's login shell, for a run that may
    take seconds there."""
    return "sh -c %s mymac %s %d" % (shlex.quote(SCRIPT),
                                     shlex.quote(remote_tmp or ""), seconds)


def release_builds(release, names):
    """The release's files for each build, from the names in the release
    directory: {build: {version: (path, member)}}, where member is the
    binary's path inside a .tar.gz (a .zip for Windows), or "" for an
    unpacked directory, which is preferred to the archive of the same
    version."""
    found = {}
    for build in set(BUILDS.values()):
        packing, program = packed_as(build)
        pattern = re.compile(r"mymac-([^/]+)-%s(%s)?\Z" % (re.escape(build),
                                                          re.escape(packing)))
        for name in names:
            match = pattern.match(name)
            if not match:
                continue
            version, packed = match.group(1), bool(match.group(2))
            versions = found.setdefault(build, {})
            if packed and version not in versions:
                versions[version] = (os.path.join(release, name),
                                     "mymac-%s-%s/%s" % (version, build, program))
            elif not packed:
                binary = os.path.join(release, name, program)
                if os.path.isfile(binary):
                    versions[version] = (binary, "")
    return found


def packed_as(build):
    """How the release packs a build, and its binary's name."""
    if build.startswith("windows-"):
        return ".zip", "mymac.exe"
    return ".tar.gz", "mymac"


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


# Characters that a terminal may act on rather than show: C0 and C1
# controls, DEL, and the marks that reorder the text around them.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def escaped(text):
    """text with each character that a terminal may act on written as JSON
    writes it (\\u001b), and the backslash doubled, so that nothing a host
    sent can move the cursor, set a title or pass for a line of the play."""
    return CONTROL.sub(lambda m: "\\u%04x" % ord(m.group()),
                       text.replace("\\", "\\\\"))


def quote(text):
    """text in double quotes, as JSON writes it, so that what a host sent
    cannot pass for more of the message."""
    return '"' + escaped(text).replace('"', '\\"') + '"'


def shown(text, unsent=0):
    """A host's text as a message may show it: escaped, at most SHOWN
    characters of it, and how many bytes more it held, unsent of them
    never sent by the host."""
    text = text.strip()
    out, taken = [], 0
    for c in text:
        piece = escaped(c)
        if taken + len(piece) > SHOWN:
            break
        out.append(piece)
        taken += len(piece)
    rest = len(text[len(out):].encode("utf-8", "replace")) + unsent
    if rest > 0:
        out.append(" [%d bytes more]" % rest)
    return "".join(out)


def read_binary(path, member):
    """The bytes of the binary: the file path, or its member when path is a
    release's .tar.gz or .zip. Only a regular file is read, so that a FIFO
    there cannot hold the run, and nothing is unpacked to disk."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise NoBinary("%s is not a regular file" % path, False)
        if not member:
            with open(path, "rb") as f:
                data = f.read(MAX_BINARY + 1)
        elif path.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                try:
                    info = archive.getinfo(member)
                except KeyError:
                    raise NoBinary("%s holds no %s" % (path, member), False)
                if info.is_dir() or stat.S_IFMT(info.external_attr >> 16) not in (0, stat.S_IFREG):
                    raise NoBinary("%s in %s is not a regular file"
                                   % (member, path), False)
                with archive.open(info) as f:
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
    except (OSError, tarfile.TarError, zipfile.BadZipFile, EOFError) as err:
        raise NoBinary("cannot read %s: %s"
                       % (path, getattr(err, "strerror", None) or err), False)
    if len(data) > MAX_BINARY:
        raise NoBinary("%s is larger than %d bytes: not a mymac binary"
                       % (path, MAX_BINARY), False)
    return data


def answered(rc, stdout, stderr):
    """What the host's run of the command means: an outcome with its status
    ("collected" with the hex of myMAC, or "failed" with why) and the
    working directories it left (kept) or removed (stale)."""
    if len(stdout) > MAX_ANSWER:
        return {"status": "failed",
                "why": "the host sent %d bytes, more than the %d the collection "
                       "ever takes" % (len(stdout), MAX_ANSWER)}
    # Lines end at LF alone: str.splitlines() would end them at what a host
    # may send inside one too (\x1c, \x85, U+2028 and more).
    lines = [line[:-1] if line.endswith("\r") else line for line in stdout.split("\n")]
    marked = {prefix: [escaped(line[len(prefix):]) for line in lines
                       if line.startswith(prefix)]
              for prefix in (KEPT_PREFIX, STALE_PREFIX, OUTPUT_PREFIX)}
    if rc == 0:
        hexes = None
        if (lines.count(FILE_BEGIN) == 1 and lines.count(FILE_END) == 1
                and lines.index(FILE_BEGIN) < lines.index(FILE_END)):
            body = lines[lines.index(FILE_BEGIN) + 1:lines.index(FILE_END)]
            if all(HEX.match(line) for line in body):
                hexes = " ".join(" ".join(body).split())
        outcome = {"status": "collected", "hex": hexes}
    else:
        sizes = [int(n) for n in marked[OUTPUT_PREFIX] if n.isdigit()]
        if stderr.strip():
            why = shown(stderr, max(sizes + [SHOWN_BYTES]) - SHOWN_BYTES)
        else:
            why = shown(stdout) or "the command exited %d" % rc
        outcome = {"status": "failed", "why": why}
    if marked[KEPT_PREFIX]:
        outcome["kept"] = marked[KEPT_PREFIX]
        outcome["kept_why"] = shown(stderr)
    if marked[STALE_PREFIX]:
        outcome["stale"] = marked[STALE_PREFIX]
    return outcome
