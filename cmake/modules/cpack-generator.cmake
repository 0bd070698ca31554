# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): chooses
# the install components that make up the generator's package, and dates
# every package by the last commit, as SOURCE_DATE_EPOCH, unless that is
# set already. CPack, rpmbuild and cmake/modules/debian-changelog.cmake all read it.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	execute_process(
		COMMAND git -C ${CPACK_MYMAC_SOURCE_DIR} log -1 --format=%ct
		OUTPUT_VARIABLE mymac_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE mymac_git ERROR_QUIET)
	if(mymac_git EQUAL 0 AND mymac_epoch MATCHES "^[0-9]+$")
		set(ENV{SOURCE_DATE_EPOCH} ${mymac_epoch})
	endif()
endif()
# A .zip stores local times.
set(ENV{TZ} UTC)

# One package per generator, of the components named: each is one
# "build directory;project;component;subdirectory" entry.
function(mymac_components)
	set(projects)
	foreach(component IN LISTS ARGN)
		list(APPEND projects ${CPACK_MYMAC_BINARY_DIR} mymac ${component} /)
	endforeach()
	set(CPACK_INSTALL_CMAKE_PROJECTS "${projects}" PARENT_SCOPE)
endfunction()

if(CPACK_GENERATOR STREQUAL "TGZ")
	mymac_components(archive)
	set(CPACK_PACKAGING_INSTALL_PREFIX /)
elseif(CPACK_GENERATOR STREQUAL "DEB")
	mymac_components(program docs debian systemd collection)
elseif(CPACK_GENERATOR STREQUAL "RPM")
	mymac_components(program docs rpm systemd collection)
	string(TIMESTAMP mymac_date "%a %b %d %Y" UTC)
	set(CPACK_RPM_CHANGELOG_FILE ${CPACK_MYMAC_PACKAGE_DIR}/rpm-changelog)
	file(WRITE ${CPACK_RPM_CHANGELOG_FILE}
"* ${mymac_date} ${CPACK_PACKAGE_CONTACT} - ${CPACK_PACKAGE_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}
- Release ${CPACK_PACKAGE_VERSION}.
")
endif()
