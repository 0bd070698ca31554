# The body of the cmake/toolchains/linux-<cpu>.cmake toolchain files: Debian's cross
# compiler for MYMAC_TRIPLE, its libraries and headers, and qemu-user
# (MYMAC_QEMU) to run what it builds where it is installed.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${MYMAC_TRIPLE}")

find_program(CMAKE_CXX_COMPILER NAMES ${MYMAC_TRIPLE}-g++ REQUIRED)
find_program(MYMAC_QEMU_PROGRAM ${MYMAC_QEMU})
if(MYMAC_QEMU_PROGRAM)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${MYMAC_QEMU_PROGRAM})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${MYMAC_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
