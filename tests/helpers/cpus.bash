# Helpers for tests of the Linux CPUs' binaries. $CPUS is the table that
# tests/CMakeLists.txt writes: one CPU a line, with its compiler,
# qemu-user, Debian and RPM architectures and the binary built for it.

# Sets CPU_COMPILER, CPU_QEMU, CPU_DEB, CPU_RPM and CPU_BINARY from the
# row of CPU $1; fails if there is none.
cpu_row() {
	local cpu compiler qemu deb rpm binary
	while read -r cpu compiler qemu deb rpm binary; do
		if [ "$cpu" = "$1" ]; then
			CPU_COMPILER="$compiler" CPU_QEMU="$qemu"
			CPU_DEB="$deb" CPU_RPM="$rpm" CPU_BINARY="$binary"
			return 0
		fi
	done <"$CPUS"
	echo "no CPU $1 in $CPUS" >&2
	return 1
}

# The table's CPUs, one a line.
cpu_names() {
	awk '{ print $1 }' "$CPUS"
}

# Prints why CPU $1's binary cannot be built or run here, if it cannot.
cpu_unavailable() {
	cpu_row "$1" 2>&1 || return 0
	if [ ! -x "$CPU_BINARY" ]; then
		echo "needs $CPU_COMPILER for $1"
	elif [ "$1" != "${NATIVE_CPU:-}" ] && ! command -v "$CPU_QEMU" >/dev/null; then
		echo "needs $CPU_QEMU (qemu-user-static) for $1"
	fi
}

# Runs FILE, a program for CPU $1, with the arguments after it: through
# the CPU's qemu-user unless it is the machine's own.
run_on_cpu() {
	local cpu="$1"
	shift
	cpu_row "$cpu"
	if [ "$cpu" = "${NATIVE_CPU:-}" ]; then
		run_in_host "$@"
	else
		run_in_host "$CPU_QEMU" "$@"
	fi
}

# Prints the table's name of the CPU an ELF file $1 is for, from its
# header, or "unknown".
elf_cpu() {
	local header machine class data flags
	header="$(LC_ALL=C readelf -h "$1")" || return 1
	machine="$(sed -n 's/^ *Machine: *//p' <<<"$header")"
	class="$(sed -n 's/^ *Class: *//p' <<<"$header")"
	data="$(sed -n 's/^ *Data: *//p' <<<"$header")"
	flags="$(sed -n 's/^ *Flags: *//p' <<<"$header")"
	[ "$machine" != ARM ] || [[ "$flags" == *hard-float* ]] || machine="ARM soft-float"
	case "$machine|$class|$data" in
	"Advanced Micro Devices X86-64|ELF64|"*little*) echo x86_64 ;;
	"AArch64|ELF64|"*little*) echo aarch64 ;;
	"ARM|ELF32|"*little*) echo armhf ;;
	"RISC-V|ELF64|"*little*) echo riscv64 ;;
	"IBM S/390|ELF64|"*big*) echo s390x ;;
	"PowerPC64|ELF64|"*little*) echo ppc64le ;;
	*) echo unknown ;;
	esac
}

# Fails unless ELF file $1 is linked statically: no program interpreter,
# no shared library needed.
assert_static() {
	if LC_ALL=C readelf -lW "$1" | grep -q 'Requesting program interpreter' ||
	    LC_ALL=C readelf -dW "$1" | grep -q '(NEEDED)'; then
		echo "$1 is dynamically linked" >&2
		return 1
	fi
}

# Prints why CPU $1's qemu-user cannot be trusted with a netlink dump, if
# it cannot. qemu-user 7 (Debian 12 has 7.2) leaves the length of a link
# message's last attribute in the host's byte order when it converts the
# dump for a big-endian CPU (qemu issue 2485, mended in a later release;
# a newer qemu that still had it would fail the tests, not skip them):
# the s390x binary then reads a 4-byte
# attribute as 1,024 bytes long, past its message, and rightly refuses
# the reply. That is a fault of the emulator, not of the program or of an
# s390x kernel, so the listing is not judged there.
emulator_defect() {
	[ "$1" = s390x ] || return 0
	local version
	version="$("qemu-s390x-static" --version 2>/dev/null | sed -n 's/.*version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')"
	[ -n "$version" ] || return 0
	set -- $version
	if [ "$1" -lt 8 ]; then
		echo "qemu-s390x $1.$2 mistranslates the last attribute of netlink link messages (qemu issue 2485)"
	fi
}
