#!/usr/bin/env bats
# The cross-built mymac.exe ($MYMAC_EXE) run under Wine ($WINE). Wine
# answers GetAdaptersAddresses with the interfaces of the network
# namespace it runs in.

load netns

setup_file() {
	local missing=
	[ -n "${MYMAC_EXE:-}" ] && [ -f "$MYMAC_EXE" ] && [ -f "${HOLD_OPEN_EXE:-}" ] ||
	    missing="mymac.exe (MinGW-w64)"
	[ -x "${WINE:-}" ] && [ -x "${WINESERVER:-}" ] || missing="${missing:+$missing and }Wine"
	local why="${missing:+needs $missing}"
	[ -n "$why" ] || why="$(netns_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	# One prefix for the whole file: Wine's first start takes seconds.
	export WINEPREFIX="$BATS_FILE_TMPDIR/wine" WINEDEBUG=-all
	"$WINE" wineboot --init >/dev/null 2>&1
	"$WINESERVER" -w
}

setup() {
	skip_if_file_skipped
	make_host
}

teardown() {
	remove_host
}

# Runs mymac.exe with any arguments inside the namespace, in $WORK. Wine's
# server and services must start in the namespace and end with the run,
# or the next run would see this namespace's interfaces.
run_exe() {
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1" && shift
		"$WINE" "$@"; rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
		exit $rc' sh "$WORK" "$MYMAC_EXE" "$@" \
	    >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
}

# Fails unless myMAC holds exactly $1 and CR LF.
assert_crlf_file() {
	local want got
	want="$(printf '%s\r\n' "$1" | od -An -tx1)"
	got="$(od -An -tx1 "$WORK/myMAC")"
	if [ "$want" != "$got" ]; then
		od -c "$WORK/myMAC" >&2
		echo "expected: $1 CR LF" >&2
		return 1
	fi
}

@test "known interfaces give their addresses in the host's order, ending in CR LF" {
	add_known_interfaces
	printf 'old\nlines\n' >"$WORK/myMAC"

	run_exe
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_crlf_file "$KNOWN_LINE"
	local kernel
	kernel="$(kernel_line)"
	assert_crlf_file "$kernel"
}

@test "a host with only loopback gives just CR LF" {
	ip -n "$NS" link set lo up
	run_exe
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_crlf_file ""
}

@test "arguments change nothing" {
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:00:02
	run_exe /? -h --version myMAC
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_crlf_file 020000000002
}

@test "a directory named myMAC ends the run and stays" {
	mkdir "$WORK/myMAC"
	run_exe
	[ "$status" -eq 1 ]
	# Standard error is a text stream: its line ends in CR LF too.
	[ "$(od -An -c "$WORK.stderr" | tr -d ' \n' | tail -c 4)" = '\r\n' ]
	tr -d '\r' <"$WORK.stderr" >"$WORK.stderr.lf"
	mv "$WORK.stderr.lf" "$WORK.stderr"
	assert_streams "mymac: cannot remove myMAC: Is a directory"
	[ -d "$WORK/myMAC" ]
}

@test "an old myMAC held open by another program gives way to a new file" {
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:0e:01
	printf 'old\r\n' >"$WORK/myMAC"

	# The holder opens the old file sharing deletion, as scanners and
	# indexers do, and keeps it open until mymac.exe has ended and the
	# new file has been looked at.
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1"
		"$WINE" "$2" myMAC held release & holder=$!
		i=0
		while [ ! -e held ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
		"$WINE" "$3"; echo "rc=$?"
		od -An -c myMAC | tr -d " \n"; echo
		touch release; wait $holder; echo "holder=$?"
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w' sh "$WORK" \
	    "$HOLD_OPEN_EXE" "$MYMAC_EXE" >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	cat "$WORK.stdout" "$WORK.stderr"
	[ "$status" -eq 0 ]
	[ "$(cat "$WORK.stdout")" = "$(printf 'rc=0\n020000000e01\\r\\n\nholder=0')" ]
	# Once the holder has let go nothing of the old file is left, under
	# its name or another.
	assert_crlf_file 020000000e01
	rm "$WORK/held" "$WORK/release"
	[ "$(ls -A "$WORK")" = myMAC ]
}

@test "mymac.exe needs no DLL beyond Windows' own" {
	local dlls
	dlls="$("$OBJDUMP" -p "$MYMAC_EXE" | awk '/DLL Name:/ { print tolower($3) }' | sort)"
	echo "$dlls"
	[ -n "$dlls" ]
	local dll
	for dll in $dlls; do
		case "$dll" in
		kernel32.dll|msvcrt.dll|iphlpapi.dll|ws2_32.dll|advapi32.dll|ntdll.dll) ;;
		*) echo "imports $dll" >&2; return 1 ;;
		esac
	done
}
