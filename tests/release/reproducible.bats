#!/usr/bin/env bats
# The release made twice from the last commit of $SOURCE, and compared
# byte for byte: every artifact, the source archive, the Ansible
# collection's artifact and the SBOM among them. The first is this
# build's own release, $DIST, when the dist test made it from a checkout
# that holds exactly that commit, as CI's does; otherwise a clone's, made
# beside this build on all the CPUs. The second is made in a clone of its
# own under every variation of the build that a machine or a user could
# bring: a tmpfs that the test mounts (another file system than the
# first's, and of another kind unless that one is a tmpfs too), under
# disorderfs shuffling every directory's listing where FUSE is there,
# as another user (nobody) whose HOME does not exist, on one CPU with
# one job, under another host and domain name, with another path, umask,
# time zone, locale, file times and git settings, and with the
# compressors' options (GZIP, XZ_OPT, ZSTD_CLEVEL) set. It needs root
# for the mounts and the user. The clones take Zig's own libraries for
# each macOS target (libc++, libc++abi, compiler-rt: the toolchain's,
# built from Zig's sources, not from ours) from a copy of the build's Zig cache,
# $ZIG_CACHE, so that they are not built again; that the toolchain
# builds them the same each time is the toolchain's affair. Everything
# built from the project's sources, each clone builds anew in its own
# tree. When the build signs SHA256SUMS with an OpenPGP key
# ($OPENPGP_KEY), the clones sign with it too, and SHA256SUMS.asc must be
# the same as well. $DIST_MISSING names what the dist target lacks here,
# if anything.

load ../helpers/netns

setup_file() {
	local why=
	if ! command -v git >/dev/null; then
		why="needs git"
	elif ! git -C "$SOURCE" rev-parse -q --verify HEAD >/dev/null 2>&1; then
		why="$SOURCE is not a git checkout"
	elif [ -n "${DIST_MISSING:-}" ]; then
		why="dist needs $DIST_MISSING"
	elif [ "$(id -u)" != 0 ]; then
		why="needs root to mount a file system and build as another user"
	elif ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null ||
	    ! command -v taskset >/dev/null; then
		why="needs unshare, setpriv and taskset (util-linux)"
	elif [ -e /dev/fuse ] && ! command -v disorderfs >/dev/null; then
		why="needs disorderfs"
	elif ! command -v localedef >/dev/null; then
		why="needs localedef (locales)"
	fi
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	mkdir "$BATS_FILE_TMPDIR/zig-cache"
	if [ -d "${ZIG_CACHE:-}" ]; then
		cp -a "$ZIG_CACHE/." "$BATS_FILE_TMPDIR/zig-cache/"
	fi
}

setup() {
	skip_if_file_skipped
	# Beside this build's release, on its file system.
	SCRATCH="${DIST:+${DIST%/dist}/reproducible}"
	SCRATCH="${SCRATCH:-$BATS_TEST_TMPDIR/reproducible}"
	rm -rf "$SCRATCH"
	mkdir -p "$SCRATCH"
}

teardown() {
	[ -z "${SCRATCH:-}" ] || rm -rf "$SCRATCH"
	[ -z "${OTHER:-}" ] || rmdir "$OTHER"
}

# Clones $SOURCE's last commit into $1.
clone_head() {
	git clone --quiet --no-hardlinks "$SOURCE" "$1"
	[ "$(git -C "$1" rev-parse HEAD)" = "$(git -C "$SOURCE" rev-parse HEAD)" ]
}

# build_release SOURCE-DIR BUILD-DIR ZIG-CACHE JOBS: makes the release in
# BUILD-DIR/dist, with the environment and the umask it is given.
build_release() {
	cmake -S "$1" -B "$2" -DBUILD_TESTING=OFF -DMYMAC_DIST=ON \
	    -DMYMAC_ZIG_CACHE="$3" -DMYMAC_OPENPGP_KEY="${OPENPGP_KEY:-}" &&
	    cmake --build "$2" --target dist --parallel "$4"
}

# Prints the commit whose release $1 holds, as its SBOM names it.
release_commit() {
	python3 -c 'import json, sys
print(json.load(open(sys.argv[1]))["documentNamespace"].rsplit("-", 1)[1])' \
	    "$1/mymac-$VERSION.spdx.json" 2>/dev/null
}

# other_release TOP OUT: makes the release of $SOURCE's last commit under
# every variation, on a tmpfs mounted at the empty directory TOP, and
# copies it to OUT. Run in a mount and UTS namespace of its own, so that
# its mounts and host name end with it.
other_release() {
	set -euo pipefail
	local top="$1" out="$2" user=65534:65534
	mount -t tmpfs -o mode=0755 mymac-reproducible "$top"
	local root="$top"
	if [ -e /dev/fuse ]; then
		mkdir "$top/lower" "$top/view"
		disorderfs --quiet --shuffle-dirents=yes --multi-user=yes \
		    "$top/lower" "$top/view" >/dev/null
		trap "umount '$top/view'" EXIT
		root="$top/view"
	fi
	hostname mymac-elsewhere.invalid
	domainname elsewhere.invalid

	# A home that does not exist, as a build daemon's user may have.
	local src="$root/elsewhere/at/a/longer/path/src" home=/nonexistent/mymac
	local gnupg="$root/gnupg"
	clone_head "$src"
	# The first checkout's files are dated after the last commit; the
	# second's long before it.
	find "$src" -exec touch -h -d @1000000000 {} +
	# Settings of a clone that git archive would otherwise follow.
	git -C "$src" config core.autocrlf true
	git -C "$src" config tar.umask 0077
	mkdir -p "$root/zig-cache"
	cp -a "$BATS_FILE_TMPDIR/zig-cache/." "$root/zig-cache/"
	# A locale of another language, where the first is C.UTF-8.
	mkdir "$root/locales"
	localedef -i fr_FR -f UTF-8 "$root/locales/fr_FR.UTF-8"
	# gpg-agent, which signing starts there, is ended after the build, so
	# that nothing holds the mounts.
	mkdir -m 0700 "$gnupg"
	if [ -n "${OPENPGP_KEY:-}" ]; then
		cp -a "${GNUPGHOME:-$HOME/.gnupg}/." "$gnupg/"
	fi
	chown -R "$user" "$root/elsewhere" "$gnupg" "$root/zig-cache"

	# The first CPU this process may run on, alone.
	local cpu
	cpu="$(awk '$1 == "Cpus_allowed_list:" { print $2 }' /proc/self/status)"
	cpu="${cpu%%[-,]*}"
	env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" GNUPGHOME="$gnupg" \
	    TZ=Pacific/Kiritimati LOCPATH="$root/locales" LC_ALL=fr_FR.UTF-8 \
	    GZIP=-1 XZ_OPT=-0 ZSTD_CLEVEL=1 OPENPGP_KEY="${OPENPGP_KEY:-}" \
	    setpriv --reuid="${user%:*}" --regid="${user#*:}" --clear-groups \
	    taskset -c "$cpu" bash -c "umask 027 && $(declare -f build_release) &&
	        { build_release \"\$@\"; status=\$?
	        gpgconf --kill gpg-agent 2>/dev/null; exit \$status; }" bash \
	    "$src" "$src/build-release" "$root/zig-cache" 1
	cp -a "$src/build-release/dist" "$out"
}

@test "two builds under every variation make the same release" {
	local head a
	head="$(git -C "$SOURCE" rev-parse HEAD)"
	if [ -f "${DIST:-}/SHA256SUMS" ] &&
	    [ "$(release_commit "$DIST")" = "$head" ] &&
	    [ -z "$(git -C "$SOURCE" status --porcelain)" ]; then
		a="$DIST"
	else
		local one="$SCRATCH/one"
		clone_head "$one/mymac"
		(umask 022 && TZ=UTC LC_ALL=C.UTF-8 build_release "$one/mymac" \
		    "$one/build" "$BATS_FILE_TMPDIR/zig-cache" "$(nproc)") \
		    >"$BATS_TEST_TMPDIR/one.log" 2>&1 ||
		    { tail -n 50 "$BATS_TEST_TMPDIR/one.log" >&2; return 1; }
		a="$one/build/dist"
	fi
	echo "first release: $a"

	# The other user must reach the tmpfs: not under this build's tree
	# or bats's directories, which may be root's alone.
	local b="$SCRATCH/second"
	OTHER="$(mktemp -d /tmp/mymac-reproducible.XXXXXX)"
	chmod 0755 "$OTHER"
	export BATS_FILE_TMPDIR
	unshare --mount --uts --propagation private bash -c \
	    "$(declare -f clone_head build_release other_release) &&
	    other_release \"\$@\"" bash "$OTHER" "$b" \
	    >"$BATS_TEST_TMPDIR/other.log" 2>&1 ||
	    { tail -n 50 "$BATS_TEST_TMPDIR/other.log" >&2; return 1; }

	[ "$(release_commit "$b")" = "$head" ]
	[ "$(ls "$a")" = "$(ls "$b")" ]
	local name differ=
	for name in $(ls "$a"); do
		cmp -s "$a/$name" "$b/$name" || differ="$differ $name"
	done
	[ -z "$differ" ] || { echo "differ:$differ" >&2; return 1; }
	[ -f "$a/SHA256SUMS" ]
	[ -f "$a/mymac-$VERSION.tar.gz" ]
	[ -f "$a/mymac-$VERSION.spdx.json" ]
	[ -f "$a/mymac-$VERSION-windows-x86_64.msi" ]
	[ -f "$a/mymac-fleet-$VERSION.tar.gz" ]
}
