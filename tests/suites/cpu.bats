#!/usr/bin/env bats
# The binary built for another CPU ($CPU, a row of the table $CPUS) run
# through that CPU's qemu-user on hosts of known interfaces. qemu hands
# the program the real kernel's netlink dump, converted to the CPU's byte
# order, so the listing is the one the CPU's own kernel would give.

load ../helpers/netns
load ../helpers/listing
load ../helpers/cpus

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
	check_swapped_order run_cpu
}

@test "many interfaces span several replies and all come in order" {
	skip_if_emulator_defect
	check_many_interfaces run_cpu
}

@test "a host with only loopback gives just the line terminator" {
	skip_if_emulator_defect
	check_only_loopback run_cpu
}

@test "a directory named myMAC ends the run and stays" {
	check_directory_named_mymac run_cpu
}
