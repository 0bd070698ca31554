# Static build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -B build-aarch64 --toolchain cmake/toolchains/linux-aarch64.cmake
set(MYMAC_TRIPLE aarch64-linux-gnu)
set(MYMAC_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
