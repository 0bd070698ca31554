# Helpers for tests that run mymac on a host of known interfaces: a
# network namespace that each test makes and always removes.

# Skips the file where namespaces cannot be made, unless in CI.
require_netns() {
	local probe="mymac-probe-$$"
	if ip netns add "$probe" 2>/dev/null; then
		ip netns del "$probe"
		return 0
	fi
	if [ "${CI:-}" = true ]; then
		echo "cannot make a network namespace (are we root?)" >&2
		return 1
	fi
	skip "needs root to make network namespaces"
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

# Runs mymac with any arguments inside the namespace, in $WORK; keeps
# stdout in $WORK.stdout and stderr in $WORK.stderr, and sets $status.
run_mymac() {
	status=0
	ip netns exec "$NS" sh -c 'cd "$1" && shift && exec "$@"' sh \
	    "$WORK" "$MYMAC" "$@" >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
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
