# cmake --build build --target dist: the release, in dist/. For each
# Linux CPU a .tar.gz, a .deb and an .rpm, the Windows .zip, and
# SHA256SUMS over them (cmake/make-dist.cmake). A release is all of it or
# nothing: without a cross compiler, MinGW-w64 or rpmbuild the target
# fails and says what is missing.
set(MYMAC_DIST_DIR ${PROJECT_BINARY_DIR}/dist)
find_program(RPMBUILD rpmbuild)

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
	list(APPEND missing "x86_64-w64-mingw32-g++ (with MYMAC_WINDOWS on)")
endif()
if(NOT RPMBUILD)
	list(APPEND missing rpmbuild)
endif()

list(JOIN missing ", " MYMAC_DIST_MISSING)
if(MYMAC_DIST_MISSING)
	add_custom_target(dist
		COMMAND ${CMAKE_COMMAND} -E echo "dist needs ${MYMAC_DIST_MISSING}"
		COMMAND ${CMAKE_COMMAND} -E false
		VERBATIM)
else()
	add_custom_target(dist
		COMMAND ${CMAKE_COMMAND} "-DBUILDS=${builds}"
			-DDIST=${MYMAC_DIST_DIR} -DCPACK=${CMAKE_CPACK_COMMAND}
			-P ${PROJECT_SOURCE_DIR}/cmake/make-dist.cmake
		COMMENT "Making the release in ${MYMAC_DIST_DIR}"
		VERBATIM)
	add_dependencies(dist ${steps})
endif()
