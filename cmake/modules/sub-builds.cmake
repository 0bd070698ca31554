# The builds made beside this one, each a CMake project of its own in a
# directory of this build, each only when its option asks for it
# (MYMAC_WINDOWS, MYMAC_CROSS, MYMAC_MACOS, MYMAC_FUZZ; MYMAC_DIST asks
# for every build the release is made of): mymac.exe with MinGW-w64 in
# windows/, mymac for each Linux CPU in linux-<cpu>/, the netlink
# parser's fuzzer with clang in fuzz/, and the release made of them (the
# dist target). Each is made only where its compiler is found. The builds that feed the release are
# static, and fail to configure where they cannot be.
include(ExternalProject)

# mymac.exe, and with the tests the Windows helpers they run beside it and
# the programs of the Windows stand-in hosts.
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix
	x86_64-w64-mingw32-g++)
if((MYMAC_WINDOWS OR MYMAC_DIST) AND MINGW_CXX)
	set(MYMAC_EXE ${PROJECT_BINARY_DIR}/windows/mymac.exe)
	set(windows_tests OFF)
	if(BUILD_TESTING AND MYMAC_WINDOWS)
		set(windows_tests ON)
		set(HOLD_OPEN_EXE ${PROJECT_BINARY_DIR}/windows/tests/hold_open.exe)
		set(CMD_SHELL_EXE ${PROJECT_BINARY_DIR}/windows/tests/cmd_shell.exe)
		set(NO_POWERSHELL_EXE
			${PROJECT_BINARY_DIR}/windows/tests/no_powershell.exe)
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
		BUILD_BYPRODUCTS ${MYMAC_EXE} ${HOLD_OPEN_EXE} ${CMD_SHELL_EXE}
			${NO_POWERSHELL_EXE})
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

	# What signing is asked for: the PKCS#12 file and the file whose first
	# line is its password (Authenticode), and the OpenPGP key that signs
	# SHA256SUMS, named here or by the environment variables of the same
	# names. A value taken from the environment is kept in the cache, so
	# that a re-configure that CMake runs by itself, in a shell without
	# the variable, still signs; only the paths and the key's name are
	# kept, and the password is read when dist signs
	# (cmake/release/authenticode.cmake). Once signing is asked for,
	# whatever it lacks makes dist fail, never a release without it.
	set(MYMAC_AUTHENTICODE_PKCS12 "" CACHE FILEPATH
		"PKCS#12 file whose certificate and key sign the release's mymac.exe and MSI (empty: unsigned; filled from the environment variable)")
	set(MYMAC_AUTHENTICODE_PASSWORD_FILE "" CACHE FILEPATH
		"File whose first line is the PKCS#12 file's password (empty: none; filled from the environment variable)")
	set(MYMAC_OPENPGP_KEY "" CACHE STRING
		"OpenPGP key (fingerprint or user id) that signs SHA256SUMS (empty: none; filled from the environment variable)")
	foreach(var MYMAC_AUTHENTICODE_PKCS12 MYMAC_AUTHENTICODE_PASSWORD_FILE
			MYMAC_OPENPGP_KEY)
		if("${${var}}" STREQUAL "" AND NOT "$ENV{${var}}" STREQUAL "")
			set(value "$ENV{${var}}")
			get_property(type CACHE ${var} PROPERTY TYPE)
			get_property(help CACHE ${var} PROPERTY HELPSTRING)
			if(type STREQUAL "FILEPATH")
				get_filename_component(value "${value}" ABSOLUTE)
			endif()
			set(${var} "${value}" CACHE ${type} "${help}" FORCE)
		endif()
	endforeach()

	set(sign_missing)
	set(mymac_sign_args)
	if(MYMAC_AUTHENTICODE_PKCS12)
		if(NOT EXISTS "${MYMAC_AUTHENTICODE_PKCS12}")
			list(APPEND sign_missing
				"the PKCS#12 file ${MYMAC_AUTHENTICODE_PKCS12} (MYMAC_AUTHENTICODE_PKCS12)")
		endif()
		if(MYMAC_AUTHENTICODE_PASSWORD_FILE
				AND NOT EXISTS "${MYMAC_AUTHENTICODE_PASSWORD_FILE}")
			list(APPEND sign_missing
				"the password file ${MYMAC_AUTHENTICODE_PASSWORD_FILE} (MYMAC_AUTHENTICODE_PASSWORD_FILE)")
		endif()
		# 2.9 is the first to read a password from standard input
		# (-readpass -); Debian 12 has 2.5, and 2.9 in its backports.
		find_program(MYMAC_OSSLSIGNCODE osslsigncode)
		set(version)
		if(MYMAC_OSSLSIGNCODE AND EXISTS "${MYMAC_OSSLSIGNCODE}")
			execute_process(COMMAND ${MYMAC_OSSLSIGNCODE} --version
				OUTPUT_VARIABLE version ERROR_QUIET)
			string(REGEX MATCH "^osslsigncode ([0-9]+(\\.[0-9]+)*)" version "${version}")
			set(version "${CMAKE_MATCH_1}")
			if(NOT version)
				set(version "of no known version")
			endif()
		endif()
		if(NOT version)
			list(APPEND sign_missing "osslsigncode >= 2.9")
		elseif(NOT version VERSION_GREATER_EQUAL 2.9)
			list(APPEND sign_missing
				"osslsigncode >= 2.9 (${MYMAC_OSSLSIGNCODE} is ${version})")
		endif()
		set(mymac_sign_args -DSIGN_TOOL=${MYMAC_OSSLSIGNCODE}
			-DAUTHENTICODE_PKCS12=${MYMAC_AUTHENTICODE_PKCS12}
			-DAUTHENTICODE_PASSWORD_FILE=${MYMAC_AUTHENTICODE_PASSWORD_FILE})
		message(STATUS "mymac: the release's mymac.exe and MSI are signed "
			"with Authenticode by ${MYMAC_AUTHENTICODE_PKCS12}")
	else()
		message(STATUS "mymac: the release is not signed: "
			"MYMAC_AUTHENTICODE_PKCS12 names no certificate")
	endif()

	# The key is its fingerprint, or a user id that names one key; gpg
	# finds it when dist signs, and gpg-agent its passphrase.
	set(MYMAC_DIST_OPENPGP_KEY "${MYMAC_OPENPGP_KEY}")
	if(MYMAC_DIST_OPENPGP_KEY)
		find_program(MYMAC_GPG gpg)
		if(NOT MYMAC_GPG OR NOT EXISTS "${MYMAC_GPG}")
			list(APPEND sign_missing "gpg (to sign SHA256SUMS)")
		endif()
		message(STATUS "mymac: SHA256SUMS will be signed with the OpenPGP key "
			"${MYMAC_DIST_OPENPGP_KEY} (SHA256SUMS.asc)")
	else()
		message(STATUS "mymac: SHA256SUMS will not be signed: "
			"MYMAC_OPENPGP_KEY names no OpenPGP key")
	endif()
	if(sign_missing)
		list(JOIN sign_missing ", " why)
		message(WARNING "mymac: dist cannot sign the release as asked, "
			"and fails until it has: ${why}")
		list(APPEND missing ${sign_missing})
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
