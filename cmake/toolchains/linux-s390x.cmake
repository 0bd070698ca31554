# Static build for IBM Z (s390x) Linux with Debian's g++-s390x-linux-gnu:
#   cmake -B build-s390x --toolchain cmake/toolchains/linux-s390x.cmake
set(MYMAC_TRIPLE s390x-linux-gnu)
set(MYMAC_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
