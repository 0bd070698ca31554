# The netlink parser under libFuzzer, built by clang in fuzz/ as a project
# of its own, since the main build uses g++. Debian's clang only
# recommends its fuzzer runtime (libclang-rt-14-dev), so the fuzzer is
# built only where clang links a test program with -fsanitize=fuzzer.
option(MYMAC_FUZZ "Build the netlink parser's fuzzer when clang can" ON)
find_program(CLANG_CXX NAMES clang++-14 clang++)

# Probed at each configure, so that installing the runtime later is seen.
set(mymac_fuzzer_links OFF)
if(MYMAC_FUZZ AND CLANG_CXX)
	set(probe ${PROJECT_BINARY_DIR}/CMakeFiles/fuzzer-probe)
	file(WRITE ${probe}/probe.cpp [=[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t)
{
	return 0;
}
]=])
	execute_process(
		COMMAND ${CLANG_CXX} -fsanitize=fuzzer,address,undefined
			${probe}/probe.cpp
			-o ${probe}/probe
		RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
	if(rc EQUAL 0)
		set(mymac_fuzzer_links ON)
	else()
		message(STATUS "mymac: ${CLANG_CXX} cannot link -fsanitize=fuzzer "
			"(libclang-rt-14-dev missing?): no fuzzer")
	endif()
endif()

if(mymac_fuzzer_links)
	ExternalProject_Add(mymac_fuzz
		SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
		BINARY_DIR ${PROJECT_BINARY_DIR}/fuzz
		CMAKE_ARGS
			-DCMAKE_CXX_COMPILER=${CLANG_CXX}
			-DCMAKE_BUILD_TYPE=RelWithDebInfo
			-DMYMAC_WERROR=${MYMAC_WERROR}
		BUILD_ALWAYS ON
		INSTALL_COMMAND ""
		BUILD_BYPRODUCTS ${PROJECT_BINARY_DIR}/fuzz/netlink_fuzz)
	set(MYMAC_FUZZER ${PROJECT_BINARY_DIR}/fuzz/netlink_fuzz)
endif()
