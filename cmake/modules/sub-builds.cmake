# The builds made beside this one, each a CMake project of its own in a
# directory of this build, each only when its option asks for it
# (MYMAC_WINDOWS, MYMAC_CROSS, MYMAC_MACOS, MYMAC_FUZZ; MYMAC_DIST asks
# for every build the release is made of): mymac.exe with MinGW-w64 in
# windows/, mymac for each Linux CPU in linux-<cpu>/, the netlink
# parser's fuzzer with clang in fuzz/, and the release made of them (the
# dist target). Each is made only where its compiler is found. The builds that feed the release are
# static, and fail to configure where they cannot be.
include(ExternalProject)

# mymac.exe, and with the tests the Windows helper they run beside it.
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix
	x86_64-w64-mingw32-g++)
if((MYMAC_WINDOWS OR MYMAC_DIST) AND MINGW_CXX)
	set(MYMAC_EXE ${PROJECT_BINARY_DIR}/windows/mymac.exe)
	set(windows_tests OFF)
	if(BUILD_TESTING AND MYMAC_WINDOWS)
		set(windows_tests ON)
		set(HOLD_OPEN_EXE ${PROJECT_BINARY_DIR}/windows/tests/hold_open.exe)
	endif()
	ExternalProject_Add(mymac_windows
		SOURCE_DIR ${PROJECT_SOURCE_DIR}
		BINARY_DIR ${PROJECT_BINARY_DIR}/windows
		CMAKE_ARGS
			-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-x86_64.cmake
			-DCMAKE_BUILD_TYPE=Release
			-DBUILD_TESTING=${windows_tests}
			-DMYMAC_STATIC=ON
			-DMYMAC_WERROR=${MYMAC_WERROR}
		BUILD_ALWAYS ON
		INSTALL_COMMAND ""
		BUILD_BYPRODUCTS ${MYMAC_EXE} ${HOLD_OPEN_EXE})
endif()

# The netlink parser under libFuzzer, built by clang in fuzz/. Debian's
# clang only recommends its fuzzer runtime (libclang-rt-14-dev), so the
# fuzzer is built only where clang links a test program with
# -fsanitize=fuzzer; that is probed at each configure, so that
# installing the runtime later is seen.
find_program(CLANG_CXX NAMES clang++-14 clang++)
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

# mymac for each Linux CPU of cmake/modules/cpus.cmake whose cross compiler is
# installed, built with its cmake/toolchains/linux-<cpu>.cmake in
# linux-<cpu>/. With MYMAC_CROSS the other CPUs' builds are part of the
# build, with their unit tests, for the tests to run under qemu-user; the
# build machine's own CPU is built so only for the release (MYMAC_DIST),
# whose packages then all come from the same kind of build. Sets MYMAC_NATIVE_CPU, MYMAC_CXX_<cpu>
# (the compiler, if found), MYMAC_BINARY_<cpu> and, for the CPUs whose
# unit tests are built, MYMAC_UNIT_TESTS_<cpu>.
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
		set(unit_tests OFF)
	else()
		set(release_only OFF)
		set(unit_tests ${BUILD_TESTING})
	endif()
	if(unit_tests AND EXISTS ${MYMAC_GTEST_SOURCE}/CMakeLists.txt)
		set(MYMAC_UNIT_TESTS_${cpu}
			${PROJECT_BINARY_DIR}/linux-${cpu}/tests/unit_tests)
	endif()
	ExternalProject_Add(mymac_linux_${cpu}
		SOURCE_DIR ${PROJECT_SOURCE_DIR}
		BINARY_DIR ${PROJECT_BINARY_DIR}/linux-${cpu}
		CMAKE_ARGS
			-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/linux-${cpu}.cmake
			-DCMAKE_BUILD_TYPE=Release
			-DBUILD_TESTING=${unit_tests}
			-DMYMAC_GTEST_SOURCE=${MYMAC_GTEST_SOURCE}
			-DMYMAC_STATIC=ON
			-DMYMAC_WERROR=${MYMAC_WERROR}
		BUILD_ALWAYS ON
		INSTALL_COMMAND ""
		EXCLUDE_FROM_ALL ${release_only}
		BUILD_BYPRODUCTS ${MYMAC_BINARY_${cpu}} ${MYMAC_UNIT_TESTS_${cpu}})
endforeach()

# The universal macOS binary, in macos/.
include(macos-builds)

# The release, in dist/, with cmake --build build --target dist: for each
# Linux CPU a .tar.gz, a .deb and an .rpm, the Windows .zip, the macOS
# .tar.gz, the source archive, the collection mymac.fleet, the SBOM,
# SHA256SUMS over them and, with
# an OpenPGP key, SHA256SUMS.asc (cmake/release/make-dist.cmake), with
# the Windows MSI beside the .zip. A release is all of it or nothing:
# without a cross compiler, MinGW-w64, the macOS toolchain, rpmbuild,
# git, python3, ansible-galaxy, wixl or libmsi's Python bindings the
# target fails and says what is missing.
if(MYMAC_DIST)
	set(MYMAC_DIST_DIR ${PROJECT_BINARY_DIR}/dist)
	find_program(RPMBUILD rpmbuild)
	find_program(MYMAC_GIT git)
	find_program(MYMAC_PYTHON python3)

	set(missing)
	set(builds)
	set(steps)
	foreach(cpu IN LISTS MYMAC_CPUS)
		if(MYMAC_CXX_${cpu})
			list(APPEND builds ${PROJECT_BINARY_DIR}/linux-${cpu})
			list(APPEND steps mymac_linux_${cpu})
		else()
			list(APPEND missing ${MYMAC_CPU_${cpu}_TRIPLE}-g++)
		endif()
	endforeach()
	if(TARGET mymac_windows)
		list(APPEND builds ${PROJECT_BINARY_DIR}/windows)
		list(APPEND steps mymac_windows)
	else()
		list(APPEND missing "x86_64-w64-mingw32-g++")
	endif()
	if(TARGET mymac_macos)
		list(APPEND builds ${PROJECT_BINARY_DIR}/macos)
		list(APPEND steps mymac_macos)
	elseif(MYMAC_MACOS_MISSING)
		list(APPEND missing ${MYMAC_MACOS_MISSING})
	else()
		list(APPEND missing "the macOS build")
	endif()
	if(NOT RPMBUILD)
		list(APPEND missing rpmbuild)
	endif()
	if(NOT MYMAC_GIT)
		list(APPEND missing git)
	elseif(NOT EXISTS ${PROJECT_SOURCE_DIR}/.git)
		list(APPEND missing "a git checkout of the source")
	endif()
	if(NOT MYMAC_PYTHON)
		list(APPEND missing python3)
	endif()
	if(NOT MYMAC_ANSIBLE_GALAXY)
		list(APPEND missing "ansible-galaxy (ansible-core)")
	endif()

	# The MSI: wixl builds it, and libmsi's GObject bindings finish it
	# (cmake/release/msi-finish.py). Debian's own python3 has them; one
	# earlier on PATH, as a pyenv or a virtualenv puts there, may not.
	find_program(MYMAC_WIXL wixl)
	if(NOT MYMAC_WIXL)
		list(APPEND missing wixl)
	endif()
	if(NOT MYMAC_MSI_PYTHON)
		foreach(python IN ITEMS ${MYMAC_PYTHON} /usr/bin/python3)
			execute_process(COMMAND ${python} -c
				"import gi; gi.require_version('Libmsi', '1.0'); from gi.repository import Libmsi"
				RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
			if(rc EQUAL 0)
				set(MYMAC_MSI_PYTHON ${python} CACHE FILEPATH
					"python3 with libmsi's GObject bindings, which finishes the MSI")
				break()
			endif()
		endforeach()
	endif()
	if(NOT MYMAC_MSI_PYTHON)
		list(APPEND missing "libmsi's Python bindings (python3-gi, gir1.2-libmsi-1.0)")
	endif()

	# Authenticode: a PKCS#12 file and a file whose first line is its
	# password, named here or by the environment variables of the same
	# names. Only the paths are kept; the password is read when dist
	# signs (cmake/release/authenticode.cmake).
	set(MYMAC_AUTHENTICODE_PKCS12 "" CACHE FILEPATH
		"PKCS#12 file whose certificate and key sign the release's mymac.exe and MSI (empty: the environment variable, else unsigned)")
	set(MYMAC_AUTHENTICODE_PASSWORD_FILE "" CACHE FILEPATH
		"File whose first line is the PKCS#12 file's password (empty: the environment variable, else none)")
	set(mymac_sign_args)
	foreach(var MYMAC_AUTHENTICODE_PKCS12 MYMAC_AUTHENTICODE_PASSWORD_FILE)
		set(mymac_${var} "${${var}}")
		if(mymac_${var} STREQUAL "")
			set(mymac_${var} "$ENV{${var}}")
		endif()
		if(NOT mymac_${var} STREQUAL "")
			get_filename_component(mymac_${var} "${mymac_${var}}" ABSOLUTE)
			if(NOT EXISTS "${mymac_${var}}")
				message(FATAL_ERROR "mymac: ${var}: no file ${mymac_${var}}")
			endif()
		endif()
	endforeach()
	if(mymac_MYMAC_AUTHENTICODE_PKCS12)
		find_program(MYMAC_OSSLSIGNCODE osslsigncode)
		if(NOT MYMAC_OSSLSIGNCODE)
			list(APPEND missing osslsigncode)
		endif()
		set(mymac_sign_args -DSIGN_TOOL=${MYMAC_OSSLSIGNCODE}
			-DAUTHENTICODE_PKCS12=${mymac_MYMAC_AUTHENTICODE_PKCS12}
			-DAUTHENTICODE_PASSWORD_FILE=${mymac_MYMAC_AUTHENTICODE_PASSWORD_FILE})
		message(STATUS "mymac: the release's mymac.exe and MSI are signed "
			"with Authenticode by ${mymac_MYMAC_AUTHENTICODE_PKCS12}")
	else()
		message(STATUS "mymac: the release is not signed: "
			"MYMAC_AUTHENTICODE_PKCS12 names no certificate")
	endif()

	# The OpenPGP key that signs SHA256SUMS: its fingerprint, or a user id
	# that names one key, from the cache or else the environment. Only
	# the name is kept; gpg finds the key, and gpg-agent its passphrase.
	set(MYMAC_OPENPGP_KEY "" CACHE STRING
		"OpenPGP key (fingerprint or user id) that signs SHA256SUMS; empty: the environment's MYMAC_OPENPGP_KEY, else none")
	set(MYMAC_DIST_OPENPGP_KEY "${MYMAC_OPENPGP_KEY}")
	if(NOT MYMAC_DIST_OPENPGP_KEY)
		set(MYMAC_DIST_OPENPGP_KEY "$ENV{MYMAC_OPENPGP_KEY}")
	endif()
	if(MYMAC_DIST_OPENPGP_KEY)
		find_program(MYMAC_GPG gpg)
		if(NOT MYMAC_GPG)
			list(APPEND missing "gpg (to sign SHA256SUMS)")
		endif()
		message(STATUS "mymac: SHA256SUMS will be signed with the OpenPGP key "
			"${MYMAC_DIST_OPENPGP_KEY} (SHA256SUMS.asc)")
	else()
		message(STATUS "mymac: SHA256SUMS will not be signed: "
			"MYMAC_OPENPGP_KEY names no OpenPGP key")
	endif()

	list(JOIN missing ", " MYMAC_DIST_MISSING)
	if(MYMAC_DIST_MISSING)
		add_custom_target(dist
			COMMAND ${CMAKE_COMMAND} -E echo "dist needs ${MYMAC_DIST_MISSING}"
			COMMAND ${CMAKE_COMMAND} -E false
			VERBATIM)
	else()
		# What make-dist.cmake takes besides the builds, the release's
		# directory and the signing; the Authenticode test runs it so
		# too.
		set(MYMAC_DIST_ARGS -DCPACK=${CMAKE_CPACK_COMMAND}
			-DSOURCE=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
			-DHOMEPAGE=${PROJECT_HOMEPAGE_URL}
			-DSUPPLIER=${CPACK_PACKAGE_VENDOR}
			-DGIT=${MYMAC_GIT} -DPYTHON=${MYMAC_PYTHON}
			-DANSIBLE_GALAXY=${MYMAC_ANSIBLE_GALAXY}
			-DWIXL=${MYMAC_WIXL} -DMSI_PYTHON=${MYMAC_MSI_PYTHON})
		add_custom_target(dist
			COMMAND ${CMAKE_COMMAND} "-DBUILDS=${builds}"
				-DDIST=${MYMAC_DIST_DIR} ${MYMAC_DIST_ARGS}
				${mymac_sign_args}
				-DOPENPGP_KEY=${MYMAC_DIST_OPENPGP_KEY} -DGPG=${MYMAC_GPG}
				-P ${PROJECT_SOURCE_DIR}/cmake/release/make-dist.cmake
			COMMENT "Making the release in ${MYMAC_DIST_DIR}"
			VERBATIM)
		add_dependencies(dist ${steps})
	endif()
endif()
