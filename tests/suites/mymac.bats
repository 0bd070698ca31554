#!/usr/bin/env bats
# The built mymac ($MYMAC) run on hosts of known interfaces.

load ../helpers/netns
load ../helpers/listing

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

# Skips the test, or in CI fails it, unless every tool named is on PATH.
require_tools() {
	local tool missing=
	for tool; do
		command -v "$tool" >/dev/null || missing="$missing $tool"
	done
	[ -z "$missing" ] || skip_outside_ci "needs$missing"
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
	check_swapped_order run_mymac
}

@test "a host with only loopback gives just the line terminator" {
	check_only_loopback run_mymac
}

@test "an interface with no hardware address adds nothing" {
	ip -n "$NS" tuntap add tun0 mode tun
	ip -n "$NS" tuntap add tun1 mode tun
	run_mymac
	[ "$status" -eq 0 ]
	assert_file ""
}

@test "many interfaces span several replies and all come in order" {
	check_many_interfaces run_mymac
}

@test "interfaces whose replies are larger than 32 KiB come whole, from one dump taken again" {
	require_tools strace
	# Some 260 and 300 long alternative names make the replies of "big"
	# and "bigger" larger than the 32 KiB the kernel otherwise puts in
	# one datagram. The kernel sizes every datagram of the dump by the
	# largest interface, so the second datagram, with "bigger", is larger
	# than the first, with "big".
	ip -n "$NS" link add before index 20 address 02:00:00:00:05:01 type bridge
	ip -n "$NS" link add big index 21 address 02:00:00:00:05:02 type bridge
	ip -n "$NS" link add bigger index 22 address 02:00:00:00:05:03 type bridge
	ip -n "$NS" link add after index 23 address 02:00:00:00:05:04 type bridge
	local i batch="$BATS_TEST_TMPDIR/altnames"
	for i in $(seq 1 300); do
		[ "$i" -gt 260 ] ||
			printf 'link property add dev big altname a%0120d\n' "$i"
		printf 'link property add dev bigger altname b%0120d\n' "$i"
	done >"$batch"
	ip -n "$NS" -b "$batch"
	local want=020000000501020000000502020000000503020000000504

	run_mymac
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file "$want"
	assert_file "$(kernel_line)"

	# The host really sent datagrams that large, the first one cut and a
	# later one larger still, and one more dump was enough for them.
	local trace="$BATS_TEST_TMPDIR/trace"
	run_traced -o "$trace" -e trace=sendto,recvmsg
	[ "$status" -eq 0 ]
	assert_file "$want"
	[ "$(grep -c '^sendto(' "$trace")" -eq 2 ]
	sed -n 's/^recvmsg(.* = \([0-9]*\)$/\1/p' "$trace" |
	    awk 'NR == 1 { first = $1 } $1 > max { max = $1 }
		END { exit !(first > 32768 && max > first) }'

	# A datagram larger than the length asked for just before it ends the
	# run: every ask is made to give a length too small.
	local ask
	ask="$(grep '^recvmsg(' "$trace" | grep -n -m 1 MSG_PEEK | cut -d: -f1)"
	[ -n "$ask" ]
	echo old >"$WORK/myMAC"
	run_traced -o /dev/null -e trace=recvmsg \
	    -e inject="recvmsg:retval=16:when=$ask+2"
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot list network interfaces: a reply did not fit the buffer made for it"
	[ ! -e "$WORK/myMAC" ]
}

@test "interfaces changing during the listing are listed again, not half" {
	require_tools strace
	add_bridges 600
	local stable
	stable="$(kernel_line)"

	# Two interfaces come and go while mymac runs again and again. The
	# kernel lists by interface index: "first" comes before the bridges
	# and "last" after them, and "last" is only there while "first" is,
	# so a listing taken partly before a change and partly after it can
	# show "last" without "first", which the host never has. strace
	# counts the requests, to see that some run asked again.
	# (LeakSanitizer, in a sanitized build, cannot run under ptrace.)
	ip netns exec "$NS" sh -c 'end=$(($(date +%s) + 120))
		while [ "$(date +%s)" -lt "$end" ] && [ ! -e "$1" ]; do
			ip link add first index 50 address 02:00:00:00:ff:01 type bridge
			ip link add last index 10000 address 02:00:00:00:ff:02 type bridge
			ip link del last; ip link del first
		done' sh "$BATS_TEST_TMPDIR/stop" &
	local churn=$! runs=0 again=0 line
	# A sanitized build is seldom caught in a change: it may take some
	# hundreds of runs.
	while [ "$runs" -lt 500 ] && { [ "$runs" -lt 10 ] || [ "$again" -eq 0 ]; }; do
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
		case "$line" in
		"$stable" | "02000000ff01$stable" | "02000000ff01${stable}02000000ff02") ;;
		*)
			echo "run $runs: a line the host never had: ${#line} digits," \
			    "from ${line:0:12} to ${line: -12}" >&2
			false ;;
		esac
		[ "$(grep -c '^sendto(' "$BATS_TEST_TMPDIR/trace")" -eq 1 ] || again=$((again + 1))
	done
	touch "$BATS_TEST_TMPDIR/stop"
	wait "$churn"
	echo "runs: $runs, listed again in: $again"
	[ "$again" -gt 0 ]
}

@test "interfaces changing during every listing end the run after 8 listings, with nothing written" {
	require_tools strace
	# Enough interfaces for several datagrams a dump; the kernel flags a
	# datagram when interfaces came or went since it filled the one
	# before, and fills the next at the end of each receive. Every
	# receive is held back long enough for a bridge to come or go.
	add_bridges 150
	ip netns exec "$NS" sh -c 'end=$(($(date +%s) + 120))
		while [ "$(date +%s)" -lt "$end" ] && [ ! -e "$1" ]; do
			ip link add mymac-churn type bridge
			ip link del mymac-churn
		done' sh "$BATS_TEST_TMPDIR/stop" &
	local churn=$!
	local trace="$BATS_TEST_TMPDIR/trace"
	echo old >"$WORK/myMAC"
	run_traced -o "$trace" -e trace=sendto,recvmsg \
	    -e inject=recvmsg:delay_enter=100000
	touch "$BATS_TEST_TMPDIR/stop"
	wait "$churn"
	echo "requests: $(grep -c '^sendto(' "$trace"), receives: $(grep -c '^recvmsg(' "$trace")"
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot list network interfaces: interfaces kept changing while being listed"
	[ ! -e "$WORK/myMAC" ]
	[ "$(grep -c '^sendto(' "$trace")" -eq 8 ]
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
	check_directory_named_mymac run_mymac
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
	[ -n "${DENY_SYSCALL:-}" ] ||
	    skip_outside_ci "tests/helpers/deny_syscall.cpp does not know this CPU's system calls"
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
		{ dd if=/dev/zero of="$1/fill" bs=4096 2>/dev/null || true; }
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

	# A limit inside the line: the first write stops at the limit, and
	# the next one fails.
	ip -n "$NS" link del br0
	add_veth_pairs 150
	rm "$WORK/myMAC"
	ip netns exec "$NS" sh -c 'cd "$1" && prlimit --fsize=1024 "$2"
		echo "rc=$?"' sh "$WORK" "$MYMAC" 2>&1 | cat >"$WORK.out"
	[ "$(cat "$WORK.out")" = "$(printf 'mymac: cannot write myMAC: File too large\nrc=1')" ]
	[ "$(stat -c %s "$WORK/myMAC")" -eq 1024 ]
	[ "$(head -c 1024 "$WORK/myMAC")" = "$(kernel_line | head -c 1024)" ]
}

@test "a read-only directory ends the run when myMAC is created" {
	status=0
	ip netns exec "$NS" unshare -m sh -c '
		mount -t tmpfs -o ro tmpfs "$1" && cd "$1" && exec "$2"' sh \
	    "$WORK" "$MYMAC" >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot write myMAC: Read-only file system"
}

# Which call of its name, 1 for the first, is the ($4 + 1)th call of
# $2 at or after the first line holding $3 in the strace output $1.
call_number() {
	awk -v call="$2" -v after="$3" -v skip="${4:-0}" '
		index($0, after) { seen = 1 }
		index($0, call "(") == 1 {
			n++
			if (seen && skip-- == 0) { print n; exit }
		}' "$1"
}

# Runs mymac in the host under strace with the arguments $@, as
# run_in_host does. (LeakSanitizer, in a sanitized build, cannot run
# under ptrace.)
run_traced() {
	run_in_host env ASAN_OPTIONS=detect_leaks=0 strace -qq "$@" "$MYMAC"
}

@test "a failure of any system call ends the run in its step and leaves the file as that step should" {
	require_tools strace
	add_known_interfaces
	add_veth_pairs 300
	local want
	want="$(kernel_line)"
	echo old >"$WORK/myMAC"
	run_traced -o "$BATS_TEST_TMPDIR/trace"
	[ "$status" -eq 0 ]
	assert_file "$want"

	# A call is picked by its name and where it stands in the run: the
	# first after a line that holds the text given, or later ones.
	local call after skip errno reason file n cases=0
	while IFS='|' read -r call after skip errno reason file; do
		n="$(call_number "$BATS_TEST_TMPDIR/trace" "$call" "$after" "$skip")"
		[ -n "$n" ] || { echo "no $call after '$after' in the run" >&2; return 1; }
		echo old >"$WORK/myMAC"
		run_traced -o /dev/null -e trace="$call" \
		    -e inject="$call:error=$errno:when=$n"
		echo "$call #$n $errno: status $status, $(cat "$WORK.stderr")"
		if [ "$errno" = EINTR ] && [ -z "$reason" ]; then
			# Taken again, and the run goes on as if nothing happened.
			[ "$status" -eq 0 ]
			assert_streams ""
			assert_file "$want"
			cases=$((cases + 1))
			continue
		fi
		[ "$status" -eq 1 ]
		assert_streams "mymac: $reason"
		case "$file" in
		old) [ "$(cat "$WORK/myMAC")" = old ] ;;
		none) [ ! -e "$WORK/myMAC" ] && [ ! -L "$WORK/myMAC" ] ;;
		empty) [ -f "$WORK/myMAC" ] && [ ! -s "$WORK/myMAC" ] ;;
		whole) assert_file "$want" ;;
		*) echo "bad case: $file" >&2; return 1 ;;
		esac
		cases=$((cases + 1))
	done <<-'CASES'
		unlink|unlink("myMAC"|0|EACCES|cannot remove myMAC: Permission denied|old
		unlink|unlink("myMAC"|0|EPERM|cannot remove myMAC: Operation not permitted|old
		unlink|unlink("myMAC"|0|EBUSY|cannot remove myMAC: Device or resource busy|old
		unlink|unlink("myMAC"|0|EIO|cannot remove myMAC: Input/output error|old
		unlink|unlink("myMAC"|0|ENOMEM|cannot remove myMAC: Cannot allocate memory|old
		socket|socket(AF_NETLINK|0|EMFILE|cannot list network interfaces: Too many open files|none
		socket|socket(AF_NETLINK|0|ENFILE|cannot list network interfaces: Too many open files in system|none
		socket|socket(AF_NETLINK|0|ENOBUFS|cannot list network interfaces: No buffer space available|none
		socket|socket(AF_NETLINK|0|ENOMEM|cannot list network interfaces: Cannot allocate memory|none
		socket|socket(AF_NETLINK|0|EACCES|cannot list network interfaces: Permission denied|none
		sendto|sendto(|0|ENOBUFS|cannot list network interfaces: No buffer space available|none
		sendto|sendto(|0|ENOMEM|cannot list network interfaces: Cannot allocate memory|none
		sendto|sendto(|0|EPERM|cannot list network interfaces: Operation not permitted|none
		sendto|sendto(|0|EINTR||
		recvmsg|recvmsg(|0|ENOBUFS|cannot list network interfaces: No buffer space available|none
		recvmsg|recvmsg(|0|ENOMEM|cannot list network interfaces: Cannot allocate memory|none
		recvmsg|recvmsg(|0|EINTR||
		recvmsg|recvmsg(|2|ENOBUFS|cannot list network interfaces: No buffer space available|none
		recvmsg|recvmsg(|2|ENOMEM|cannot list network interfaces: Cannot allocate memory|none
		recvmsg|recvmsg(|2|EINTR||
		recvmsg|recvmsg(|5|EINTR||
		openat|openat(AT_FDCWD, "myMAC"|0|EACCES|cannot write myMAC: Permission denied|none
		openat|openat(AT_FDCWD, "myMAC"|0|EDQUOT|cannot write myMAC: Disk quota exceeded|none
		openat|openat(AT_FDCWD, "myMAC"|0|ENOSPC|cannot write myMAC: No space left on device|none
		openat|openat(AT_FDCWD, "myMAC"|0|EMFILE|cannot write myMAC: Too many open files|none
		openat|openat(AT_FDCWD, "myMAC"|0|ENFILE|cannot write myMAC: Too many open files in system|none
		openat|openat(AT_FDCWD, "myMAC"|0|EROFS|cannot write myMAC: Read-only file system|none
		openat|openat(AT_FDCWD, "myMAC"|0|EIO|cannot write myMAC: Input/output error|none
		openat|openat(AT_FDCWD, "myMAC"|0|ENOMEM|cannot write myMAC: Cannot allocate memory|none
		openat|openat(AT_FDCWD, "myMAC"|0|EINTR||
		newfstatat|openat(AT_FDCWD, "myMAC"|0|EIO|cannot write myMAC: Input/output error|empty
		newfstatat|openat(AT_FDCWD, "myMAC"|0|ENOMEM|cannot write myMAC: Cannot allocate memory|empty
		write|openat(AT_FDCWD, "myMAC"|0|EIO|cannot write myMAC: Input/output error|empty
		write|openat(AT_FDCWD, "myMAC"|0|ENOSPC|cannot write myMAC: No space left on device|empty
		write|openat(AT_FDCWD, "myMAC"|0|EDQUOT|cannot write myMAC: Disk quota exceeded|empty
		write|openat(AT_FDCWD, "myMAC"|0|EFBIG|cannot write myMAC: File too large|empty
		write|openat(AT_FDCWD, "myMAC"|0|EINTR||
		close|openat(AT_FDCWD, "myMAC"|0|EIO|cannot write myMAC: Input/output error|whole
		close|openat(AT_FDCWD, "myMAC"|0|ENOSPC|cannot write myMAC: No space left on device|whole
		close|openat(AT_FDCWD, "myMAC"|0|EDQUOT|cannot write myMAC: Disk quota exceeded|whole
		close|openat(AT_FDCWD, "myMAC"|0|EINTR|cannot write myMAC: Interrupted system call|whole
	CASES
	[ "$cases" -eq 41 ]
}

@test "a write that writes nothing is a failure, not taken again" {
	require_tools strace
	add_known_interfaces
	run_traced -o "$BATS_TEST_TMPDIR/trace"
	[ "$status" -eq 0 ]
	local n
	n="$(call_number "$BATS_TEST_TMPDIR/trace" write 'openat(AT_FDCWD, "myMAC"')"
	[ -n "$n" ]

	# Only the file's write writes nothing: the C library would take the
	# diagnostic's write again and again.
	echo old >"$WORK/myMAC"
	run_in_host timeout 20 env ASAN_OPTIONS=detect_leaks=0 strace -qq \
	    -o /dev/null -e trace=write -e inject="write:retval=0:when=$n" "$MYMAC"
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot write myMAC: Input/output error"
	[ -f "$WORK/myMAC" ] && [ ! -s "$WORK/myMAC" ]
}

@test "a kill from outside leaves what the run had reached, and the shell sees the signal" {
	require_tools strace
	add_known_interfaces
	local call signal number file
	while read -r call signal number file; do
		echo old >"$WORK/myMAC"
		# The call is held back, and the run killed there. Each command
		# execs the next, so $! is strace, whose child is mymac.
		ip netns exec "$NS" sh -c 'cd "$1" && shift && exec "$@"' sh \
		    "$WORK" env ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null \
		    -e trace="$call" -e inject="$call:delay_enter=3000000:when=1" \
		    "$MYMAC" >"$WORK.stdout" 2>"$WORK.stderr" &
		local tracer=$! pid= i=0
		# Held when it runs mymac and is stopped for its tracer.
		while [ $i -lt 100 ]; do
			pid="$(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null)" || true
			pid="${pid% }"
			[ -n "$pid" ] && [ "/proc/$pid/exe" -ef "$MYMAC" ] &&
			    [ "$(awk '{ print $3 }' "/proc/$pid/stat")" = t ] && break
			sleep 0.05; i=$((i + 1))
		done
		[ $i -lt 100 ] || { echo "$call: mymac never held" >&2; return 1; }
		kill "-$signal" "$pid"
		status=0
		wait "$tracer" || status=$?
		echo "$call $signal: status $status"
		[ "$status" -eq $((128 + number)) ]
		case "$file" in
		old) [ "$(cat "$WORK/myMAC")" = old ] ;;
		none) [ ! -e "$WORK/myMAC" ] ;;
		empty) [ -f "$WORK/myMAC" ] && [ ! -s "$WORK/myMAC" ] ;;
		esac
	done <<-'CASES'
		unlink KILL 9 old
		socket KILL 9 none
		write KILL 9 empty
		socket TERM 15 none
	CASES
}

@test "an entry planted between the removal and the creation is never written through" {
	require_tools strace
	add_known_interfaces
	local want
	want="$(kernel_line)"
	local T="$BATS_TEST_TMPDIR" kind plant reason cases=0
	while IFS='|' read -r kind reason; do
		rm -rf "$WORK/myMAC" "$T/target" "$T/nowhere" "$T/read"
		echo old >"$WORK/myMAC"
		echo keep >"$T/target"

		# The removal's return is held back while the entry is put at
		# the free name, as another program could at any time.
		ip netns exec "$NS" sh -c 'cd "$1" && shift && exec "$@"' sh \
		    "$WORK" timeout 20 env ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null \
		    -e trace=unlink -e inject=unlink:delay_exit=1500000 "$MYMAC" \
		    >"$WORK.stdout" 2>"$WORK.stderr" &
		local run=$! i=0
		while [ -e "$WORK/myMAC" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
		local holder=
		case "$kind" in
		link) ln -s "$T/target" "$WORK/myMAC" ;;
		dangling) ln -s "$T/nowhere" "$WORK/myMAC" ;;
		hardlink) ln "$T/target" "$WORK/myMAC" ;;
		fifo) mkfifo "$WORK/myMAC" ;;
		heldfifo)
			# Opened for reading and writing by its planter, so that an
			# open for writing would not wait.
			mkfifo "$WORK/myMAC"
			sleep 10 <>"$WORK/myMAC" & holder=$!
			;;
		file) printf 'theirs\n' >"$WORK/myMAC" ;;
		esac
		# The run ends by itself, waiting for no reader.
		status=0
		wait "$run" || status=$?
		echo "$kind: status $status, $(cat "$WORK.stderr")"
		case "$kind" in
		file)
			[ "$status" -eq 0 ]
			assert_streams ""
			[ "$(cat "$WORK/myMAC")" = "$(printf 'theirs\n%s' "$want")" ]
			;;
		*)
			[ "$status" -eq 1 ]
			assert_streams "mymac: cannot write myMAC: $reason"
			[ "$(cat "$T/target")" = keep ]
			[ ! -e "$T/nowhere" ]
			;;
		esac
		case "$kind" in
		link|dangling) [ -L "$WORK/myMAC" ] ;;
		fifo|heldfifo) [ -p "$WORK/myMAC" ] ;;
		esac
		if [ -n "$holder" ]; then
			# Nothing reached the FIFO.
			[ -z "$(timeout 1 cat "$WORK/myMAC" || true)" ]
			kill "$holder"
		fi
		cases=$((cases + 1))
	done <<-'CASES'
		link|Too many levels of symbolic links
		dangling|Too many levels of symbolic links
		hardlink|Too many links
		fifo|No such device or address
		heldfifo|Not a regular file
		file|
	CASES
	[ "$cases" -eq 6 ]
}

# Runs mymac in the host under a limit of $1 KiB of address space, as
# run_mymac does.
run_limited() {
	run_in_host sh -c 'ulimit -v "$1" && exec "$2"' sh "$1" "$MYMAC"
}

# Sets $least to the least limit from $2 KiB up, to within 4 KiB, under
# which the run ends with status $1.
least_limit() {
	local lo="$2" hi=65536 mid
	while [ $((hi - lo)) -gt 4 ]; do
		mid=$(((lo + hi) / 2))
		run_limited "$mid"
		if [ "$status" -eq "$1" ]; then hi=$mid; else lo=$mid; fi
	done
	least=$hi
}

@test "memory running out anywhere is a failure of its step, never an abort" {
	if [ "${MYMAC_SANITIZED:-0}" = 1 ]; then
		skip "a sanitized build reserves more address space than a limit here leaves"
	fi
	add_veth_pairs 2000
	local want
	want="$(kernel_line)"

	# The least limit under which the C library starts the program at
	# all (below it the start-up itself dies, before any code of ours),
	# found where the run fails at once without allocating anything:
	# at a directory named myMAC.
	mkdir "$WORK/myMAC"
	local least
	least_limit 1 256
	local start=$least
	run_limited "$start"
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot remove myMAC: Is a directory"
	# Just under it the start-up dies by SIGSEGV, or exits 127 after the
	# C library's own message, as docs/linux.md says: never an abort, and
	# never a status of ours.
	run_limited $((start - 4))
	echo "at $((start - 4)) KiB: status $status, $(cat "$WORK.stderr")"
	[ "$status" -eq 139 ] || { [ "$status" -eq 127 ] &&
	    grep -q '^Fatal glibc error: ' "$WORK.stderr"; }
	rmdir "$WORK/myMAC"
	# The least limit under which the whole run succeeds.
	least_limit 0 "$start"
	local enough=$least
	echo "starts at $start KiB, succeeds from $enough KiB"
	[ "$enough" -gt "$start" ]

	local limit failures=0 step=$(((enough - start) / 60 + 1))
	for limit in $(seq "$start" "$step" $((enough + 64))); do
		echo old >"$WORK/myMAC"
		run_limited "$limit"
		case "$status" in
		0)
			assert_streams ""
			assert_file "$want"
			;;
		1)
			assert_streams "mymac: cannot list network interfaces: Cannot allocate memory"
			[ ! -e "$WORK/myMAC" ]
			failures=$((failures + 1))
			;;
		*)
			echo "limit $limit KiB: status $status, $(cat "$WORK.stderr")" >&2
			return 1
			;;
		esac
	done
	echo "$failures runs out of memory"
	[ "$failures" -gt 0 ]
}

@test "a datagram from another netlink port than the kernel's is never taken" {
	require_tools strace pgrep
	add_known_interfaces
	local want
	want="$(kernel_line)"

	# mymac's first receive is held back while a second socket sends it a
	# link of the same sequence number; its port is found from the
	# socket's inode in the kernel's table of netlink sockets.
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1"
		env ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e trace=recvmsg \
		    -e inject=recvmsg:delay_enter=1500000:when=1 "$2" & tracer=$!
		port= i=0
		while [ -z "$port" ] && [ $i -lt 100 ]; do
			sleep 0.05; i=$((i + 1))
			pid="$(pgrep -P $tracer)" || continue
			inodes="$(ls -l /proc/$pid/fd | sed -n "s/.*socket:\[\([0-9]*\)\]/\1/p")"
			port="$(echo "$inodes" | awk "NR == FNR { s[\$1] = 1; next }
				\$2 == 0 && (\$NF in s) && \$5 > 0 { print \$3 }" - /proc/net/netlink)"
		done
		[ -n "$port" ] || { echo "no netlink socket of mymac found" >&2; exit 1; }
		forger="$("$3" "$port" 1)" || exit 1
		wait $tracer || exit 1
		grep -c "nl_pid=$forger," trace' sh "$WORK" "$MYMAC" "$FORGE_LINK" \
	    >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	cat "$WORK.stderr"
	[ "$status" -eq 0 ]
	# It reached mymac, which left it out.
	[ "$(cat "$WORK.stdout")" -ge 1 ]
	assert_file "$want"
}

@test "a broken or closed standard error does not change the status" {
	require_tools python3
	mkdir "$WORK/myMAC"
	# The reader of standard error has gone before mymac writes to it;
	# the caller leaves SIGPIPE as it found it, as most do.
	run_in_host python3 -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
print(subprocess.run([sys.argv[1]], stderr=w).returncode)' "$MYMAC"
	[ "$status" -eq 0 ]
	[ "$(cat "$WORK.stdout")" = 1 ]

	run_in_host sh -c 'exec "$1" 2>&-' sh "$MYMAC"
	[ "$status" -eq 1 ]
	[ -d "$WORK/myMAC" ]

	# With every standard stream closed a run is still whole.
	rmdir "$WORK/myMAC"
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:00:05
	run_in_host sh -c 'exec "$1" <&- >&- 2>&-' sh "$MYMAC"
	[ "$status" -eq 0 ]
	assert_file 020000000005
}
