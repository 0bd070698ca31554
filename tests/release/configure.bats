#!/usr/bin/env bats
# Configuring the project ($SOURCE) where the toolchain cannot link a
# static C++ program, as on Fedora, RHEL and openSUSE without
# glibc-static and libstdc++-static: the compiler here stands behind a
# wrapper that refuses every static link. A collection whose version is
# not the project's. And what configuring the release says of
# SHA256SUMS's signature.

setup() {
	CXX_WRAPPER="$BATS_TEST_TMPDIR/c++"
	cat >"$CXX_WRAPPER" <<-'EOF'
		#!/bin/sh
		for arg; do
			case "$arg" in -static | -static-pie)
				echo "ld: cannot find -lstdc++: No such file or directory" >&2
				exit 1
			esac
		done
		exec c++ "$@"
	EOF
	chmod +x "$CXX_WRAPPER"
	BUILD_DIR="$BATS_TEST_TMPDIR/build"
}

configure() {
	CXX="$CXX_WRAPPER" cmake -S "$SOURCE" -B "$BUILD_DIR" -DBUILD_TESTING=OFF \
	    -DMYMAC_WINDOWS=OFF -DMYMAC_CROSS=OFF -DMYMAC_DIST=OFF -DMYMAC_FUZZ=OFF \
	    "$@" >"$BATS_TEST_TMPDIR/log" 2>&1
}

# Runs configure with $@, which must fail before it writes a build
# system, and sets $log to what it printed with CMake's wrapping of the
# message's lines undone.
configure_fails() {
	local rc=0
	configure "$@" || rc=$?
	[ "$rc" -ne 0 ]
	[ ! -e "$BUILD_DIR/Makefile" ]
	log="$(tr -s ' \n' '  ' <"$BATS_TEST_TMPDIR/log")"
}

@test "without static libraries mymac is linked dynamically, and configuring says so" {
	configure
	grep -q 'mymac: linked dynamically: .* cannot link a static C++ program here' "$BATS_TEST_TMPDIR/log"
	grep -qx 'MYMAC_STATIC:BOOL=OFF' "$BUILD_DIR/CMakeCache.txt"
	cmake --build "$BUILD_DIR" --target mymac >/dev/null
	LC_ALL=C readelf -dW "$BUILD_DIR/mymac" | grep -q '(NEEDED)'
}

@test "without static libraries a static build fails at configure time, saying what is missing" {
	local log
	configure_fails -DMYMAC_STATIC=ON
	[[ "$log" == *"MYMAC_STATIC is on, but $CXX_WRAPPER cannot link a static C++ program"* ]]
	[[ "$log" == *"install glibc-static and libstdc++-static"* ]]
}

@test "a system with no listing stops at configure, naming the systems there are" {
	local log
	configure_fails -DCMAKE_SYSTEM_NAME=SunOS
	[[ "$log" == *"mymac cannot list the network interfaces of SunOS: it builds for Linux, Windows, macOS (Darwin) and the BSDs (FreeBSD, OpenBSD, NetBSD, DragonFly)"* ]] || { cat "$BATS_TEST_TMPDIR/log"; return 1; }
}

@test "a collection whose galaxy.yml gives another version than the project's stops at configure, saying both" {
	local copy="$BATS_TEST_TMPDIR/source"
	mkdir "$copy"
	tar -C "$SOURCE" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$copy" -xf -
	local galaxy="$copy/contrib/collections/ansible_collections/mymac/fleet/galaxy.yml"
	sed -i 's/^version: .*/version: 1.0.1/' "$galaxy"
	local log
	SOURCE="$copy" configure_fails
	[[ "$log" == *"mymac: $galaxy gives the collection version \"1.0.1\", the project is 1.0.0: set its version: to 1.0.0"* ]] || { cat "$BATS_TEST_TMPDIR/log"; return 1; }
}

@test "configuring the release says whether SHA256SUMS will be signed, with the key that the cache or else the environment names, and keeps it" {
	# The cache's key, the environment's, and what configuring says.
	local cases=(
		"||will not be signed: MYMAC_OPENPGP_KEY names no OpenPGP key"
		"|Release Key <release@example.invalid>|will be signed with the OpenPGP key Release Key <release@example.invalid> (SHA256SUMS.asc)"
		"0123456789ABCDEF0123456789ABCDEF01234567|Release Key|will be signed with the OpenPGP key 0123456789ABCDEF0123456789ABCDEF01234567 (SHA256SUMS.asc)"
	)
	local case cached rest from_env says environment log="$BATS_TEST_TMPDIR/log"
	for case in "${cases[@]}"; do
		cached="${case%%|*}"
		rest="${case#*|}"
		from_env="${rest%%|*}"
		says="${rest#*|}"
		environment=(-u MYMAC_OPENPGP_KEY)
		[ -z "$from_env" ] || environment=(MYMAC_OPENPGP_KEY="$from_env")
		env "${environment[@]}" cmake -S "$SOURCE" -B "$BUILD_DIR" \
		    -DBUILD_TESTING=OFF -DMYMAC_WINDOWS=OFF -DMYMAC_CROSS=OFF \
		    -DMYMAC_FUZZ=OFF -DMYMAC_DIST=ON -DMYMAC_OPENPGP_KEY="$cached" \
		    >"$log" 2>&1
		[ "$(grep -c 'mymac: SHA256SUMS will' "$log")" -eq 1 ]
		grep -qxF -- "-- mymac: SHA256SUMS $says" "$log" || { cat "$log"; return 1; }
		# The cache keeps its own value, or else the environment's, so
		# that configuring again without the variable changes nothing.
		[ "$(grep '^MYMAC_OPENPGP_KEY:' "$BUILD_DIR/CMakeCache.txt")" = "MYMAC_OPENPGP_KEY:STRING=${cached:-$from_env}" ]
		if [ -z "$cached" ] && [ -n "$from_env" ]; then
			env -u MYMAC_OPENPGP_KEY cmake "$BUILD_DIR" >"$log" 2>&1
			grep -qxF -- "-- mymac: SHA256SUMS $says" "$log" || { cat "$log"; return 1; }
		fi
	done
}
