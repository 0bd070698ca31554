#!/usr/bin/env bats
# The release made twice from the last commit of $SOURCE, at different
# paths, with different umasks, time zones, locales, file times and git
# settings: every artifact, the source archive, the Ansible collection's
# artifact and the SBOM among them, must be the same, byte for byte. The first is this build's own release,
# $DIST, when the dist test made it from a checkout that holds exactly
# that commit, as CI's does; otherwise a clone's. The second is always
# made in a clone of its own elsewhere. The clones take Zig's own
# libraries for each macOS target (libc++, libc++abi, compiler-rt: the
# toolchain's, built from Zig's sources, not from ours) from a copy of
# the build's Zig cache, $ZIG_CACHE, so that they are not built again;
# that the toolchain builds them the same each time is the toolchain's
# affair. Everything built from the project's sources, each clone builds
# anew in its own tree. When the build signs SHA256SUMS with an OpenPGP
# key ($OPENPGP_KEY), the clones sign with it too, and SHA256SUMS.asc
# must be the same as well. $DIST_MISSING names what the dist target
# lacks here, if anything.

load ../helpers/netns

setup_file() {
	local why=
	if ! command -v git >/dev/null; then
		why="needs git"
	elif ! git -C "$SOURCE" rev-parse -q --verify HEAD >/dev/null 2>&1; then
		why="$SOURCE is not a git checkout"
	elif [ -n "${DIST_MISSING:-}" ]; then
		why="dist needs $DIST_MISSING"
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
	# The clones are made on the file system of this build, beside its
	# release: CPack adds the files of an archive in the order the
	# directory lists them, which differs between kinds of file system.
	SCRATCH="${DIST:+${DIST%/dist}/reproducible}"
	SCRATCH="${SCRATCH:-$BATS_TEST_TMPDIR/reproducible}"
	rm -rf "$SCRATCH"
}

teardown() {
	[ -z "${SCRATCH:-}" ] || rm -rf "$SCRATCH"
}

# Clones $SOURCE's last commit into $1.
clone_head() {
	git clone --quiet --no-hardlinks "$SOURCE" "$1"
	[ "$(git -C "$1" rev-parse HEAD)" = "$(git -C "$SOURCE" rev-parse HEAD)" ]
}

# build_release SOURCE-DIR BUILD-DIR UMASK VAR=VALUE...: makes the release
# in BUILD-DIR/dist with UMASK and the environment given.
build_release() {
	local src="$1" build="$2" mask="$3"
	shift 3
	local log="$BATS_TEST_TMPDIR/$(basename "$build").log"
	if ! env "$@" sh -c 'umask "$1" &&
	    cmake -S "$2" -B "$3" -DBUILD_TESTING=OFF -DMYMAC_DIST=ON \
	        -DMYMAC_ZIG_CACHE="$4" -DMYMAC_OPENPGP_KEY="$5" &&
	    cmake --build "$3" --target dist --parallel 2' sh "$mask" "$src" "$build" \
	    "$BATS_FILE_TMPDIR/zig-cache" "${OPENPGP_KEY:-}" \
	    >"$log" 2>&1; then
		tail -n 50 "$log" >&2
		return 1
	fi
}

# Prints the commit whose release $1 holds, as its SBOM names it.
release_commit() {
	python3 -c 'import json, sys
print(json.load(open(sys.argv[1]))["documentNamespace"].rsplit("-", 1)[1])' \
	    "$1/mymac-$VERSION.spdx.json" 2>/dev/null
}

@test "two checkouts at different paths and times make the same release" {
	local head a
	head="$(git -C "$SOURCE" rev-parse HEAD)"
	if [ -f "${DIST:-}/SHA256SUMS" ] &&
	    [ "$(release_commit "$DIST")" = "$head" ] &&
	    [ -z "$(git -C "$SOURCE" status --porcelain)" ]; then
		a="$DIST"
	else
		local one="$SCRATCH/one"
		clone_head "$one/mymac"
		build_release "$one/mymac" "$one/build" 022 TZ=UTC LC_ALL=C
		a="$one/build/dist"
	fi
	echo "first release: $a"

	# The first checkout's files are dated after the last commit; the
	# second's long before it.
	local two="$SCRATCH/elsewhere/at/a/longer/path"
	clone_head "$two/src"
	find "$two/src" -exec touch -h -d @1000000000 {} +
	# Settings of a clone that git archive would otherwise follow.
	git -C "$two/src" config core.autocrlf true
	git -C "$two/src" config tar.umask 0077
	build_release "$two/src" "$two/src/build-release" 027 \
	    TZ=Pacific/Kiritimati LC_ALL=C.UTF-8

	local b="$two/src/build-release/dist"
	[ -f "$a/SHA256SUMS" ]
	[ -f "$a/mymac-$VERSION.tar.gz" ]
	[ -f "$a/mymac-$VERSION.spdx.json" ]
	[ -f "$a/mymac-$VERSION-windows-x86_64.msi" ]
	[ -f "$a/mymac-fleet-$VERSION.tar.gz" ]
	[ "$(release_commit "$b")" = "$head" ]
	[ "$(ls "$a")" = "$(ls "$b")" ]
	local name differ=
	for name in $(ls "$a"); do
		cmp -s "$a/$name" "$b/$name" || differ="$differ $name"
	done
	[ -z "$differ" ] || { echo "differ:$differ" >&2; return 1; }
}
