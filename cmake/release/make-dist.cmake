# cmake -DBUILDS=<build dirs> -DDIST=<dir> -DCPACK=<cpack> -DSOURCE=<dir>
#       -DVERSION=<v> -DHOMEPAGE=<url> -DSUPPLIER=<name> -DGIT=<git>
#       -DPYTHON=<python3> -DANSIBLE_GALAXY=<ansible-galaxy>
#       [-DOPENPGP_KEY=<key> -DGPG=<gpg>] -P make-dist.cmake
# Makes every package of each build tree with its own CPack configuration
# and gathers them in DIST, with the source archive of the last commit,
# the Ansible collection mymac.fleet, the SBOM of it all and SHA256SUMS
# over everything, in the format sha256sum -c reads, and with OPENPGP_KEY
# SHA256SUMS.asc, the one file that SHA256SUMS does not list. cpack runs
# with umask 022: the directories it stages (and so the RPM's) take
# their modes from the umask, which then would differ between machines.
file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST})

# Compressors that read options from the environment would otherwise
# make another release in a shell that sets them.
foreach(var GZIP XZ_OPT XZ_DEFAULTS ZSTD_CLEVEL ZSTD_NBTHREADS BZIP BZIP2)
	unset(ENV{${var}})
endforeach()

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
if(OPENPGP_KEY AND NOT EXISTS "${GPG}")
	message(FATAL_ERROR "cannot sign SHA256SUMS with the OpenPGP key ${OPENPGP_KEY}: no gpg")
endif()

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
	set(archives)
	foreach(file IN LISTS made)
		get_filename_component(name ${file} NAME)
		list(APPEND copied ${DIST}/${name})
		if(NOT name MATCHES "[.]rpm$")
			list(APPEND archives ${DIST}/${name})
		endif()
	endforeach()
	list(SORT copied)
	# CPack's archives, in an order and with owners that do not depend on
	# the build's file system or user (cmake/release/archives.py).
	execute_process(
		COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/archives.py
			--epoch ${epoch} ${archives}
		COMMAND_ERROR_IS_FATAL ANY)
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

# The collection, built from the source tree as the packages were, and
# made reproducible (cmake/release/collection.py), dated by the epoch.
# ansible-galaxy keeps its scratch files and its cache beside the
# release, not in the home directory, which a builder may not have, and
# runs in C.UTF-8, as the build runs it (cmake/modules/collection.cmake),
# since it refuses to start in a locale that is not UTF-8.
set(collection mymac-fleet-${VERSION}.tar.gz)
set(scratch ${DIST}-collection)
file(REMOVE_RECURSE ${scratch})
execute_process(
	COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
		ANSIBLE_LOCAL_TEMP=${scratch}/tmp ANSIBLE_GALAXY_CACHE_DIR=${scratch}/cache
		${ANSIBLE_GALAXY} collection build
		${SOURCE}/contrib/collections/ansible_collections/mymac/fleet
		--output-path ${scratch}
	OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${scratch}/${collection})
	message(FATAL_ERROR "ansible-galaxy made no ${collection}:\n${log}")
endif()
execute_process(
	COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/collection.py
		${scratch}/${collection} ${DIST}/${collection} --epoch ${epoch}
	COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${scratch})

execute_process(
	COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/sbom.py
		${DIST}/mymac-${VERSION}.spdx.json
		--name mymac --version ${VERSION} --commit ${commit}
		--epoch ${epoch} --homepage ${HOMEPAGE} --supplier ${SUPPLIER}
		--source ${DIST}/${source_archive}
		--collection ${DIST}/${collection} ${sbom_builds}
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

# SHA256SUMS.asc, when a key is named: a detached, armored OpenPGP
# signature of SHA256SUMS, made once that file is final. gpg takes the
# key from the keyring of whoever runs dist, and gpg-agent asks for its
# passphrase, if it has one: no passphrase ever passes through here.
# The key is the signing key that gpg would choose now, named exactly,
# so that one that has expired or been revoked since the epoch is never
# used. The signature is dated by the epoch when that key existed by
# then; EdDSA signatures are deterministic, so the file is then the same
# at each run. A key made after the epoch signs at the current time,
# since a signature older than its key is invalid.
if(OPENPGP_KEY)
	set(asc ${DIST}/SHA256SUMS.asc)
	execute_process(
		COMMAND ${GPG} --batch --with-colons --fixed-list-mode
			--list-secret-keys -- "${OPENPGP_KEY}"
		OUTPUT_VARIABLE listing ERROR_VARIABLE why RESULT_VARIABLE rc)
	# Only the key and fingerprint records: a user id may hold anything,
	# semicolons and brackets included, which a CMake list cannot.
	string(REGEX MATCHALL "\n(sec|ssb|fpr):[^\n]*" records "\n${listing}")
	# Each record's empty fields count.
	cmake_policy(PUSH)
	cmake_policy(SET CMP0007 NEW)
	set(keys 0)
	set(signing_key)
	set(signing_created 0)
	set(candidate)
	foreach(record IN LISTS records)
		string(STRIP "${record}" record)
		string(REPLACE ":" ";" field "${record}")
		list(LENGTH field n)
		list(GET field 0 type)
		if(type STREQUAL "fpr")
			if(candidate AND n GREATER 9)
				list(GET field 9 signing_key)
				set(signing_created ${candidate})
			endif()
			set(candidate)
			continue()
		endif()
		if(type STREQUAL "sec")
			math(EXPR keys "${keys} + 1")
		endif()
		if(n LESS 15)
			continue()
		endif()
		# The key's validity, creation time, capabilities, and "#" where
		# only a stub of its secret is here.
		list(GET field 1 validity)
		list(GET field 5 created)
		list(GET field 11 use)
		list(GET field 14 secret)
		if(use MATCHES "s" AND NOT validity MATCHES "[erdi]"
				AND NOT secret STREQUAL "#"
				AND created GREATER_EQUAL signing_created)
			set(candidate ${created})
		endif()
	endforeach()
	cmake_policy(POP)
	if(NOT rc EQUAL 0 OR keys EQUAL 0)
		set(why "gpg's keyring holds no secret key of that name")
	elseif(keys GREATER 1)
		set(why "it names ${keys} keys: name one by its fingerprint")
	elseif(NOT signing_key)
		set(why "it has no signing key that can sign now (expired, revoked or offline)")
	else()
		set(why)
		if(signing_created GREATER epoch)
			set(clock)
			set(date "at the current time, since it was made after the epoch ${epoch}")
		else()
			set(clock --faked-system-time ${epoch}!)
			set(date "dated by the epoch ${epoch}")
		endif()
		execute_process(
			COMMAND ${GPG} --batch --no-tty ${clock}
				--local-user ${signing_key}! --armor --detach-sign
				--output ${asc} -- ${DIST}/SHA256SUMS
			OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
		if(NOT rc EQUAL 0 OR NOT EXISTS ${asc})
			# gpg's last line gives the reason.
			string(STRIP "${log}" log)
			string(REGEX REPLACE ".*\n" "" why "${log}")
			string(REGEX REPLACE "^gpg: " "" why "${why}")
			if(NOT why)
				set(why "gpg exited with ${rc}")
			endif()
		endif()
	endif()
	if(why)
		file(REMOVE ${asc})
		message(FATAL_ERROR
			"cannot sign SHA256SUMS with the OpenPGP key ${OPENPGP_KEY}: ${why}")
	endif()
	message(STATUS "SHA256SUMS.asc: signed with ${signing_key}, ${date}")
endif()
