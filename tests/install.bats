#!/usr/bin/env bats
# What users install: `cmake --install`, the Debian package, the Windows
# .zip. $BUILD is the build tree.

load netns

teardown() {
	remove_host
	if [ -n "${INSTALLED:-}" ]; then
		dpkg -r mymac >/dev/null 2>&1 || true
	fi
}

@test "cmake --install puts the program and its manual page under the prefix" {
	cmake --install "$BUILD" --prefix "$BATS_TEST_TMPDIR/prefix" >/dev/null
	cd "$BATS_TEST_TMPDIR/prefix"
	[ "$(find . -type f | sort)" = "$(printf './bin/mymac\n./share/man/man1/mymac.1')" ]
	[ -x bin/mymac ]
}

@test "the Debian package is sound, installs, runs and removes" {
	cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$BATS_TEST_TMPDIR/deb" >/dev/null
	local deb
	deb="$(echo "$BATS_TEST_TMPDIR"/deb/*.deb)"
	[ -f "$deb" ]
	[ "$(basename "$deb")" = mymac_1.0.0_amd64.deb ]
	[ "$(dpkg-deb -f "$deb" Package)" = mymac ]
	[ "$(dpkg-deb -f "$deb" Version)" = 1.0.0 ]
	[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ]
	[ "$(dpkg-deb -f "$deb" Section)" = utils ]
	[[ "$(dpkg-deb -f "$deb" Maintainer)" == *@* ]]
	[[ "$(dpkg-deb -f "$deb" Description)" == "record the hardware addresses"* ]]
	[ -z "$(dpkg-deb -f "$deb" Depends)" ]
	dpkg-deb -c "$deb" | grep -q ' ./usr/bin/mymac$'
	dpkg-deb -c "$deb" | grep -q ' ./usr/share/man/man1/mymac.1$'

	require_netns
	if dpkg -s mymac >/dev/null 2>&1; then
		skip_outside_ci "a mymac package is installed on this machine already"
	fi
	INSTALLED=1
	dpkg -i "$deb" >/dev/null
	[ -x /usr/bin/mymac ]

	make_host
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:0d:eb
	run_in_host /usr/bin/mymac
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file 020000000deb

	dpkg -r mymac >/dev/null
	INSTALLED=
	[ ! -e /usr/bin/mymac ]
}

@test "the Windows .zip holds mymac.exe and the README" {
	[ -n "${MYMAC_EXE:-}" ] || skip_outside_ci "needs MinGW-w64"
	local windows
	windows="$(dirname "$MYMAC_EXE")"
	cpack -G ZIP --config "$windows/CPackConfig.cmake" -B "$BATS_TEST_TMPDIR/zip" >/dev/null
	local zip
	zip="$(echo "$BATS_TEST_TMPDIR"/zip/*.zip)"
	[ "$(basename "$zip")" = mymac-1.0.0-windows-x86_64.zip ]
	[ "$(cmake -E tar tf "$zip" | sort)" = "$(printf 'README.md\nmymac.exe')" ]
}
