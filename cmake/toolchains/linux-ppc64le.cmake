# Static build for little-endian 64-bit POWER Linux with Debian's g++-powerpc64le-linux-gnu:
#   cmake -B build-ppc64le --toolchain cmake/toolchains/linux-ppc64le.cmake
set(MYMAC_TRIPLE powerpc64le-linux-gnu)
set(MYMAC_QEMU qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
