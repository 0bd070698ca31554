# The Linux CPUs a release covers. Each row: the name in archive names,
# Debian's cross-compiler triple, the qemu-user CPU, the Debian
# architecture and the RPM architecture.
set(MYMAC_CPU_TABLE
	"x86_64  x86_64-linux-gnu      x86_64  amd64   x86_64"
	"aarch64 aarch64-linux-gnu     aarch64 arm64   aarch64"
	"armhf   arm-linux-gnueabihf   arm     armhf   armv7hl"
	"riscv64 riscv64-linux-gnu     riscv64 riscv64 riscv64"
	"s390x   s390x-linux-gnu       s390x   s390x   s390x"
	"ppc64le powerpc64le-linux-gnu ppc64le ppc64el ppc64le")

set(MYMAC_CPUS)
foreach(row IN LISTS MYMAC_CPU_TABLE)
	string(REGEX MATCHALL "[^ ]+" fields "${row}")
	list(GET fields 0 cpu)
	list(APPEND MYMAC_CPUS ${cpu})
	list(GET fields 1 MYMAC_CPU_${cpu}_TRIPLE)
	list(GET fields 2 MYMAC_CPU_${cpu}_QEMU)
	list(GET fields 3 MYMAC_CPU_${cpu}_DEB)
	list(GET fields 4 MYMAC_CPU_${cpu}_RPM)
endforeach()

# Sets ${out} to the row name of the CPU the C++ compiler targets, as its
# -dumpmachine says, or to "" for a CPU not in the table. The table holds
# Debian's triples, which have no vendor part; other compilers name one
# (clang's x86_64-pc-linux-gnu, Fedora's x86_64-redhat-linux, which also
# leaves out the C library), so it is dropped before comparing, and a
# 32-bit ARM CPU may be named for its architecture version (armv7l).
function(mymac_target_cpu out)
	execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
		OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE rc)
	set(found "")
	if(rc EQUAL 0)
		string(REGEX REPLACE "^([^-]+)-[^-]+-(linux.*)$" "\\1-\\2"
			triple "${triple}")
		string(REGEX REPLACE "-linux$" "-linux-gnu" triple "${triple}")
		string(REGEX REPLACE "^armv7[^-]*-" "arm-" triple "${triple}")
		foreach(cpu IN LISTS MYMAC_CPUS)
			if(triple STREQUAL MYMAC_CPU_${cpu}_TRIPLE)
				set(found ${cpu})
			endif()
		endforeach()
	endif()
	set(${out} "${found}" PARENT_SCOPE)
endfunction()
