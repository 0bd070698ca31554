# Static build for 32-bit ARM (hard-float) Linux with Debian's g++-arm-linux-gnueabihf:
#   cmake -B build-armhf --toolchain cmake/toolchains/linux-armhf.cmake
set(MYMAC_TRIPLE arm-linux-gnueabihf)
set(MYMAC_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
