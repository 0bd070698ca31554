#!/usr/bin/env bats
# Every Linux CPU's binary (the table $CPUS) against this machine's own
# ($MYMAC) on one host.

load ../helpers/netns
load ../helpers/cpus

setup_file() {
	local cpu why=
	for cpu in $(cpu_names); do
		[ "$cpu" = "$NATIVE_CPU" ] || why="$why$(cpu_unavailable "$cpu")"
	done
	[ -n "$why" ] || why="$(netns_unavailable)"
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
	remove_host
}

@test "every CPU's binary writes the same file as this machine's" {
	add_known_interfaces
	add_bridges 300
	ip -n "$NS" link set lo up
	run_mymac
	[ "$status" -eq 0 ]
	mv "$WORK/myMAC" "$BATS_TEST_TMPDIR/native"
	[ "$(wc -c <"$BATS_TEST_TMPDIR/native")" -eq $((305 * 12 + 1)) ]

	local cpu
	for cpu in $(cpu_names); do
		[ "$cpu" != "$NATIVE_CPU" ] || continue
		if [ -n "$(emulator_defect "$cpu")" ]; then
			echo "$cpu not judged: $(emulator_defect "$cpu")"
			continue
		fi
		cpu_row "$cpu"
		run_on_cpu "$cpu" "$CPU_BINARY"
		[ "$status" -eq 0 ] || { echo "$cpu: status $status" >&2; return 1; }
		assert_streams ""
		cmp "$BATS_TEST_TMPDIR/native" "$WORK/myMAC" || { echo "$cpu differs" >&2; return 1; }
		rm "$WORK/myMAC"
	done
}
