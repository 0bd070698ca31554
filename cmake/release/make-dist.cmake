# cmake -DBUILDS=<build dirs> -DDIST=<dir> -DCPACK=<cpack> -DSOURCE=<dir>
#       -DVERSION=<v> -DHOMEPAGE=<url> -DSUPPLIER=<name> -DGIT=<git>
#       -DPYTHON=<python3> -P make-dist.cmake
# Makes every package of each build tree with its own CPack configuration
# and gathers them in DIST, with the source archive of the last commit,
# the SBOM of it all and SHA256SUMS over everything, in the format
# sha256sum -c reads. cpack runs with umask 022: the directories it
# stages and the members of a .deb's ar archive take their modes from
# the umask, which then would differ between machines.
file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST})

execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse --verify HEAD
	OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
	COMMAND_ERROR_IS_FATAL ANY)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
	set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
	execute_process(COMMAND ${GIT} -C ${SOURCE} log -1 --format=%ct
		OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
		COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE} status --porcelain
		--untracked-files=no
	OUTPUT_VARIABLE changed COMMAND_ERROR_IS_FATAL ANY)
if(changed)
	message(WARNING "mymac: the source archive holds the last commit, "
		"without the changes in ${SOURCE} that the packages were built with")
endif()

# Authenticode, with -DSIGN_TOOL=<osslsigncode> -DAUTHENTICODE_PKCS12=<file>
# [-DAUTHENTICODE_PASSWORD_FILE=<file>]: the Windows build's CPack signs
# mymac.exe before it packs the .zip (cmake/release/authenticode.cmake,
# its pre-build script), and the MSI is signed once made, both dated by
# the same epoch as the rest. The environment carries the paths to
# CPack; the password stays in its file. Without a PKCS#12 file nothing
# is signed.
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
set(ENV{MYMAC_SIGN_TOOL} "${SIGN_TOOL}")
set(ENV{MYMAC_SIGN_PKCS12} "${AUTHENTICODE_PKCS12}")
set(ENV{MYMAC_SIGN_PASSWORD_FILE} "${AUTHENTICODE_PASSWORD_FILE}")
set(ENV{MYMAC_SIGN_URL} "${HOMEPAGE}")
include(${CMAKE_CURRENT_LIST_DIR}/authenticode.cmake)

foreach(build IN LISTS BUILDS)
	set(out ${build}/package-out)
	file(REMOVE_RECURSE ${out})
	execute_process(
		COMMAND sh -c "umask 022 && exec \"$@\"" sh
			${CPACK} --config ${build}/CPackConfig.cmake -B ${out}
		OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
	if(NOT rc EQUAL 0)
		message(FATAL_ERROR "cpack failed in ${build}:\n${log}")
	endif()
	file(GLOB made LIST_DIRECTORIES false
		${out}/*.tar.gz ${out}/*.deb ${out}/*.rpm ${out}/*.zip)
	if(NOT made)
		message(FATAL_ERROR "cpack made nothing in ${build}:\n${log}")
	endif()
	file(COPY ${made} DESTINATION ${DIST})
	set(copied)
	foreach(file IN LISTS made)
		get_filename_component(name ${file} NAME)
		list(APPEND copied ${DIST}/${name})
	endforeach()
	list(SORT copied)
	list(APPEND sbom_builds --build ${build} ${copied})
endforeach()

# The MSI (-DWIXL=<wixl> -DMSI_PYTHON=<python3 with libmsi's bindings>),
# made from the files of the Windows .zip, so that it installs
# the very mymac.exe that the .zip holds, and listed with the .zip as an
# artifact of the Windows build.
set(zip mymac-${VERSION}-windows-x86_64.zip)
set(msi mymac-${VERSION}-windows-x86_64.msi)
foreach(build IN LISTS BUILDS)
	if(NOT EXISTS ${build}/package-out/${zip})
		continue()
	endif()
	set(stage ${build}/msi/stage)
	file(REMOVE_RECURSE ${stage})
	file(MAKE_DIRECTORY ${stage})
	execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${DIST}/${zip}
		WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
	execute_process(COMMAND ${CMAKE_COMMAND} -DSTAGE=${stage}
			-DOUT=${DIST}/${msi} -DWORK=${build}/msi/work
			-DVERSION=${VERSION} -DEPOCH=${epoch} -DWIXL=${WIXL}
			-DPYTHON=${MSI_PYTHON} -DMANUFACTURER=${SUPPLIER}
			-DHOMEPAGE=${HOMEPAGE}
			-P ${CMAKE_CURRENT_LIST_DIR}/make-msi.cmake
		COMMAND_ERROR_IS_FATAL ANY)
	mymac_authenticode(${DIST}/${msi})
	list(FIND sbom_builds ${DIST}/${zip} at)
	math(EXPR at "${at} + 1")
	list(INSERT sbom_builds ${at} ${DIST}/${msi})
endforeach()

# The source at that commit. git archive dates every member by the
# commit and orders them as the tree does; the settings that a user's or
# a clone's configuration could change are fixed here: line endings,
# the members' modes and attribute files outside the tree.
set(source_archive mymac-${VERSION}.tar.gz)
execute_process(
	COMMAND ${GIT} -C ${SOURCE} -c core.autocrlf=false -c core.eol=lf
		-c tar.umask=0022 -c core.attributesFile=/dev/null
		archive --format=tar --prefix=mymac-${VERSION}/ ${commit}
	COMMAND gzip -9n
	OUTPUT_FILE ${DIST}/${source_archive}
	RESULTS_VARIABLE rcs)
if(NOT rcs STREQUAL "0;0")
	message(FATAL_ERROR "git archive | gzip failed: ${rcs}")
endif()

execute_process(
	COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/sbom.py
		${DIST}/mymac-${VERSION}.spdx.json
		--name mymac --version ${VERSION} --commit ${commit}
		--epoch ${epoch} --homepage ${HOMEPAGE} --supplier ${SUPPLIER}
		--source ${DIST}/${source_archive} ${sbom_builds}
	COMMAND_ERROR_IS_FATAL ANY)

file(GLOB names LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
list(SORT names)
set(sums "")
foreach(name IN LISTS names)
	file(SHA256 ${DIST}/${name} sum)
	string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${DIST}/SHA256SUMS "${sums}")
list(LENGTH names n)
message(STATUS "${n} files and SHA256SUMS in ${DIST}")
