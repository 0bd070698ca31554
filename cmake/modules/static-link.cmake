# How mymac is linked: MYMAC_STATIC defaults to a static link where a
# static C++ program links (Debian's toolchains ship the static C and C++
# libraries; Fedora, RHEL and openSUSE have them only as glibc-static and
# libstdc++-static), and to a dynamic one elsewhere, which configuring
# says. Asked for where it cannot link, the static build fails here rather
# than at link time. A static Linux binary is linked as a static PIE
# where the toolchain can, so that a run as root still gets address-space
# randomisation. Sets MYMAC_LINK (static-pie, static or dynamic) and
# mymac_static_link, the link option for programs linked as mymac is.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([=[
#include <iostream>
#include <string>
int main(int argc, char **)
{
	std::string s(static_cast<std::size_t>(argc), 'x');
	std::cerr << s;
	return 0;
}
]=] MYMAC_STATIC_LINKS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_QUIET)

option(MYMAC_STATIC "Link mymac statically" ${MYMAC_STATIC_LINKS})
if(MYMAC_STATIC AND NOT MYMAC_STATIC_LINKS)
	message(FATAL_ERROR "mymac: MYMAC_STATIC is on, but ${CMAKE_CXX_COMPILER} "
		"cannot link a static C++ program (on Fedora, RHEL and openSUSE "
		"install glibc-static and libstdc++-static); configure with "
		"-DMYMAC_STATIC=OFF for a dynamic build")
endif()

set(MYMAC_LINK dynamic)
set(mymac_static_link "")
if(MYMAC_SANITIZE)
	message(STATUS "mymac: linked dynamically, as the sanitizers need")
elseif(NOT MYMAC_STATIC)
	if(MYMAC_STATIC_LINKS)
		message(STATUS "mymac: linked dynamically (MYMAC_STATIC is off)")
	else()
		message(STATUS "mymac: linked dynamically: ${CMAKE_CXX_COMPILER} "
			"cannot link a static C++ program here")
	endif()
else()
	set(mymac_static_link -static)
	set(MYMAC_LINK static)
	if(NOT WIN32)
		include(CheckLinkerFlag)
		check_linker_flag(CXX -static-pie MYMAC_HAVE_STATIC_PIE)
		if(MYMAC_HAVE_STATIC_PIE)
			set(mymac_static_link -static-pie)
			set(MYMAC_LINK static-pie)
			# Not POSITION_INDEPENDENT_CODE, whose -pie link flag
			# would undo -static-pie.
			target_compile_options(mymac_flags INTERFACE -fPIE)
		endif()
	endif()
	message(STATUS "mymac: linked ${MYMAC_LINK}")
endif()
