# Listing checks that every build of mymac must pass: this machine's and
# each CPU's through its emulator. Each runs the build with the command
# given as its arguments (run_mymac, run_cpu) on the host $NS.

# Swapping two interfaces' addresses swaps them in the line: the order is
# the host's.
check_swapped_order() {
	ip -n "$NS" link add first index 20 type bridge
	ip -n "$NS" link add second index 21 type bridge
	ip -n "$NS" link set first address 00:1a:2b:3c:4d:5e
	ip -n "$NS" link set second address 00:1a:2b:3c:4d:5f
	"$@"
	[ "$status" -eq 0 ]
	assert_file 001a2b3c4d5e001a2b3c4d5f

	ip -n "$NS" link set first address 00:1a:2b:3c:4d:5f
	ip -n "$NS" link set second address 00:1a:2b:3c:4d:5e
	"$@"
	[ "$status" -eq 0 ]
	assert_file 001a2b3c4d5f001a2b3c4d5e
}

# 600 bridges need several dump datagrams; all come, in order.
check_many_interfaces() {
	add_bridges 600
	"$@"
	[ "$status" -eq 0 ]
	assert_streams ""
	local want
	want="$(kernel_line)"
	[ "${#want}" -eq $((600 * 12)) ]
	assert_file "$want"
	[ "${want:0:24}" = 020000000001020000000002 ]
}

# Loopback alone has no hardware address: the file is one line terminator.
check_only_loopback() {
	ip -n "$NS" link set lo up
	"$@"
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_file ""
	[ "$(stat -c %s "$WORK/myMAC")" -eq 1 ]
}

# A directory at the name is never removed: the run ends in its first step.
check_directory_named_mymac() {
	ip -n "$NS" link add br0 type bridge
	mkdir "$WORK/myMAC"
	"$@"
	[ "$status" -eq 1 ]
	assert_streams "mymac: cannot remove myMAC: Is a directory"
	[ -d "$WORK/myMAC" ]
	[ -z "$(ls -A "$WORK/myMAC")" ]
}
