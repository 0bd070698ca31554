#!/usr/bin/env bats
# The universal macOS binary $MACOS, checked as far as a Linux machine
# can: nothing here runs it. $MACOS_MISSING names what the build lacked
# to make it, if anything; $MACOS_MIN is the oldest macOS it is built
# for. The tools are Debian's llvm-14, python3, cmake and taskset. One
# test links the slices again in their trees, $MACOS_BUILD/macos-<cpu>.

load ../helpers/netns

CPUS="arm64 x86_64"

setup_file() {
	local why= tool cpu
	for tool in llvm-lipo-14 llvm-otool-14 llvm-objdump-14 python3 cmake taskset; do
		command -v "$tool" >/dev/null || why="$why needs $tool"
	done
	if [ -n "${MACOS_MISSING:-}" ]; then
		why="no macOS build: it needs $MACOS_MISSING"
	elif [ ! -f "${MACOS:-}" ]; then
		why="no macOS binary at ${MACOS:-(none)}"
	fi
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	# Each slice as a file of its own: llvm-otool-14 reads only the first
	# slice of a universal file, whatever -arch says.
	for cpu in $CPUS; do
		llvm-lipo-14 "$MACOS" -thin "$cpu" -output "$BATS_FILE_TMPDIR/mymac-$cpu"
	done
}

setup() {
	skip_if_file_skipped
}

# Prints the path of the slice for the CPU $1.
slice() {
	echo "$BATS_FILE_TMPDIR/mymac-$1"
}

@test "the universal binary holds an arm64 and an x86_64 slice, each an executable for its CPU" {
	llvm-lipo-14 -info "$MACOS"
	[ "$(llvm-lipo-14 -archs "$MACOS" | tr ' ' '\n' | grep . | LC_ALL=C sort | tr '\n' ' ')" = "arm64 x86_64 " ]
	local cpu header
	for cpu in $CPUS; do
		header="$(llvm-otool-14 -hv "$(slice "$cpu")")"
		echo "$header"
		[ "$(awk 'NR == 3 { print $2, $5 }' <<<"$header")" = "$(tr a-z A-Z <<<"$cpu") EXECUTE" ]
		# macOS randomises only a position-independent executable.
		[[ "$(awk 'NR == 3' <<<"$header")" == *" PIE"* ]]
	done
}

@test "each slice is stamped for macOS $MACOS_MIN or later" {
	local cpu commands version
	for cpu in $CPUS; do
		commands="$(llvm-otool-14 -l "$(slice "$cpu")")"
		version="$(grep -A 5 'cmd LC_BUILD_VERSION' <<<"$commands")"
		echo "$cpu: $version"
		grep -qx ' *platform macos' <<<"$version"
		grep -qx " *minos $MACOS_MIN" <<<"$version"
		# One stamp only, and no older kind of version command.
		[ "$(grep -c -e 'cmd LC_BUILD_VERSION' -e 'cmd LC_VERSION_MIN' <<<"$commands")" -eq 1 ]
	done
}

@test "each slice links /usr/lib/libSystem.B.dylib alone, with the C++ library inside" {
	local cpu libs imports
	for cpu in $CPUS; do
		libs="$(llvm-otool-14 -L "$(slice "$cpu")" | tail -n +2 | awk '{ print $1 }')"
		echo "$cpu: $libs"
		[ "$libs" = /usr/lib/libSystem.B.dylib ]
		# No C++ symbol is taken from outside: libc++ is linked in.
		imports="$(llvm-objdump-14 --macho --bind --lazy-bind --weak-bind "$(slice "$cpu")" | awk 'NF > 3 && $NF ~ /^_/ { print $NF }')"
		[ -n "$imports" ]
		[ -z "$(grep '^__Z' <<<"$imports")" ] || { grep '^__Z' <<<"$imports"; return 1; }
	done
}

@test "each slice takes getifaddrs, freeifaddrs and the file calls from libSystem" {
	local cpu call bound
	for cpu in $CPUS; do
		bound="$(llvm-objdump-14 --macho --bind --lazy-bind "$(slice "$cpu")")"
		# On x86_64 the stat calls are those of 64-bit inode numbers,
		# named with a suffix.
		for call in getifaddrs freeifaddrs unlink lstat open fstat write close fcntl signal strerror; do
			grep -Eq " libSystem +_$call(\\\$INODE64)?\$" <<<"$bound" || { echo "$cpu: no _$call from libSystem" >&2; return 1; }
		done
	done
}

@test "the arm64 slice carries an ad hoc signature whose page hashes are its bytes'" {
	[[ "$(llvm-otool-14 -l "$(slice arm64)")" == *"cmd LC_CODE_SIGNATURE"* ]]
	run python3 "$BATS_TEST_DIRNAME/../helpers/macho_signature.py" "$MACOS" arm64
	echo "$output"
	[ "$status" -eq 0 ]
	[[ "$output" == *"identifier mymac,"* ]]

	# One byte changed in its code, and the hashes no longer match.
	local copy="$BATS_TEST_TMPDIR/mymac"
	cp "$(slice arm64)" "$copy"
	python3 "$BATS_TEST_DIRNAME/../helpers/macho_signature.py" "$copy" arm64
	printf '\377' | dd of="$copy" bs=1 seek=20000 conv=notrunc 2>/dev/null
	run python3 "$BATS_TEST_DIRNAME/../helpers/macho_signature.py" "$copy" arm64
	echo "$output"
	[ "$status" -eq 1 ]
	[[ "$output" == *"page hashes differ"* ]]
}

@test "no slice names a file of the machine that built it" {
	local cpu map
	for cpu in $CPUS; do
		# A debug map names each object file linked, by its path.
		map="$(llvm-nm-14 -a "$(slice "$cpu")" | grep -E ' (SO|OSO|SOL) ' || true)"
		[ -z "$map" ] || { echo "$cpu: $(head -n 5 <<<"$map")" >&2; return 1; }
		[ -z "$(grep -a -o -E '/(tmp|work|home|root|opt|build)/[[:print:]]*' "$(slice "$cpu")" | head -n 5)" ]
	done
}

@test "each slice has a UUID of its own" {
	local cpu uuids=
	for cpu in $CPUS; do
		uuids="$uuids $(llvm-otool-14 -l "$(slice "$cpu")" | awk '$1 == "uuid" { print $2 }')"
	done
	echo "$uuids"
	[ "$(wc -w <<<"$uuids")" -eq 2 ]
	[ "$(tr ' ' '\n' <<<"$uuids" | grep . | sort -u | wc -l)" -eq 2 ]
}

@test "each slice is the same bytes when linked with one CPU as with all, its signature whole" {
	# Zig's linker hashes its output for the UUID in as many pieces as
	# it has threads, one per CPU that it may use.
	local allowed one cpu cpus tree
	allowed="$(awk '$1 == "Cpus_allowed_list:" { print $2 }' /proc/self/status)"
	one="${allowed%%[-,]*}"
	[ "$(nproc)" -gt 1 ] || skip_outside_ci "needs more than one CPU to link with"
	for cpu in $CPUS; do
		# The build's own slice tree links again, and gets its slice back
		# as it was, with its time, in teardown.
		tree="$MACOS_BUILD/macos-$cpu"
		mv "$tree/mymac" "$BATS_TEST_TMPDIR/built-$cpu"
		for cpus in "$one" "$allowed"; do
			rm -f "$tree/mymac"
			taskset -c "$cpus" cmake --build "$tree" --target mymac >/dev/null
			echo "$cpu, CPUs $cpus: $(llvm-otool-14 -l "$tree/mymac" | awk '$1 == "uuid" { print $2 }')"
			cmp "$tree/mymac" "$(slice "$cpu")"
		done
		[ "$cpu" != arm64 ] ||
			python3 "$BATS_TEST_DIRNAME/../helpers/macho_signature.py" "$tree/mymac" arm64
		mv -f "$BATS_TEST_TMPDIR/built-$cpu" "$tree/mymac"
	done
}

teardown() {
	local cpu
	for cpu in $CPUS; do
		[ ! -f "$BATS_TEST_TMPDIR/built-$cpu" ] ||
			mv -f "$BATS_TEST_TMPDIR/built-$cpu" "$MACOS_BUILD/macos-$cpu/mymac"
	done
}
