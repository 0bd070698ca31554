# cmake -DSTAGE=<dir> -DOUT=<file.msi> -DWORK=<dir> -DVERSION=<v>
#       -DEPOCH=<seconds> -DWIXL=<wixl> -DPYTHON=<python3 with libmsi>
#       [-DMANUFACTURER=<name>] [-DHOMEPAGE=<url>] -P make-msi.cmake
# Makes the per-machine MSI that installs every file of STAGE, the
# unpacked Windows .zip, into Program Files\mymac, from mymac.wxs.in
# beside this script; WORK receives what it is made from. Every input
# that would differ between two builds is fixed: the files' times (the
# cabinet keeps them) and the summary's dates come from EPOCH, each
# component's code from its file's place, and the package code and the
# product code from everything that shapes the package: the configured
# .wxs (which holds the version, the options and the files' names), the
# files' contents, EPOCH, msi-finish.py and wixl's version. The same
# inputs give the same codes; a package that differs in any of them is
# another package and another product, which replaces an installed one
# of the same version (a major upgrade).
cmake_minimum_required(VERSION 3.25)
foreach(var STAGE OUT WORK VERSION EPOCH WIXL PYTHON)
	if(NOT DEFINED ${var})
		message(FATAL_ERROR "make-msi.cmake: -D${var}= is missing")
	endif()
endforeach()
if(NOT DEFINED MANUFACTURER)
	set(MANUFACTURER "mymac developers")
endif()
if(NOT DEFINED HOMEPAGE)
	set(HOMEPAGE "")
endif()

# Every code below is a name-based (SHA-1) UUID in mymac's own namespace;
# the upgrade code is the one constant.
set(namespace eb184a03-b2d0-414b-867e-d775825e8bd6)
set(MSI_UPGRADE_CODE B9E3B6A6-04CE-4C11-B7B4-DD69FD5F7B7D)
function(mymac_msi_uuid out name)
	string(UUID uuid NAMESPACE ${namespace} NAME "${name}" TYPE SHA1 UPPER)
	set(${out} ${uuid} PARENT_SCOPE)
endfunction()

# Windows Installer compares the first three fields of a version.
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
	message(FATAL_ERROR "make-msi.cmake: ${VERSION} is not MAJOR.MINOR.PATCH")
endif()
set(MSI_VERSION ${VERSION})
set(MSI_MANUFACTURER "${MANUFACTURER}")
set(MSI_HOMEPAGE_PROPERTY "")
if(HOMEPAGE)
	set(MSI_HOMEPAGE_PROPERTY "    <Property Id=\"ARPURLINFOABOUT\" Value=\"${HOMEPAGE}\"/>")
endif()
mymac_msi_uuid(MSI_PATH_GUID "component PATH entry")

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${STAGE} ${STAGE}/*)
list(SORT files)
if(NOT "mymac.exe" IN_LIST files)
	message(FATAL_ERROR "make-msi.cmake: no mymac.exe in ${STAGE}")
endif()

# One component per file, keyed by it; the files of a folder below the
# install folder (docs/) in a Directory of their own. Each folder is
# removed at uninstall once its files are gone.
set(top "")
set(refs "")
set(subdirs)
set(sums "")
foreach(rel IN LISTS files)
	file(SHA256 ${STAGE}/${rel} sum)
	string(APPEND sums "${sum}  ${rel}\n")
	string(REGEX REPLACE "[^A-Za-z0-9_.]" "_" id "${rel}")
	mymac_msi_uuid(guid "component ${rel}")
	get_filename_component(name ${rel} NAME)
	get_filename_component(dir ${rel} DIRECTORY)
	if(dir MATCHES "/")
		message(FATAL_ERROR "make-msi.cmake: ${rel} is more than one folder deep")
	endif()
	string(MAKE_C_IDENTIFIER "${dir}" dir_id)
	# The install folder goes with mymac.exe's component, a folder below
	# it with its first file's.
	set(before "")
	set(after "")
	if(rel STREQUAL "mymac.exe")
		set(after "\n            <RemoveFolder Id=\"RemoveInstallDir\" On=\"uninstall\"/>")
	elseif(NOT dir STREQUAL "" AND NOT dir IN_LIST subdirs)
		list(APPEND subdirs ${dir})
		set(before "\n            <RemoveFolder Id=\"Remove_${dir_id}\" On=\"uninstall\"/>")
	endif()
	# wixl takes a source relative to the directory it runs in.
	file(RELATIVE_PATH source ${WORK} ${STAGE}/${rel})
	set(component "          <Component Id=\"c_${id}\" Guid=\"${guid}\" Win64=\"yes\">${before}
            <File Id=\"f_${id}\" Name=\"${name}\" Source=\"${source}\" KeyPath=\"yes\"/>${after}
          </Component>\n")
	if(dir STREQUAL "")
		string(APPEND top "${component}")
	else()
		string(APPEND dir_${dir_id} "  ${component}")
	endif()
	string(APPEND refs "      <ComponentRef Id=\"c_${id}\"/>\n")
endforeach()
foreach(dir IN LISTS subdirs)
	string(MAKE_C_IDENTIFIER "${dir}" dir_id)
	string(APPEND top "          <Directory Id=\"d_${dir_id}\" Name=\"${dir}\">
${dir_${dir_id}}          </Directory>\n")
endforeach()
string(REGEX REPLACE "\n$" "" MSI_COMPONENTS "${top}")
string(REGEX REPLACE "\n$" "" MSI_COMPONENT_REFS "${refs}")

# The .wxs is configured with a stand-in for the product code, which is
# derived from it.
set(MSI_PRODUCT_CODE "@MSI_PRODUCT_CODE@")
file(READ ${CMAKE_CURRENT_LIST_DIR}/mymac.wxs.in wxs)
string(CONFIGURE "${wxs}" wxs @ONLY)
file(SHA256 ${CMAKE_CURRENT_LIST_DIR}/msi-finish.py finish_sum)
execute_process(COMMAND ${WIXL} --version OUTPUT_VARIABLE wixl_version
	OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(SHA256 wxs_sum "${wxs}")
mymac_msi_uuid(identity "wxs ${wxs_sum}
msi-finish.py ${finish_sum}
wixl ${wixl_version}
epoch ${EPOCH}
${sums}")
mymac_msi_uuid(package_code "package ${identity}")
mymac_msi_uuid(MSI_PRODUCT_CODE "product ${identity}")
string(REPLACE "@MSI_PRODUCT_CODE@" "${MSI_PRODUCT_CODE}" wxs "${wxs}")

# The cabinet keeps each file's time, as local time.
set(ENV{TZ} UTC)
execute_process(COMMAND touch -h -d @${EPOCH} ${STAGE} ${files}
	WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/mymac.wxs "${wxs}")
execute_process(
	COMMAND ${WIXL} --arch x64 -o mymac.msi mymac.wxs
	WORKING_DIRECTORY ${WORK}
	OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "wixl failed:\n${log}")
endif()
execute_process(
	COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/msi-finish.py
		${WORK}/mymac.msi --package-code ${package_code} --epoch ${EPOCH}
	COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${WORK}/mymac.msi ${OUT})
