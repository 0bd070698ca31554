# What a static mymac carries besides its own code: the libraries of the
# toolchain that the link takes in, each with the version, licence and
# source of the package that holds it. The versions are asked of dpkg for
# the very files this build's compiler links, so that they are the ones
# this build used. Included by cmake/modules/packaging.cmake, which ships what
# mymac_write_notices writes in ${package}:
#   NOTICES          for people: each library, its version, its licence,
#                    where its source is, and the copyright files of the
#                    packages it came from;
#   components.json  the same for the release's SBOM (cmake/release/sbom.py).
# and sets, for the packages' metadata:
#   MYMAC_LICENSE      the SPDX expression of the whole binary;
#   MYMAC_BUILT_USING  Debian's Built-Using field;
#   MYMAC_DEB_LINKED_COMMENT  one line for each library, and
#   MYMAC_DEB_LINKED_LICENSES and _TERMS  their licences' short names
#                      joined and as a list, for the .deb's copyright file.

# mymac_linked(ID TITLE text FILES file... LICENSE spdx
#     DEB_LICENSE short-names [UPSTREAM regex] [COPYRIGHT]
#     [VERSION_COMMAND command...] [DOWNLOAD url])
# One library linked in. FILES are the names the compiler resolves
# (-print-file-name), whose owning Debian packages give the version.
# UPSTREAM matches the Debian source package that holds the library's
# own code, where a cross package is built from another's source (it is
# then in the package's Built-Using). COPYRIGHT copies the packages'
# Debian copyright files into NOTICES. A toolchain that dpkg does not
# know gives its version with VERSION_COMMAND and its source with
# DOWNLOAD.
function(mymac_linked id)
	cmake_parse_arguments(PARSE_ARGV 1 arg "COPYRIGHT"
		"TITLE;LICENSE;DEB_LICENSE;UPSTREAM;DOWNLOAD"
		"FILES;VERSION_COMMAND")
	find_program(MYMAC_DPKG_QUERY dpkg-query)
	mark_as_advanced(MYMAC_DPKG_QUERY)
	set(packages)
	foreach(name IN LISTS arg_FILES)
		execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
			OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE
			RESULT_VARIABLE rc)
		if(NOT rc EQUAL 0 OR NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
			continue()
		endif()
		set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
		if(NOT MYMAC_DPKG_QUERY)
			continue()
		endif()
		# dpkg knows the path it installed, which may differ from the
		# compiler's by "..", or by a symbolic link such as /lib.
		get_filename_component(plain ${path} ABSOLUTE)
		file(REAL_PATH ${path} real)
		foreach(candidate IN ITEMS ${plain} ${real})
			execute_process(COMMAND ${MYMAC_DPKG_QUERY} -S ${candidate}
				OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
			if(rc EQUAL 0 AND owner MATCHES "^([^,: ]+(:[^,: ]+)?): ")
				list(APPEND packages ${CMAKE_MATCH_1})
				break()
			endif()
		endforeach()
	endforeach()
	list(REMOVE_DUPLICATES packages)

	set(binaries)
	set(sources)
	set(upstream "")
	set(upstream_version "")
	set(copyrights)
	foreach(pkg IN LISTS packages)
		execute_process(COMMAND ${MYMAC_DPKG_QUERY} -W
			"-f=\${Package}\t\${Version}\t\${source:Package}\t\${source:Version}\t\${Built-Using}\t\${Architecture}"
			${pkg}
			OUTPUT_VARIABLE row RESULT_VARIABLE rc ERROR_QUIET)
		if(NOT rc EQUAL 0)
			continue()
		endif()
		string(REPLACE "\t" ";" row "${row}")
		list(GET row 0 name)
		list(GET row 1 version)
		list(GET row 2 source)
		list(GET row 3 source_version)
		list(GET row 4 built_using)
		list(GET row 5 arch)
		list(APPEND binaries "${name} ${version} ${arch}")
		list(APPEND sources "${source} ${source_version}")
		if(NOT upstream AND arg_UPSTREAM)
			if(source MATCHES "^(${arg_UPSTREAM})$")
				set(upstream ${source})
				set(upstream_version ${source_version})
			elseif(built_using MATCHES "(^|, *)(${arg_UPSTREAM}) \\(= ([^)]+)\\)")
				set(upstream ${CMAKE_MATCH_2})
				set(upstream_version ${CMAKE_MATCH_3})
			endif()
		endif()
		if(arg_COPYRIGHT AND EXISTS /usr/share/doc/${name}/copyright)
			list(APPEND copyrights ${name})
		endif()
	endforeach()
	list(REMOVE_DUPLICATES sources)
	if(sources AND NOT upstream)
		list(GET sources 0 first)
		string(REPLACE " " ";" first "${first}")
		list(GET first 0 upstream)
		list(GET first 1 upstream_version)
	endif()
	if(NOT upstream AND arg_VERSION_COMMAND)
		execute_process(COMMAND ${arg_VERSION_COMMAND}
			OUTPUT_VARIABLE upstream_version OUTPUT_STRIP_TRAILING_WHITESPACE
			RESULT_VARIABLE rc ERROR_QUIET)
		if(NOT rc EQUAL 0)
			set(upstream_version "")
		endif()
	endif()
	if(NOT upstream_version)
		set(upstream_version unknown)
		message(STATUS "mymac: no version known for the ${arg_TITLE} "
			"this build links (not from a Debian package); NOTICES says so")
	endif()
	# The upstream version is the Debian one less its epoch and revision.
	string(REGEX REPLACE "^[0-9]+:" "" short "${upstream_version}")
	string(REGEX REPLACE "-[^-]*$" "" short "${short}")

	set_property(GLOBAL APPEND PROPERTY MYMAC_LINKED ${id})
	foreach(field TITLE LICENSE DEB_LICENSE DOWNLOAD)
		set_property(GLOBAL PROPERTY MYMAC_LINKED_${id}_${field} "${arg_${field}}")
	endforeach()
	foreach(field binaries sources upstream upstream_version short copyrights)
		set_property(GLOBAL PROPERTY MYMAC_LINKED_${id}_${field} "${${field}}")
	endforeach()
endfunction()

# Sets ${out} to TEXT as a JSON string, quotes included.
function(mymac_json out text)
	string(REPLACE "\\" "\\\\" text "${text}")
	string(REPLACE "\"" "\\\"" text "${text}")
	string(REPLACE "\n" "\\n" text "${text}")
	string(REPLACE "\t" "\\t" text "${text}")
	set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Sets ${out} to the JSON array of the strings given.
function(mymac_json_list out)
	set(items)
	foreach(item IN LISTS ARGN)
		mymac_json(quoted "${item}")
		list(APPEND items "${quoted}")
	endforeach()
	list(JOIN items ", " joined)
	set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# The text of the licences that SPDX has no identifier for, as the
# SBOM declares them.
set(mymac_license_ref_LicenseRef-MinGW-w64-public-domain
"The files are placed in the public domain and carry no copyright
notice: MinGW-w64's start-up code (mingw-w64-crt/crt) and parts of
winpthreads. Its Debian copyright file, reproduced in NOTICES, lists
them.")
set(mymac_license_ref_LicenseRef-Lucent-gdtoa
"Permission to use, copy, modify, and distribute this software and
its documentation for any purpose and without fee is hereby
granted, provided that the above copyright notice appear in all
copies and that both that the copyright notice and this
permission notice and warranty disclaimer appear in supporting
documentation, and that the name of Lucent or any of its entities
not be used in advertising or publicity pertaining to
distribution of the software without specific, written prior
permission.

LUCENT DISCLAIMS ALL WARRANTIES WITH REGARD TO THIS SOFTWARE,
INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS.
IN NO EVENT SHALL LUCENT OR ANY OF ITS ENTITIES BE LIABLE FOR ANY
SPECIAL, INDIRECT OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER
IN AN ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION,
ARISING OUT OF OR IN CONNECTION WITH THE USE OR PERFORMANCE OF
THIS SOFTWARE.")

# mymac_write_notices(TARGET name LINK how OWN_LICENSE spdx SOURCE_ARCHIVE
#     file OUT dir [INTRO text])
function(mymac_write_notices)
	cmake_parse_arguments(PARSE_ARGV 0 arg ""
		"TARGET;LINK;OWN_LICENSE;SOURCE_ARCHIVE;OUT;INTRO" "")
	get_property(ids GLOBAL PROPERTY MYMAC_LINKED)
	set(terms ${arg_OWN_LICENSE})
	set(deb_terms)
	set(built_using)
	set(deb "")
	set(json_components)
	set(refs)
	set(deb_comment)
	if(arg_LINK STREQUAL "dynamic")
		set(ids)
		set(intro "This binary is linked dynamically: the C and C++ libraries it
runs with are the host's own, which come with their own notices.")
	else()
		set(intro "This binary is linked statically: it holds the libraries below,
taken from the toolchain that built it, under their own licences.
The source of each is the Debian source package named, which
snapshot.debian.org keeps under that name and version.")
	endif()
	if(arg_INTRO)
		set(intro "${arg_INTRO}")
	endif()
	set(text "mymac ${PROJECT_VERSION} (${arg_TARGET}): notices

mymac is under the ISC licence, in LICENSE. Its source is
${arg_SOURCE_ARCHIVE}, released beside this package.

${intro}
")
	set(appendix "")
	set(copied)
	foreach(id IN LISTS ids)
		foreach(field TITLE LICENSE DEB_LICENSE DOWNLOAD binaries sources
				upstream upstream_version short copyrights)
			get_property(${field} GLOBAL PROPERTY MYMAC_LINKED_${id}_${field})
		endforeach()
		string(REPLACE " AND " ";" more "${LICENSE}")
		list(APPEND terms ${more})
		string(REPLACE " and " ";" more "${DEB_LICENSE}")
		list(APPEND deb_terms ${more})
		string(REGEX MATCHALL "LicenseRef-[A-Za-z0-9.-]+" used "${LICENSE}")
		list(APPEND refs ${used})

		set(downloads)
		if(DOWNLOAD)
			list(APPEND downloads ${DOWNLOAD})
		endif()
		set(from "")
		set(source_names)
		foreach(source IN LISTS sources)
			string(REPLACE " " ";" pair "${source}")
			list(GET pair 0 name)
			list(GET pair 1 version)
			list(APPEND built_using "${name} (= ${version})")
			list(APPEND source_names ${name})
			list(APPEND downloads "https://snapshot.debian.org/package/${name}/${version}/")
		endforeach()
		if(upstream AND NOT upstream IN_LIST source_names)
			list(APPEND built_using "${upstream} (= ${upstream_version})")
			list(PREPEND downloads "https://snapshot.debian.org/package/${upstream}/${upstream_version}/")
		endif()
		set(debian)
		foreach(binary IN LISTS binaries)
			string(REPLACE " " ";" triple "${binary}")
			list(GET triple 0 name)
			list(GET triple 1 version)
			list(APPEND debian "${name} ${version}")
		endforeach()
		list(JOIN debian ", " debian)
		list(JOIN sources ", " source_text)
		if(NOT binaries)
			set(where "not from a Debian package")
		elseif(upstream AND NOT upstream IN_LIST source_names)
			set(where "${debian}
  From:     source package ${source_text}, built with ${upstream} ${upstream_version}")
		else()
			set(where "${debian}
  From:     source package ${source_text}")
		endif()
		list(JOIN downloads "\n            " download_text)
		if(NOT download_text)
			set(download_text NOASSERTION)
		endif()
		string(APPEND text "
${TITLE} ${short}
  Licence:  ${LICENSE}
  Package:  ${where}
  Source:   ${download_text}
")
		string(REGEX REPLACE "\n *From: *" ", from the " where "${where}")
		list(APPEND deb_comment "${TITLE} ${short}: ${where}.")

		foreach(name IN LISTS copyrights)
			if(name IN_LIST copied)
				continue()
			endif()
			list(APPEND copied ${name})
			file(READ /usr/share/doc/${name}/copyright copyright)
			string(APPEND appendix "

Debian's copyright file of ${name}, for the ${TITLE}
--------------------------------------------------------------------

${copyright}")
		endforeach()

		mymac_json(j_id "${id}")
		mymac_json(j_title "${TITLE}")
		mymac_json(j_license "${LICENSE}")
		mymac_json(j_upstream "${upstream}")
		mymac_json(j_version "${upstream_version}")
		mymac_json(j_short "${short}")
		mymac_json_list(j_binaries ${binaries})
		mymac_json_list(j_sources ${sources})
		mymac_json_list(j_downloads ${downloads})
		list(APPEND json_components "    {\"id\": ${j_id}, \"title\": ${j_title}, \"license\": ${j_license},
     \"upstream\": ${j_upstream}, \"version\": ${j_version}, \"upstream_version\": ${j_short},
     \"debian_binaries\": ${j_binaries}, \"debian_sources\": ${j_sources},
     \"downloads\": ${j_downloads}}")
	endforeach()
	list(REMOVE_DUPLICATES built_using)
	list(REMOVE_DUPLICATES terms)
	list(JOIN terms " AND " license)
	list(REMOVE_DUPLICATES deb_terms)
	list(REMOVE_ITEM deb_terms ISC)
	list(JOIN deb_terms " and " deb_licenses)
	list(REMOVE_DUPLICATES refs)
	if(appendix)
		string(APPEND text "
The copyright files of the Debian packages these libraries come from
follow; they hold the notices and terms of the code in them.${appendix}")
	endif()
	file(WRITE ${arg_OUT}/NOTICES "${text}")

	set(json_refs)
	foreach(ref IN LISTS refs)
		mymac_json(j_ref "${ref}")
		mymac_json(j_text "${mymac_license_ref_${ref}}")
		list(APPEND json_refs "    {\"licenseId\": ${j_ref}, \"extractedText\": ${j_text}}")
	endforeach()
	list(JOIN json_components ",\n" json_components)
	list(JOIN json_refs ",\n" json_refs)
	mymac_json(j_target "${arg_TARGET}")
	mymac_json(j_link "${arg_LINK}")
	mymac_json(j_license "${license}")
	file(WRITE ${arg_OUT}/components.json "{
  \"target\": ${j_target},
  \"link\": ${j_link},
  \"license\": ${j_license},
  \"components\": [
${json_components}
  ],
  \"license_refs\": [
${json_refs}
  ]
}
")

	list(JOIN built_using ", " built_using)
	set(MYMAC_LICENSE "${license}" PARENT_SCOPE)
	set(MYMAC_BUILT_USING "${built_using}" PARENT_SCOPE)
	set(MYMAC_DEB_LINKED_COMMENT "${deb_comment}" PARENT_SCOPE)
	set(MYMAC_DEB_LINKED_LICENSES "${deb_licenses}" PARENT_SCOPE)
	set(MYMAC_DEB_LINKED_TERMS "${deb_terms}" PARENT_SCOPE)
endfunction()

# The libraries each kind of host's static binary takes in. glibc's
# licence is that of its library code as Debian's copyright file for it
# gives it: LGPL-2.1-or-later in the main, code from 4.4BSD and Sun RPC
# under BSD-3-Clause, the DNS resolver from BIND under ISC and HPND,
# getaddrinfo under the Inner Net licence, libm from fdlibm under SunPro.
# MYMAC_NOTICES_SYSTEM names the system where a build's own CMake cannot
# tell it.
if(NOT MYMAC_NOTICES_SYSTEM)
	if(WIN32)
		set(MYMAC_NOTICES_SYSTEM windows)
	elseif(APPLE)
		set(MYMAC_NOTICES_SYSTEM macos)
	else()
		set(MYMAC_NOTICES_SYSTEM linux)
	endif()
endif()
if(MYMAC_NOTICES_SYSTEM STREQUAL "windows")
	mymac_linked(mingw-w64 TITLE "MinGW-w64 runtime (CRT and winpthreads)"
		FILES crt2.o libmingw32.a libmingwex.a libmsvcrt.a libpthread.a
		UPSTREAM mingw-w64
		LICENSE "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-Lucent-gdtoa AND LicenseRef-MinGW-w64-public-domain"
		DEB_LICENSE "ZPL-2.1 and Expat and BSD-3-clause and Lucent and public-domain"
		COPYRIGHT)
	mymac_linked(gcc TITLE "GCC runtime libraries (libstdc++, libgcc)"
		FILES libstdc++.a libgcc.a libgcc_eh.a
		UPSTREAM "gcc-[0-9]+"
		LICENSE "GPL-3.0-or-later WITH GCC-exception-3.1"
		DEB_LICENSE "GPL-3+ with GCC-exception-3.1 exception")
elseif(MYMAC_NOTICES_SYSTEM STREQUAL "macos")
	# Zig builds LLVM's libc++ and libc++abi from the sources it ships and
	# links them in; the C library is macOS's own libSystem.
	mymac_linked(zig-libcxx TITLE "LLVM libc++ and libc++abi of Zig"
		VERSION_COMMAND ${MYMAC_ZIG} version
		LICENSE "Apache-2.0 WITH LLVM-exception"
		DEB_LICENSE "Apache-2.0 with LLVM-exception exception"
		DOWNLOAD https://ziglang.org/download/)
else()
	mymac_linked(glibc TITLE "GNU C Library"
		FILES libc.a
		UPSTREAM glibc
		LICENSE "LGPL-2.1-or-later AND BSD-3-Clause AND ISC AND HPND AND Inner-Net-2.0 AND SunPro"
		DEB_LICENSE "LGPL-2.1+ and BSD-3-clause and ISC and HPND and Inner-Net-2.0 and SunPro"
		COPYRIGHT)
	mymac_linked(gcc TITLE "GCC runtime libraries (libstdc++, libgcc)"
		FILES libstdc++.a libgcc.a libgcc_eh.a
		UPSTREAM "gcc-[0-9]+"
		LICENSE "GPL-3.0-or-later WITH GCC-exception-3.1"
		DEB_LICENSE "GPL-3+ with GCC-exception-3.1 exception")
endif()
