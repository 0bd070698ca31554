#!/usr/bin/env bats
# The built mymac ($MYMAC) run on hosts of known interfaces.

load netns

setup_file() {
	local why
	why="$(netns_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
}

setup() {
	skip_if_file_skipped
	make_host
}

teardown() {
	# Stops the interface churn of a test that failed half way.
	touch "$BATS_TEST_TMPDIR/stop"
	remove_host
}

@test "known interfaces give their addresses in the host's order" {
	add_known_interfaces
	ip -n "$NS" link add tn index 15 type veth peer name tp index 16
	ip -n "$NS" link set tn address 02:00:00:00:03:01
	ip -n "$NS" link set tp address 02:00:00:00:03:02
	if ip -n "$NS" link add link tp name mv0 index 17 type macvlan 2>/dev/null; then
		ip -n "$NS" link set mv0 address 02:00:00:00:04:01
		macvlan=020000000401
	fi

	run_mymac
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file "${KNOWN_LINE}020000000301020000000302${macvlan:-}"
	assert_file "$(kernel_line)"
}

@test "the order is the host's: swapped addresses swap in the line" {
	ip -n "$NS" link add first index 20 type bridge
	ip -n "$NS" link add second index 21 type bridge
	ip -n "$NS" link set first address 00:1a:2b:3c:4d:5e
	ip -n "$NS" link set second address 00:1a:2b:3c:4d:5f
	run_mymac
	[ "$status" -eq 0 ]
	assert_file 001a2b3c4d5e001a2b3c4d5f

	ip -n "$NS" link set first address 00:1a:2b:3c:4d:5f
	ip -n "$NS" link set second address 00:1a:2b:3c:4d:5e
	run_mymac
	[ "$status" -eq 0 ]
	assert_file 001a2b3c4d5f001a2b3c4d5e
}

@test "a host with only loopback gives just the line terminator" {
	ip -n "$NS" link set lo up
	run_mymac
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file ""
	[ "$(stat -c %s "$WORK/myMAC")" -eq 1 ]
}

@test "an interface with no hardware address adds nothing" {
	ip -n "$NS" tuntap add tun0 mode tun
	ip -n "$NS" tuntap add tun1 mode tun
	run_mymac
	[ "$status" -eq 0 ]
	assert_file ""
}

@test "many interfaces span several replies and all come in order" {
	add_bridges 600
	run_mymac
	[ "$status" -eq 0 ]
	assert_streams ""
	local want
	want="$(kernel_line)"
	[ "${#want}" -eq $((600 * 12)) ]
	assert_file "$want"
	[ "${want:0:24}" = 020000000001020000000002 ]
}

@test "interfaces changing during the listing are listed again, not half" {
	add_bridges 600
	local stable
	stable="$(kernel_line)"

	# Another interface comes and goes while mymac runs again and again;
	# strace counts its requests, to see that some run asked again.
	# (LeakSanitizer, in a sanitized build, cannot run under ptrace.)
	# The kernel orders the dump by interface index, and counts a
	# newcomer's index up from the last one it chose itself, not from the
	# bridges' fixed ones: left to it, the newcomer would come first until
	# the count passed them. Its index is fixed past theirs instead.
	ip netns exec "$NS" sh -c 'end=$(($(date +%s) + 30))
		while [ "$(date +%s)" -lt "$end" ] && [ ! -e "$1" ]; do
			ip link add churn index 10000 type bridge; ip link del churn
		done' sh "$BATS_TEST_TMPDIR/stop" &
	local churn=$! runs=0 again=0 line
	while [ "$runs" -lt 100 ] && { [ "$runs" -lt 10 ] || [ "$again" -eq 0 ]; }; do
		runs=$((runs + 1))
		run_in_host env ASAN_OPTIONS=detect_leaks=0 strace -qq \
		    -o "$BATS_TEST_TMPDIR/trace" -e trace=sendto "$MYMAC"
		if [ "$status" -ne 0 ]; then
			# Changes on every one of its attempts: rare, and said so.
			[ "$(cat "$WORK.stderr")" = "mymac: cannot list network interfaces: interfaces kept changing while being listed" ]
			[ ! -e "$WORK/myMAC" ]
			continue
		fi
		line="$(cat "$WORK/myMAC")"
		[ "${line:0:${#stable}}" = "$stable" ] || { echo "run $runs: $line" >&2; false; }
		[[ "${line:${#stable}}" =~ ^([0-9a-f]{12})?$ ]]
		[ "$(grep -c '^sendto(' "$BATS_TEST_TMPDIR/trace")" -eq 1 ] || again=$((again + 1))
	done
	touch "$BATS_TEST_TMPDIR/stop"
	wait "$churn"
	echo "runs: $runs, listed again in: $again"
	[ "$again" -gt 0 ]
}

@test "an earlier myMAC of many lines is replaced" {
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:00:01
	printf 'old\nlines\nof\nyesterday\n' >"$WORK/myMAC"
	run_mymac
	[ "$status" -eq 0 ]
	assert_file 020000000001
}

@test "a link named myMAC is removed and its target kept" {
	echo keep >"$BATS_TEST_TMPDIR/target"
	ln -s "$BATS_TEST_TMPDIR/target" "$WORK/myMAC"
	run_mymac
	[ "$status" -eq 0 ]
	[ ! -L "$WORK/myMAC" ]
	assert_file ""
	[ "$(cat "$BATS_TEST_TMPDIR/target")" = keep ]

	rm "$WORK/myMAC"
	ln -s "$BATS_TEST_TMPDIR/nowhere" "$WORK/myMAC"
	run_mymac
	[ "$status" -eq 0 ]
	[ ! -L "$WORK/myMAC" ]
	[ ! -e "$BATS_TEST_TMPDIR/nowhere" ]
	assert_file ""
}

@test "arguments change nothing" {
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:00:02
	run_mymac -h --version myMAC /tmp
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file 020000000002
}

@test "a directory named myMAC ends the run and stays" {
	ip -n "$NS" link add br0 type bridge
	mkdir "$WORK/myMAC"
	run_mymac
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot remove myMAC: Is a directory"
	[ -d "$WORK/myMAC" ]
	[ -z "$(ls -A "$WORK/myMAC")" ]
}

@test "a myMAC the host refuses to remove ends the run and stays" {
	mkdir "$WORK.ro"
	WORK="$WORK.ro"
	status=0
	ip netns exec "$NS" unshare -m sh -c '
		mount -t tmpfs tmpfs "$1" && echo old >"$1/myMAC" &&
		mount -o remount,ro "$1" && cd "$1" && "$2"
		echo "rc=$?"; cat "$1/myMAC"' sh "$WORK" "$MYMAC" \
	    >"$WORK.stdout" 2>"$WORK.stderr"
	[ "$(cat "$WORK.stderr")" = "mymac: cannot remove myMAC: Read-only file system" ]
	[ "$(cat "$WORK.stdout")" = "$(printf 'rc=1\nold')" ]
}

@test "a failed listing ends the run with no myMAC left" {
	local call errno reason
	while read -r call errno reason; do
		echo old >"$WORK/myMAC"
		run_in_host "$DENY_SYSCALL" "$call" "$errno" "$MYMAC"
		[ "$status" -eq 1 ]
		assert_streams "mymac: cannot list network interfaces: $reason"
		[ ! -e "$WORK/myMAC" ]
	done <<-CASES
		netlink-socket 97 Address family not supported by protocol
		sendto 1 Operation not permitted
		recvmsg 105 No buffer space available
	CASES
}

@test "a full disk ends the run and leaves the created file" {
	ip -n "$NS" link add br0 type bridge
	status=0
	ip netns exec "$NS" unshare -m sh -c '
		mount -t tmpfs -o size=4k tmpfs "$1" &&
		dd if=/dev/zero of="$1/fill" bs=4096 count=1 2>/dev/null
		cd "$1" && "$2"
		echo "rc=$?"; stat -c "%F %s" myMAC' sh "$WORK" "$MYMAC" \
	    >"$WORK.stdout" 2>"$WORK.stderr"
	[ "$(cat "$WORK.stderr")" = "mymac: cannot write myMAC: No space left on device" ]
	[ "$(cat "$WORK.stdout")" = "$(printf 'rc=1\nregular empty file 0')" ]
}

@test "a file size limit is a write error, not a signal" {
	ip -n "$NS" link add br0 type bridge
	# Through a pipe: the limit would stop the diagnostic on a file too.
	ip netns exec "$NS" sh -c 'cd "$1" && ulimit -f 0 && "$2"
		echo "rc=$?"' sh "$WORK" "$MYMAC" 2>&1 | cat >"$WORK.out"
	[ "$(cat "$WORK.out")" = "$(printf 'mymac: cannot write myMAC: File too large\nrc=1')" ]
	[ -f "$WORK/myMAC" ] && [ ! -s "$WORK/myMAC" ]
}

@test "a read-only directory ends the run when myMAC is created" {
	status=0
	ip netns exec "$NS" unshare -m sh -c '
		mount -t tmpfs -o ro tmpfs "$1" && cd "$1" && exec "$2"' sh \
	    "$WORK" "$MYMAC" >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot write myMAC: Read-only file system"
}
