#!/usr/bin/env bats
# What this build ($BUILD) installs and packages: `cmake --install`, its
# .deb and .rpm, each installed into a scratch root of its own (never
# into this machine's package databases), and the Windows .zip. The
# packages' architecture must be the binary's CPU, and their dependencies
# what its link ($MYMAC_LINK) needs. $CPUS is the table of CPUs; $UNITS
# holds the systemd units that both packages carry; $COLLECTION is the
# collection's artifact that the build made, which both packages carry
# unpacked (empty where ansible-galaxy is missing).

load ../helpers/netns
load ../helpers/cpus
load ../helpers/pages
load ../helpers/collection

setup() {
	ROOT="$BATS_TEST_TMPDIR/root"
	mkdir -p "$ROOT"
}

teardown() {
	remove_host
}

# Makes this build's package for cpack generator $1 in $BATS_TEST_TMPDIR/$1
# and prints its path.
make_package() {
	cpack -G "$1" --config "$BUILD/CPackConfig.cmake" -B "$BATS_TEST_TMPDIR/$1" >&2
	local made=("$BATS_TEST_TMPDIR/$1"/*."$2")
	[ "${#made[@]}" -eq 1 ] && [ -f "${made[0]}" ]
	echo "${made[0]}"
}

# Runs the installed $ROOT/usr/bin/mymac on a host with one bridge and
# checks its line. It runs with this machine's libraries, which a
# dynamic build needs.
run_installed() {
	require_netns
	make_host
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:0d:eb
	run_in_host "$ROOT/usr/bin/mymac"
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file 020000000deb
}

# Fails unless root $1 holds the collection mymac.fleet as ansible-galaxy
# installs the build's artifact, $COLLECTION, and finds it there; with
# no artifact (no ansible-galaxy when the build was configured) that
# fails in CI only.
assert_collection() {
	if [ -n "${COLLECTION:-}" ]; then
		assert_collection_installed "$1" "$COLLECTION" 1.0.0
	elif [ "${CI:-}" = true ]; then
		echo "the build made no collection: ansible-galaxy was missing" >&2
		return 1
	fi
}

# Fails unless the systemd units are installed under root $1 as they are
# in $UNITS, and nothing enables them.
assert_units() {
	local unit
	for unit in mymac.service mymac.timer; do
		cmp "$UNITS/$unit" "$1/usr/lib/systemd/system/$unit"
	done
	[ "$(find "$1/usr/lib/systemd" -type f | sort)" = "$(printf '%s\n' \
	    "$1/usr/lib/systemd/system/mymac.service" \
	    "$1/usr/lib/systemd/system/mymac.timer")" ]
	[ ! -e "$1/etc/systemd" ]
}

@test "cmake --install puts the program and its manual page under the prefix" {
	cmake --install "$BUILD" --prefix "$BATS_TEST_TMPDIR/prefix" >/dev/null
	cd "$BATS_TEST_TMPDIR/prefix"
	[ "$(find . -type f | sort)" = "$(printf './bin/mymac\n./share/man/man1/mymac.1')" ]
	[ -x bin/mymac ]
}

@test "the .deb is for the binary's CPU, needs what its link needs, installs into a scratch root with the collection and removes" {
	if [ "$MYMAC_LINK" = dynamic ] && ! command -v dpkg-shlibdeps >/dev/null; then
		skip_outside_ci "needs dpkg-shlibdeps (dpkg-dev) for a dynamic build's dependencies"
	fi
	local deb cpu
	deb="$(make_package DEB deb)"
	dpkg-deb -x "$deb" "$BATS_TEST_TMPDIR/x"
	cpu="$(elf_cpu "$BATS_TEST_TMPDIR/x/usr/bin/mymac")"
	cpu_row "$cpu"
	[ "$(basename "$deb")" = "mymac_1.0.0_$CPU_DEB.deb" ]
	[ "$(dpkg-deb -f "$deb" Package)" = mymac ]
	[ "$(dpkg-deb -f "$deb" Version)" = 1.0.0 ]
	[ "$(dpkg-deb -f "$deb" Architecture)" = "$CPU_DEB" ]
	[ "$(dpkg-deb -f "$deb" Section)" = utils ]
	[[ "$(dpkg-deb -f "$deb" Maintainer)" == *@* ]]
	[[ "$(dpkg-deb -f "$deb" Description)" == "record the hardware addresses"* ]]
	local depends
	depends="$(dpkg-deb -f "$deb" Depends)"
	local notices="$BATS_TEST_TMPDIR/x/usr/share/doc/mymac/NOTICES"
	if [ "$MYMAC_LINK" = dynamic ]; then
		[[ "$depends" == *libc6* ]]
		# Nothing of another project is in the package.
		grep -q '^This binary is linked dynamically' "$notices"
		[ -z "$(dpkg-deb -f "$deb" Built-Using)" ]
		! grep -q 'GNU C Library' "$notices" || return 1
	else
		assert_static "$BATS_TEST_TMPDIR/x/usr/bin/mymac"
		[ -z "$depends" ]
		grep -q '^This binary is linked statically' "$notices"
		grep -q '^GNU C Library ' "$notices"
		[[ "$(dpkg-deb -f "$deb" Built-Using)" == *"glibc (= "* ]]
	fi

	# dpkg keeps its database under the scratch root too. A dynamic
	# build's dependencies are this machine's, not the scratch root's.
	mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
	touch "$ROOT/var/lib/dpkg/status"
	local force=
	[ "$MYMAC_LINK" != dynamic ] || force=--force-depends
	dpkg --root="$ROOT" $force -i "$deb" >/dev/null
	dpkg --root="$ROOT" -s mymac | grep -qx 'Status: install ok installed'
	[ -x "$ROOT/usr/bin/mymac" ]
	[ -f "$ROOT/usr/share/man/man1/mymac.1.gz" ]
	assert_units "$ROOT"
	assert_collection "$ROOT"
	# No maintainer script, so nothing enables or starts the timer.
	[ -z "$(dpkg-deb --ctrl-tarfile "$deb" | tar t | grep -E 'inst$|rm$')" ]
	run_installed
	dpkg --root="$ROOT" -r mymac >/dev/null
	[ ! -e "$ROOT/usr/bin/mymac" ]
	[ ! -e "$ROOT$COLLECTIONS/ansible_collections/mymac" ]
}

@test "the .rpm is for the binary's CPU, needs what its link needs, installs into a scratch root with the collection and removes" {
	command -v rpmbuild >/dev/null || skip_outside_ci "needs rpm (rpmbuild)"
	local rpm cpu
	rpm="$(make_package RPM rpm)"
	local requires
	requires="$(rpm -qpR "$rpm" | grep -v '^rpmlib(' || true)"
	if [ "$MYMAC_LINK" = dynamic ]; then
		[[ "$requires" == *libc.so.6* ]]
	else
		[ -z "$requires" ]
	fi

	# Debian's rpm keeps its database under $HOME unless told. A dynamic
	# build's dependencies are this machine's, not the scratch root's.
	local db=(--root "$ROOT" --dbpath /var/lib/rpm)
	rpm "${db[@]}" --initdb
	local force=
	[ "$MYMAC_LINK" != dynamic ] || force=--nodeps
	rpm "${db[@]}" $force -i "$rpm"
	rpm "${db[@]}" $force -V mymac
	assert_units "$ROOT"
	assert_collection "$ROOT"
	# The collection's files are neither documentation nor licence.
	[ -z "$(rpm -qp --qf '[%{FILEFLAGS:fflags}:%{FILENAMES}\n]' "$rpm" | grep ":$COLLECTIONS/" | grep -v '^:')" ]
	[ -z "$(rpm -qp --scripts "$rpm")" ]
	# The package owns the units, not systemd's directories.
	[ "$(rpm -qpl "$rpm" | grep systemd)" = "$(printf '%s\n' \
	    /usr/lib/systemd/system/mymac.service /usr/lib/systemd/system/mymac.timer)" ]
	cpu="$(elf_cpu "$ROOT/usr/bin/mymac")"
	cpu_row "$cpu"
	[ "$(basename "$rpm")" = "mymac-1.0.0-1.$CPU_RPM.rpm" ]
	# A static binary holds the C library and GCC's runtime, under
	# their licences too.
	local license=ISC
	[ "$MYMAC_LINK" = dynamic ] || license='ISC AND LGPL-2.1-or-later AND BSD-3-Clause AND HPND AND Inner-Net-2.0 AND SunPro AND GPL-3.0-or-later WITH GCC-exception-3.1'
	[ "$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH}' "$rpm")" = "mymac 1.0.0 1 $CPU_RPM" ]
	[ "$(rpm -qp --qf '%{LICENSE}' "$rpm")" = "$license" ]
	run_installed
	rpm "${db[@]}" -e mymac
	[ ! -e "$ROOT/usr/bin/mymac" ]
	[ ! -e "$ROOT$COLLECTIONS/ansible_collections/mymac" ]
}

@test "the Windows .zip holds mymac.exe, the README, the user's pages, the licence and the notices" {
	[ "${MYMAC_WINDOWS:-}" = 1 ] || skip "the Windows build is off (MYMAC_WINDOWS)"
	[ -n "${MYMAC_EXE:-}" ] || skip_outside_ci "needs MinGW-w64"
	local windows
	windows="$(dirname "$MYMAC_EXE")"
	cpack -G ZIP --config "$windows/CPackConfig.cmake" -B "$BATS_TEST_TMPDIR/zip" >/dev/null
	local zip
	zip="$(echo "$BATS_TEST_TMPDIR"/zip/*.zip)"
	[ "$(basename "$zip")" = mymac-1.0.0-windows-x86_64.zip ]
	[ "$(cmake -E tar tf "$zip" | grep -v '/$' | LC_ALL=C sort)" = "$({ printf 'LICENSE\nNOTICES\nREADME.md\nmymac.exe\n'; pages ""; } | LC_ALL=C sort)" ]
}
