#!/usr/bin/env bats
# The systemd units ($UNITS: mymac.service and mymac.timer): what systemd
# makes of them, whether a run keeps to the service's system call filter,
# and the service's command run the way the service runs it, as far as a
# test can: with the built mymac ($MYMAC) under a user of
# no account, in a fresh state directory, on a host of known interfaces,
# with every socket family but AF_NETLINK refused ($DENY_SYSCALL) and the
# rest of the file system read-only.

load ../helpers/netns

setup_file() {
	local why=
	command -v systemd-analyze >/dev/null || why="needs systemd-analyze (systemd)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
}

setup() {
	skip_if_file_skipped
	SERVICE="$UNITS/mymac.service"
	TIMER="$UNITS/mymac.timer"
}

teardown() {
	remove_host
	[ -z "${BIN:-}" ] || rm -rf "$BIN"
}

# Prints the value of the setting $1 in unit file $2, or fails when it
# is not set exactly once.
setting() {
	local values
	values="$(sed -n "s/^$1=//p" "$2")"
	if [ -z "$values" ] || [ "$(wc -l <<<"$values")" -ne 1 ]; then
		echo "$2: $1= is set $(grep -c "^$1=" "$2") times" >&2
		return 1
	fi
	echo "$values"
}

@test "systemd-analyze verify finds nothing to say of the units" {
	# A root of this machine's units with the program where the service
	# runs it, since verify checks that its command is there.
	local root="$BATS_TEST_TMPDIR/root" system=/usr/lib/systemd/system
	[ -d "$system" ] || system=/lib/systemd/system
	mkdir -p "$root/usr/bin" "$root/usr/lib/systemd/system"
	cp -a "$system/." "$root/usr/lib/systemd/system/"
	cp "$SERVICE" "$TIMER" "$root/usr/lib/systemd/system/"
	cp "$MYMAC" "$root/usr/bin/mymac"
	local out rc=0
	out="$(systemd-analyze verify --man=no --root="$root" mymac.service mymac.timer 2>&1)" || rc=$?
	[ -z "$out" ] || { echo "$out" >&2; return 1; }
	[ "$rc" -eq 0 ]
}

@test "systemd-analyze security rates the service's exposure at most 1.0" {
	local out level
	out="$(systemd-analyze security --offline=true --no-pager "$SERVICE" 2>&1)"
	level="$(sed -n 's/^.*Overall exposure level for mymac.service: \([0-9.]*\) .*$/\1/p' <<<"$out")"
	echo "exposure: $level"
	[ -n "$level" ] || { echo "$out" >&2; return 1; }
	awk -v l="$level" 'BEGIN { exit !(l <= 1.0) }'
}

# Prints the system calls of the filter set $1, one a line, with the
# sets it names expanded.
filter_calls() {
	local line
	systemd-analyze syscall-filter --no-pager "$1" | tail -n +2 |
	while read -r line; do
		case "$line" in
		'' | '#'*) ;;
		@*) filter_calls "$line" ;;
		*) echo "$line" ;;
		esac
	done
}

@test "every system call of a run is one that the service's filter allows" {
	command -v strace >/dev/null || skip_outside_ci "needs strace"
	require_netns
	make_host
	add_known_interfaces
	# The service's SystemCallFilter= lines, in order: a list to allow,
	# then lists (~) to take out of it.
	local allowed="$BATS_TEST_TMPDIR/allowed" filter set
	: >"$allowed"
	while read -r filter; do
		if [[ "$filter" == "~"* ]]; then
			for set in ${filter#"~"}; do
				filter_calls "$set"
			done | sort -u | comm -23 "$allowed" - >"$allowed.new"
		else
			{ cat "$allowed"; for set in $filter; do filter_calls "$set"; done; } |
			    sort -u >"$allowed.new"
		fi
		mv "$allowed.new" "$allowed"
	done < <(sed -n 's/^SystemCallFilter=//p' "$SERVICE")
	[ -s "$allowed" ]

	# LeakSanitizer, in a sanitized build, cannot run under a tracer.
	run_in_host env ASAN_OPTIONS=detect_leaks=0 \
	    strace -qq -o "$BATS_TEST_TMPDIR/trace" "$MYMAC"
	[ "$status" -eq 0 ]
	local calls refused
	calls="$(sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' "$BATS_TEST_TMPDIR/trace" | sort -u)"
	[[ "$calls" == *socket* ]]
	refused="$(comm -23 - "$allowed" <<<"$calls")"
	[ -z "$refused" ] || { echo "outside the filter: $refused" >&2; return 1; }
}

@test "the service's command, run as the service runs it, writes the host's line in its state directory" {
	[ -n "${DENY_SYSCALL:-}" ] ||
	    skip_outside_ci "tests/helpers/deny_syscall.cpp does not know this CPU's system calls"
	require_netns
	[ "$(setting Type "$SERVICE")" = oneshot ]
	[ "$(setting ExecStart "$SERVICE")" = /usr/bin/mymac ]
	[ "$(setting DynamicUser "$SERVICE")" = yes ]
	[ "$(setting StateDirectory "$SERVICE")" = mymac ]
	[ "$(setting WorkingDirectory "$SERVICE")" = /var/lib/mymac ]
	[ "$(setting RestrictAddressFamilies "$SERVICE")" = AF_NETLINK ]
	[ "$(grep '^CapabilityBoundingSet=' "$SERVICE")" = CapabilityBoundingSet= ]
	! grep -q '^PrivateNetwork=' "$SERVICE" || return 1
	local umask
	umask="$(setting UMask "$SERVICE")"

	NS="mymac-unit-$$-${BATS_TEST_NUMBER}"
	ip netns add "$NS"
	add_known_interfaces
	# A state directory as systemd makes it for a dynamic user: new,
	# 0755 and owned by that user, whose uid has no account.
	local uid=$((61184 + $$ % 4000))
	WORK="$BATS_TEST_TMPDIR/state/mymac"
	mkdir -p "$WORK"
	chmod 755 "$WORK"
	chown "$uid:$uid" "$WORK"
	# The programs the uid runs, where it can reach them: the build tree
	# may be under a directory that only root may enter, such as /root.
	BIN="$(mktemp -d /tmp/mymac-unit-bin.XXXXXX)"
	chmod 755 "$BIN"
	install -m 755 "$MYMAC" "$BIN/mymac"
	install -m 755 "$DENY_SYSCALL" "$BIN/deny_syscall"

	# In a mount namespace of its own every mount is made read-only
	# but the state directory; then the run drops to the uid, with no
	# capabilities and no new privileges, and only AF_NETLINK sockets.
	local jail='
		state="$1" umask="$2" uid="$3"
		shift 3
		mount --make-rprivate /
		awk "{ print \$2 }" /proc/self/mounts | while read -r m; do
			mount -o remount,bind,ro "$m" 2>/dev/null || true
		done
		mount --bind "$state" "$state"
		mount -o remount,bind,rw "$state"
		if touch "$state/../probe" 2>/dev/null; then
			echo "the file system is writable outside $state" >&2
			exit 3
		fi
		cd "$state" && umask "$umask" &&
		    exec setpriv --reuid="$uid" --regid="$uid" --clear-groups \
			--no-new-privs --inh-caps=-all --bounding-set=-all "$@"'
	local run=(ip netns exec "$NS" unshare -m sh -c "$jail" sh
	    "$WORK" "$umask" "$uid" "$BIN/deny_syscall" other-sockets 97)

	# The jail refuses an Internet socket...
	status=0
	"${run[@]}" bash -c 'exec 3<>/dev/udp/192.0.2.1/9' 2>"$BATS_TEST_TMPDIR/inet" ||
	    status=$?
	[ "$status" -ne 0 ]
	grep -q 'Address family not supported by protocol' "$BATS_TEST_TMPDIR/inet"

	# ...and mymac lists the host and writes its line there.
	status=0
	"${run[@]}" "$BIN/mymac" >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	[ "$status" -eq 0 ] || { cat "$WORK.stderr" >&2; return 1; }
	assert_streams ""
	assert_file "$KNOWN_LINE"
	assert_file "$(kernel_line)"
	[ "$(stat -c '%u %a' "$WORK/myMAC")" = "$uid $(printf '%o' $((0666 & ~8#$umask)))" ]
	[ "$(ls -A "$WORK")" = myMAC ]
}
