# Authenticode signing with osslsigncode, for the release's mymac.exe and
# its MSI. The environment says whether and how to sign; the dist target
# (cmake/release/make-dist.cmake) sets it from the configuration:
#   MYMAC_SIGN_TOOL           osslsigncode
#   MYMAC_SIGN_PKCS12         the PKCS#12 file of the certificate and key
#   MYMAC_SIGN_PASSWORD_FILE  a file whose first line is its password
#                             (none: a PKCS#12 file without one)
#   MYMAC_SIGN_URL            the URL the signature names
#   SOURCE_DATE_EPOCH         the signing time
# Without MYMAC_SIGN_PKCS12 nothing is signed; with it, the file must
# be there, and the tool, or nothing is made.
#
# Included, it defines mymac_authenticode(FILE), which signs FILE in
# place. Run by CPack as a pre-build script (CPACK_PRE_BUILD_SCRIPTS of
# the Windows build), it signs the staged mymac.exe after CPack has
# stripped it and before the .zip is packed, so that the .zip, and the
# MSI made from it, hold the signed program.
#
# The password goes to osslsigncode through a pipe, never on a command
# line or in a file of the build; the signature is SHA-256, dated by
# SOURCE_DATE_EPOCH and not time-stamped, so that two signings of the
# same file with an RSA key give the same bytes (an ECDSA signature
# differs at each signing).

function(mymac_authenticode file)
	if("$ENV{MYMAC_SIGN_PKCS12}" STREQUAL "")
		return()
	endif()
	if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
		message(FATAL_ERROR "mymac: signing needs SOURCE_DATE_EPOCH")
	endif()
	set(options sign -pkcs12 $ENV{MYMAC_SIGN_PKCS12} -h sha256
		-time $ENV{SOURCE_DATE_EPOCH} -n mymac)
	if(NOT "$ENV{MYMAC_SIGN_URL}" STREQUAL "")
		list(APPEND options -i $ENV{MYMAC_SIGN_URL})
	endif()
	# The password, if any, is the first line of its file, piped in.
	set(password)
	if(NOT "$ENV{MYMAC_SIGN_PASSWORD_FILE}" STREQUAL "")
		set(password COMMAND head -n 1 -- $ENV{MYMAC_SIGN_PASSWORD_FILE})
		list(APPEND options -readpass -)
	endif()
	set(signed ${file}.signed)
	file(REMOVE ${signed})
	execute_process(${password}
		COMMAND $ENV{MYMAC_SIGN_TOOL} ${options} -in ${file} -out ${signed}
		OUTPUT_VARIABLE log ERROR_VARIABLE log RESULTS_VARIABLE rcs)
	list(REMOVE_ITEM rcs 0)
	if(rcs)
		file(REMOVE ${signed})
		message(FATAL_ERROR "mymac: osslsigncode could not sign ${file}:\n${log}")
	endif()
	file(RENAME ${signed} ${file})
endfunction()

# Included by make-dist.cmake, before anything is packed: what signing
# needs is there, or dist fails now, naming what is not, rather than
# after every other package is made.
if(NOT DEFINED CPACK_TEMPORARY_DIRECTORY
		AND NOT "$ENV{MYMAC_SIGN_PKCS12}" STREQUAL "")
	set(lacks)
	if(NOT EXISTS "$ENV{MYMAC_SIGN_PKCS12}")
		list(APPEND lacks "the PKCS#12 file $ENV{MYMAC_SIGN_PKCS12}")
	endif()
	if(NOT "$ENV{MYMAC_SIGN_PASSWORD_FILE}" STREQUAL ""
			AND NOT EXISTS "$ENV{MYMAC_SIGN_PASSWORD_FILE}")
		list(APPEND lacks "the password file $ENV{MYMAC_SIGN_PASSWORD_FILE}")
	endif()
	if(NOT EXISTS "$ENV{MYMAC_SIGN_TOOL}")
		list(APPEND lacks "osslsigncode >= 2.9")
	endif()
	if(lacks)
		list(JOIN lacks ", " lacks)
		message(FATAL_ERROR "mymac: cannot sign with Authenticode without ${lacks}")
	endif()
endif()

if(DEFINED CPACK_TEMPORARY_DIRECTORY)
	file(GLOB_RECURSE programs LIST_DIRECTORIES false
		${CPACK_TEMPORARY_DIRECTORY}/mymac.exe)
	foreach(program IN LISTS programs)
		mymac_authenticode(${program})
	endforeach()
endif()
