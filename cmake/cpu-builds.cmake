# mymac for each Linux CPU of cmake/cpus.cmake whose cross compiler is
# installed, built with its cmake/linux-<cpu>.cmake in linux-<cpu>/. The
# other CPUs' builds are part of the default build, for the tests to run
# under qemu-user; the build machine's own CPU is built so only for the
# release, whose packages then all come from the same kind of build.
# Sets MYMAC_NATIVE_CPU, MYMAC_CXX_<cpu> (the compiler, if found) and
# MYMAC_BINARY_<cpu>.
include(cpus)
mymac_target_cpu(MYMAC_NATIVE_CPU)

foreach(cpu IN LISTS MYMAC_CPUS)
	set(triple ${MYMAC_CPU_${cpu}_TRIPLE})
	find_program(MYMAC_CXX_${cpu} NAMES ${triple}-g++)
	set(MYMAC_BINARY_${cpu} ${PROJECT_BINARY_DIR}/linux-${cpu}/mymac)
	if(NOT MYMAC_CXX_${cpu} OR NOT (MYMAC_CROSS OR MYMAC_DIST))
		continue()
	endif()
	if(cpu STREQUAL MYMAC_NATIVE_CPU OR NOT MYMAC_CROSS)
		set(release_only ON)
	else()
		set(release_only OFF)
	endif()
	ExternalProject_Add(mymac_linux_${cpu}
		SOURCE_DIR ${PROJECT_SOURCE_DIR}
		BINARY_DIR ${PROJECT_BINARY_DIR}/linux-${cpu}
		CMAKE_ARGS
			-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/linux-${cpu}.cmake
			-DCMAKE_BUILD_TYPE=Release
			-DBUILD_TESTING=OFF
			-DMYMAC_WERROR=${MYMAC_WERROR}
		BUILD_ALWAYS ON
		INSTALL_COMMAND ""
		EXCLUDE_FROM_ALL ${release_only}
		BUILD_BYPRODUCTS ${MYMAC_BINARY_${cpu}})
endforeach()
