# What users install, and the packages CPack makes of it: on Linux a
# .tar.gz, a .deb and an .rpm, on Windows a .zip. Each generator takes its
# own install components (cmake/modules/cpack-generator.cmake picks them), so that
# one build tree makes all three Linux packages with their own layouts.
# MYMAC_LINK says how mymac is linked: static-pie, static or dynamic.

include(GNUInstallDirs)
include(cpus)
# 755 even under a umask of 0; mkdir(2) still applies a stricter umask,
# which is why cmake/release/make-dist.cmake fixes it.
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
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/modules/cpack-generator.cmake)
set(CPACK_MYMAC_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_MYMAC_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_MYMAC_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)
set(package ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(MYMAC_SOURCE_ARCHIVE mymac-${PROJECT_VERSION}.tar.gz)
# The user's pages, which every package ships beside the README, in
# docs/ as in the source, so that the README's links hold there too.
file(GLOB mymac_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)

# NOTICES: what the binary links in, under which licences, and where the
# sources are.
include(notices)

if(WIN32)
	mymac_write_notices(TARGET windows-${CMAKE_SYSTEM_PROCESSOR}
		LINK ${MYMAC_LINK} OWN_LICENSE ISC
		SOURCE_ARCHIVE ${MYMAC_SOURCE_ARCHIVE} OUT ${package})
	install(TARGETS mymac RUNTIME DESTINATION . COMPONENT program)
	install(FILES README.md LICENSE ${package}/NOTICES DESTINATION .
		COMPONENT program)
	install(FILES ${mymac_pages} DESTINATION docs COMPONENT program)
	set(CPACK_GENERATOR ZIP)
	set(CPACK_PACKAGE_FILE_NAME
		mymac-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
	set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
	# Signs the staged, stripped mymac.exe before the .zip is packed,
	# when the release asks for it.
	set(CPACK_PRE_BUILD_SCRIPTS
		${PROJECT_SOURCE_DIR}/cmake/release/authenticode.cmake)
	include(CPack)
	return()
endif()

# A macOS build is one slice of the universal binary, which
# cmake/release/macos-universal joins and packs.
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
mymac_write_notices(TARGET linux-${mymac_cpu} LINK ${MYMAC_LINK}
	OWN_LICENSE ISC SOURCE_ARCHIVE ${MYMAC_SOURCE_ARCHIVE} OUT ${package})
set(mymac_examples contrib/collect.yml contrib/ansible.cfg)
# The collection mymac.fleet, which the .deb and the .rpm install.
include(collection)

# cmake --install: the program and its manual page.
install(TARGETS mymac RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
	COMPONENT program)
install(FILES man/mymac.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
	COMPONENT manual)

# The .tar.gz: everything in one directory, to copy from.
install(TARGETS mymac RUNTIME DESTINATION . COMPONENT archive
	EXCLUDE_FROM_ALL)
install(FILES man/mymac.1 README.md LICENSE ${package}/NOTICES
	DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES ${mymac_pages} DESTINATION docs
	COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES ${mymac_examples} DESTINATION examples
	COMPONENT archive EXCLUDE_FROM_ALL)

# The .deb and the .rpm: the manual page compressed, the README, the
# user's pages and the examples (the playbook that runs the collection,
# ansible.cfg) as documentation.
add_custom_command(OUTPUT ${package}/mymac.1.gz
	COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/mymac.1
		${package}/mymac.1
	COMMAND ${CMAKE_COMMAND} -E env --unset=GZIP gzip -9nf ${package}/mymac.1
	DEPENDS man/mymac.1
	VERBATIM)
add_custom_target(mymac_manual_gz ALL DEPENDS ${package}/mymac.1.gz)
install(FILES ${package}/mymac.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
	COMPONENT docs EXCLUDE_FROM_ALL)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mymac
	COMPONENT docs EXCLUDE_FROM_ALL)
install(FILES ${mymac_pages}
	DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mymac/docs
	COMPONENT docs EXCLUDE_FROM_ALL)
install(FILES ${mymac_examples}
	DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mymac/examples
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
# A static binary holds the libraries it links, under their licences:
# a stanza of its own says which, and where the terms are.
set(mymac_deb_linked "")
set(mymac_deb_terms "")
if(MYMAC_DEB_LINKED_COMMENT)
	list(JOIN MYMAC_DEB_LINKED_COMMENT "\n " mymac_comment)
	set(mymac_deb_linked "
Files: usr/bin/mymac
Copyright: ${mymac_copyright}
 Free Software Foundation, Inc., and the other holders that the
 copyright files in /usr/share/doc/mymac/NOTICES name
License: ISC and ${MYMAC_DEB_LINKED_LICENSES}
Comment: Statically linked with the libraries of its toolchain:
 ${mymac_comment}
 The source of each is the Debian source package named, of that
 version; mymac's own is ${MYMAC_SOURCE_ARCHIVE}, released with this
 package. NOTICES reproduces the libraries' Debian copyright files.
")
	foreach(name IN LISTS MYMAC_DEB_LINKED_TERMS)
		if(name STREQUAL "LGPL-2.1+")
			set(terms " On Debian systems, the complete text of the GNU Lesser General Public
 License version 2.1 is in /usr/share/common-licenses/LGPL-2.1.")
		elseif(name STREQUAL "GPL-3+ with GCC-exception-3.1 exception")
			set(terms " On Debian systems, the complete text of the GNU General Public License
 version 3 is in /usr/share/common-licenses/GPL-3. The GCC Runtime
 Library Exception 3.1 lets a program compiled with GCC carry these
 libraries under terms of its own choice; its text is in the GCC
 packages' copyright file (/usr/share/doc/gcc-*-base/copyright) and at
 https://www.gnu.org/licenses/gcc-exception-3.1.html.")
		else()
			set(terms " The terms, with the notices they cover, are in the library's Debian
 copyright file, which /usr/share/doc/mymac/NOTICES reproduces.")
		endif()
		string(APPEND mymac_deb_terms "\nLicense: ${name}\n${terms}\n")
	endforeach()
endif()
file(WRITE ${package}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: mymac
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}
Source: ${PROJECT_HOMEPAGE_URL}

Files: *
Copyright: ${mymac_copyright}
License: ISC
${mymac_deb_linked}
License: ISC
 ${mymac_license_terms}
${mymac_deb_terms}")
if(MYMAC_LINK STREQUAL "static-pie")
	set(mymac_lintian_tag shared-library-lacks-prerequisites)
	set(mymac_lintian_why "# A static PIE, which lintian takes for a shared library: it has no
# prerequisites by design, being one file to copy to any host.")
elseif(MYMAC_LINK STREQUAL "static")
	set(mymac_lintian_tag statically-linked-binary)
	set(mymac_lintian_why "# Static by design: one file to copy to any host.")
endif()
install(FILES ${package}/copyright ${package}/NOTICES
	DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mymac
	COMPONENT debian EXCLUDE_FROM_ALL)
install(CODE "
	set(mymac_version ${PROJECT_VERSION})
	set(mymac_contact \"${CPACK_PACKAGE_CONTACT}\")
	set(mymac_out ${package}/debian)
	include(${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake)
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

# The RPM's licence files.
install(FILES LICENSE ${package}/NOTICES
	DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/mymac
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
# Debian Policy 7.8: a package that holds other packages' code names
# their sources in Built-Using. CPack has no such field; it writes the
# Source field as given, so the field rides on it, on a line of its own.
if(MYMAC_BUILT_USING)
	set(CPACK_DEBIAN_PACKAGE_SOURCE "mymac\nBuilt-Using: ${MYMAC_BUILT_USING}")
endif()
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
set(CPACK_RPM_PACKAGE_LICENSE "${MYMAC_LICENSE}")
# rpmlint wants the summary capitalised; the .deb keeps the synopsis as
# the project states it.
string(SUBSTRING "${PROJECT_DESCRIPTION}" 0 1 mymac_first)
string(SUBSTRING "${PROJECT_DESCRIPTION}" 1 -1 mymac_rest)
string(TOUPPER "${mymac_first}" mymac_first)
set(CPACK_RPM_PACKAGE_SUMMARY "${mymac_first}${mymac_rest}")
# Group is obsolete. CPack writes the tag in any case, "unknown" unless
# told otherwise; "Unspecified" is what rpmbuild records for a spec file
# without one, so the package is as if the tag were not there.
set(CPACK_RPM_PACKAGE_GROUP Unspecified)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_COMPRESSION_TYPE xz)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
	/usr/share/man /usr/share/man/man1 /usr/share/licenses)
set(CPACK_RPM_USER_FILELIST
	"%license /usr/share/licenses/mymac/LICENSE"
	"%license /usr/share/licenses/mymac/NOTICES"
	"%doc /usr/share/doc/mymac/README.md"
	"%doc /usr/share/doc/mymac/examples")
if(mymac_pages)
	list(APPEND CPACK_RPM_USER_FILELIST "%doc /usr/share/doc/mymac/docs")
endif()
# rpmbuild's own stripping and compressing would run the build machine's
# tools on another CPU's binary; CPack has stripped and compressed
# already. rpm only clamps times later than
# SOURCE_DATE_EPOCH, so a file checked out earlier than the last commit
# would keep its own: every time is set to it instead, as CPack does.
# (CPack passes no double quotes through.)
set(CPACK_RPM_SPEC_INSTALL_POST [=[test -z $SOURCE_DATE_EPOCH || find '%{buildroot}' -exec touch -h -d @$SOURCE_DATE_EPOCH {} +]=])
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _buildhost reproducible
%define packager ${CPACK_PACKAGE_CONTACT}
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
