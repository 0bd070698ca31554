# What users install, and the packages CPack makes of it: on Linux a
# .tar.gz, a .deb and an .rpm, on Windows a .zip. Each generator takes its
# own install components (cmake/cpack-generator.cmake picks them), so that
# one build tree makes all three Linux packages with their own layouts.
# MYMAC_LINK says how mymac is linked: static-pie, static or dynamic.

include(GNUInstallDirs)
include(cpus)
# 755 even under a umask of 0; mkdir(2) still applies a stricter umask,
# which is why cmake/make-dist.cmake fixes it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
	OWNER_READ OWNER_WRITE OWNER_EXECUTE
	GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME mymac)
set(CPACK_PACKAGE_VENDOR "mymac developers")
set(CPACK_PACKAGE_CONTACT "mymac developers <mymac@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
"mymac lists the host's network interfaces once and writes their
hardware (MAC) addresses, as one line of lower-case hex digits in the
order the kernel lists the interfaces, to the file myMAC in the current
directory, for inventory, licence and audit tooling to read.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-generator.cmake)
set(CPACK_MYMAC_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_MYMAC_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_MYMAC_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)
set(package ${PROJECT_BINARY_DIR}/package)

if(WIN32)
	install(TARGETS mymac RUNTIME DESTINATION . COMPONENT program)
	install(FILES README.md LICENSE DESTINATION . COMPONENT program)
	set(CPACK_GENERATOR ZIP)
	set(CPACK_PACKAGE_FILE_NAME
		mymac-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
	set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
	include(CPack)
	return()
endif()

# A macOS build is one slice of the universal binary, which
# cmake/macos-universal joins and packs.
if(APPLE)
	install(TARGETS mymac RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
	install(FILES man/mymac.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
	return()
endif()

# The architecture names come from the CPU the compiler builds for, not
# from the machine that builds.
mymac_target_cpu(mymac_cpu)
if(mymac_cpu)
	set(mymac_deb_arch ${MYMAC_CPU_${mymac_cpu}_DEB})
	set(mymac_rpm_arch ${MYMAC_CPU_${mymac_cpu}_RPM})
else()
	set(mymac_cpu ${CMAKE_SYSTEM_PROCESSOR})
	set(mymac_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
	set(mymac_rpm_arch ${CMAKE_SYSTEM_PROCESSOR})
	message(WARNING "mymac: no Debian or RPM architecture known for "
		"${CMAKE_SYSTEM_PROCESSOR}; the packages are named after it")
endif()

# cmake --install: the program and its manual page.
install(TARGETS mymac RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
	COMPONENT program)
install(FILES man/mymac.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
	COMPONENT manual)

# The .tar.gz: everything in one directory, to copy from.
install(TARGETS mymac RUNTIME DESTINATION . COMPONENT archive
	EXCLUDE_FROM_ALL)
install(FILES man/mymac.1 README.md LICENSE DESTINATION .
	COMPONENT archive EXCLUDE_FROM_ALL)

# The .deb and the .rpm: the manual page compressed, the README as
# documentation.
add_custom_command(OUTPUT ${package}/mymac.1.gz
	COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/mymac.1
		${package}/mymac.1
	COMMAND gzip -9nf ${package}/mymac.1
	DEPENDS man/mymac.1
	VERBATIM)
add_custom_target(mymac_manual_gz ALL DEPENDS ${package}/mymac.1.gz)
install(FILES ${package}/mymac.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
	COMPONENT docs EXCLUDE_FROM_ALL)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mymac
	COMPONENT docs EXCLUDE_FROM_ALL)

# Debian's own files: the licence as a machine-readable copyright file,
# a changelog dated like the rest of the package, and the overrides for
# what lintian says of any static binary.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE mymac_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
	${PROJECT_SOURCE_DIR}/LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${mymac_license}")
set(mymac_copyright "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*${mymac_copyright}\n\n" "" mymac_license_terms
	"${mymac_license}")
string(STRIP "${mymac_license_terms}" mymac_license_terms)
string(REPLACE "\n\n" "\n.\n" mymac_license_terms "${mymac_license_terms}")
string(REPLACE "\n" "\n " mymac_license_terms "${mymac_license_terms}")
file(WRITE ${package}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: mymac
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${mymac_copyright}
License: ISC

License: ISC
 ${mymac_license_terms}
")
if(MYMAC_LINK STREQUAL "static-pie")
	set(mymac_lintian_tag shared-library-lacks-prerequisites)
	set(mymac_lintian_why "# A static PIE, which lintian takes for a shared library: it has no
# prerequisites by design, being one file to copy to any host.")
elseif(MYMAC_LINK STREQUAL "static")
	set(mymac_lintian_tag statically-linked-binary)
	set(mymac_lintian_why "# Static by design: one file to copy to any host.")
endif()
install(FILES ${package}/copyright
	DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mymac
	COMPONENT debian EXCLUDE_FROM_ALL)
install(CODE "
	set(mymac_version ${PROJECT_VERSION})
	set(mymac_contact \"${CPACK_PACKAGE_CONTACT}\")
	set(mymac_out ${package}/debian)
	include(${PROJECT_SOURCE_DIR}/cmake/debian-changelog.cmake)
	file(INSTALL ${package}/debian/changelog.gz
		DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/mymac\")"
	COMPONENT debian EXCLUDE_FROM_ALL)
if(mymac_lintian_tag)
	file(WRITE ${package}/lintian-overrides
		"${mymac_lintian_why}\nmymac: ${mymac_lintian_tag} [usr/bin/mymac]\n")
	install(FILES ${package}/lintian-overrides
		DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
		RENAME mymac
		COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# The RPM's licence file.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/mymac
	COMPONENT rpm EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR TGZ DEB RPM)
set(CPACK_PACKAGE_FILE_NAME mymac-${PROJECT_VERSION}-linux-${mymac_cpu})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_NAME mymac)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${mymac_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# A static binary needs nothing, so neither package looks for what it
# needs: rpm's finder would have a static PIE need the dynamic loader it
# never calls (rtld(GNU_HASH)). A dynamic binary's packages need what
# dpkg-shlibdeps and rpm find it linked against.
if(MYMAC_LINK STREQUAL "dynamic")
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
	set(CPACK_RPM_PACKAGE_AUTOREQ ON)
else()
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
	set(CPACK_RPM_PACKAGE_AUTOREQ OFF)
endif()

set(CPACK_RPM_PACKAGE_NAME mymac)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${mymac_rpm_arch})
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE ISC)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_COMPRESSION_TYPE xz)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
	/usr/share/man /usr/share/man/man1 /usr/share/licenses)
set(CPACK_RPM_USER_FILELIST
	"%license /usr/share/licenses/mymac/LICENSE"
	"%doc /usr/share/doc/mymac/README.md")
# rpmbuild's own stripping and compressing would run the build machine's
# tools on another CPU's binary; CPack has stripped and compressed
# already. rpm only clamps times later than
# SOURCE_DATE_EPOCH, so a file checked out earlier than the last commit
# would keep its own: every time is set to it instead, as CPack does.
# (CPack passes no double quotes through.)
set(CPACK_RPM_SPEC_INSTALL_POST [=[test -z $SOURCE_DATE_EPOCH || find '%{buildroot}' -exec touch -h -d @$SOURCE_DATE_EPOCH {} +]=])
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")

# The systemd units, in the .deb and the .rpm: installed, not enabled.
# Only the program's own files belong to the .rpm, not systemd's
# directories.
install(FILES systemd/mymac.service systemd/mymac.timer
	DESTINATION lib/systemd/system
	COMPONENT systemd EXCLUDE_FROM_ALL)
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
	/usr/lib/systemd /usr/lib/systemd/system)

include(CPack)
