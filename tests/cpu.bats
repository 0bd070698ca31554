#!/usr/bin/env bats
# The binary built for another CPU ($CPU, a row of the table $CPUS) run
# through that CPU's qemu-user on hosts of known interfaces. qemu hands
# the program the real kernel's netlink dump, converted to the CPU's byte
# order, so the listing is the one the CPU's own kernel would give.

load netns
load cpus

setup_file() {
	local why
	why="$(cpu_unavailable "$CPU")"
	[ -n "$why" ] || why="$(netns_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
}

setup() {
	skip_if_file_skipped
	cpu_row "$CPU"
	make_host
}

teardown() {
	remove_host
}

# The emulator's own faults skip a test, in CI too: no setting here can
# mend them, and the tests of the other CPUs still judge the program.
skip_if_emulator_defect() {
	local why
	why="$(emulator_defect "$CPU")"
	[ -z "$why" ] || skip "$why"
}

run_cpu() {
	run_in_host "$CPU_QEMU" "$CPU_BINARY" "$@"
}

@test "the binary is for its CPU and static" {
	[ "$(elf_cpu "$CPU_BINARY")" = "$CPU" ]
	assert_static "$CPU_BINARY"
}

@test "known interfaces give the kernel's line, byte for byte" {
	skip_if_emulator_defect
	add_known_interfaces
	run_cpu
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file "$KNOWN_LINE"
	assert_file "$(kernel_line)"
}

@test "the order is the host's: swapped addresses swap in the line" {
	skip_if_emulator_defect
	ip -n "$NS" link add first index 20 type bridge
	ip -n "$NS" link add second index 21 type bridge
	ip -n "$NS" link set first address 00:1a:2b:3c:4d:5e
	ip -n "$NS" link set second address 00:1a:2b:3c:4d:5f
	run_cpu
	[ "$status" -eq 0 ]
	assert_file 001a2b3c4d5e001a2b3c4d5f

	ip -n "$NS" link set first address 00:1a:2b:3c:4d:5f
	ip -n "$NS" link set second address 00:1a:2b:3c:4d:5e
	run_cpu
	[ "$status" -eq 0 ]
	assert_file 001a2b3c4d5f001a2b3c4d5e
}

@test "many interfaces span several replies and all come in order" {
	skip_if_emulator_defect
	add_bridges 600
	run_cpu
	[ "$status" -eq 0 ]
	assert_streams ""
	local want
	want="$(kernel_line)"
	[ "${#want}" -eq $((600 * 12)) ]
	assert_file "$want"
}

@test "a host with only loopback gives just the line terminator" {
	skip_if_emulator_defect
	ip -n "$NS" link set lo up
	run_cpu
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file ""
}

@test "a directory named myMAC ends the run and stays" {
	ip -n "$NS" link add br0 type bridge
	mkdir "$WORK/myMAC"
	run_cpu
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot remove myMAC: Is a directory"
	[ -d "$WORK/myMAC" ]
}
