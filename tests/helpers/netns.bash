# Helpers for tests that run mymac on a host of known interfaces: a
# network namespace that each test makes and always removes.

# Skips the test for the reason $1. In CI, where every test must run,
# fails instead.
skip_outside_ci() {
	if [ "${CI:-}" = true ]; then
		echo "$1" >&2
		return 1
	fi
	skip "$1"
}

# The same for a whole file, from setup_file, where this bats cannot
# skip: each test's setup then skips, through skip_if_file_skipped.
skip_file() {
	if [ "${CI:-}" = true ]; then
		echo "$1" >&2
		return 1
	fi
	export MYMAC_SKIP="$1"
}

skip_if_file_skipped() {
	[ -z "${MYMAC_SKIP:-}" ] || skip "$MYMAC_SKIP"
}

# Prints why network namespaces cannot be made here, if they cannot.
netns_unavailable() {
	local probe="mymac-probe-$$"
	if ! ip netns add "$probe" 2>/dev/null; then
		echo "needs root to make network namespaces"
	elif ! ip netns exec "$probe" true 2>/dev/null; then
		# ip netns exec remounts / as a slave, which fails where / is
		# not a mount point, as in a plain chroot.
		ip netns del "$probe"
		echo "cannot enter a network namespace here (is / a mount point?)"
	else
		ip netns del "$probe"
	fi
}

# Skips the test where namespaces cannot be made, unless in CI.
require_netns() {
	local why
	why="$(netns_unavailable)"
	[ -z "$why" ] || skip_outside_ci "$why"
}

# Makes the namespace $NS and the working directory $WORK.
make_host() {
	NS="mymac-test-$$-${BATS_TEST_NUMBER}"
	ip netns add "$NS"
	WORK="$BATS_TEST_TMPDIR/work"
	mkdir -p "$WORK"
}

remove_host() {
	[ -n "${NS:-}" ] && ip netns del "$NS" 2>/dev/null || true
}

# The kernel's view of the host: every interface but loopback with a
# 6-byte address, in the order ip(8) lists them, as mymac writes it.
kernel_line() {
	ip -n "$NS" -o link | awk '
	{
		for (i = 1; i < NF; i++)
			if ($i ~ /^link\//) {
				if ($i != "link/loopback" && length($(i + 1)) == 17)
					printf "%s", $(i + 1)
				break
			}
	}' | tr -d ':'
	echo
}

# Runs the command $@ inside the namespace, in $WORK; keeps stdout in
# $WORK.stdout and stderr in $WORK.stderr, and sets $status.
run_in_host() {
	status=0
	ip netns exec "$NS" sh -c 'cd "$1" && shift && exec "$@"' sh \
	    "$WORK" "$@" >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
}

# Runs mymac with any arguments the same way.
run_mymac() {
	run_in_host "$MYMAC" "$@"
}

# Fails unless myMAC in $WORK holds exactly $1 and a line feed.
assert_file() {
	local want got
	want="$(printf '%s\n' "$1" | od -An -tx1)"
	got="$(od -An -tx1 "$WORK/myMAC")"
	if [ "$want" != "$got" ]; then
		echo "myMAC holds:" >&2
		od -c "$WORK/myMAC" >&2
		echo "expected: $1" >&2
		return 1
	fi
}

# Fails unless the run printed nothing on stdout and exactly $1 on stderr.
assert_streams() {
	[ ! -s "$WORK.stdout" ] || { echo "stdout: $(cat "$WORK.stdout")" >&2; return 1; }
	local err
	err="$(cat "$WORK.stderr")"
	if [ "$err" != "$1" ]; then
		echo "stderr: '$err', expected '$1'" >&2
		return 1
	fi
	[ -z "$1" ] || [ "$(wc -l <"$WORK.stderr")" -eq 1 ]
}

# Gives $NS a veth pair up with IPv4 and IPv6 addresses, a bridge, a
# second pair that stays down and repeats an address of the first, and a
# tun device without a hardware address. Sets $KNOWN_LINE to what mymac
# writes for them, in the kernel's (ifindex) order.
add_known_interfaces() {
	ip -n "$NS" link add va index 10 type veth peer name vb index 11
	ip -n "$NS" link set va address 02:00:00:00:01:0A
	ip -n "$NS" link set vb address 02:00:00:00:01:0b
	ip -n "$NS" link add br0 index 12 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:02:00
	ip -n "$NS" link add vc index 13 type veth peer name vd index 14
	ip -n "$NS" link set vc address 02:00:00:00:01:0a
	ip -n "$NS" link set vd address 0e:ab:cd:ef:01:23
	ip -n "$NS" tuntap add tun0 mode tun
	ip -n "$NS" link set lo up
	ip -n "$NS" link set va up
	ip -n "$NS" link set vb up
	ip -n "$NS" link set br0 up
	ip -n "$NS" addr add 192.0.2.1/24 dev va
	ip -n "$NS" addr add 2001:db8::1/64 dev va
	ip -n "$NS" addr add 198.51.100.1/24 dev vb
	KNOWN_LINE=02000000010a02000000010b020000000200
	KNOWN_LINE+=02000000010a0eabcdef0123
}

# Gives $NS $1 bridges, b1 to bN at ifindex 101 on, with the addresses
# 02:00:00:00:00:01 on, in one batch.
add_bridges() {
	local i batch="$BATS_TEST_TMPDIR/bridges"
	for i in $(seq 1 "$1"); do
		printf 'link add b%d index %d type bridge\n' "$i" "$((i + 100))"
		printf 'link set b%d address 02:00:00:00:%02x:%02x\n' \
		    "$i" "$((i / 256))" "$((i % 256))"
	done >"$batch"
	ip -n "$NS" -b "$batch"
}

# Gives $NS $1 veth pairs, 2 x $1 interfaces va1, vb1 to vaN, vbN, with
# the addresses 02:00:00:0a:00:01 and 02:00:00:0b:00:01 on, in one batch.
# Unlike bridges, which take the kernel some 15 ms each to remove, they
# go with their namespace at once.
add_veth_pairs() {
	local i batch="$BATS_TEST_TMPDIR/veths"
	for i in $(seq 1 "$1"); do
		printf 'link add va%d type veth peer name vb%d\n' "$i" "$i"
		printf 'link set va%d address 02:00:00:0a:%02x:%02x\n' \
		    "$i" "$((i / 256))" "$((i % 256))"
		printf 'link set vb%d address 02:00:00:0b:%02x:%02x\n' \
		    "$i" "$((i / 256))" "$((i % 256))"
	done >"$batch"
	ip -n "$NS" -b "$batch"
}
