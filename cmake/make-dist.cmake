# cmake -DBUILDS=<build dirs> -DDIST=<dir> -DCPACK=<cpack> -P make-dist.cmake
# Makes every package of each build tree with its own CPack configuration,
# gathers them in DIST and writes SHA256SUMS there, in the format
# sha256sum -c reads. cpack runs with umask 022: the directories it
# stages and the members of a .deb's ar archive take their modes from
# the umask, which then would differ between machines.
file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST})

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
endforeach()

file(GLOB names LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
list(SORT names)
set(sums "")
foreach(name IN LISTS names)
	file(SHA256 ${DIST}/${name} sum)
	string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${DIST}/SHA256SUMS "${sums}")
list(LENGTH names n)
message(STATUS "${n} packages and SHA256SUMS in ${DIST}")
