# Static build for x86-64 Linux with Debian's g++ (g++-x86-64-linux-gnu on other CPUs):
#   cmake -B build-x86_64 --toolchain cmake/toolchains/linux-x86_64.cmake
set(MYMAC_TRIPLE x86_64-linux-gnu)
set(MYMAC_QEMU qemu-x86_64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
