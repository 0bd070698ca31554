# Static build for 64-bit RISC-V Linux with Debian's g++-riscv64-linux-gnu:
#   cmake -B build-riscv64 --toolchain cmake/toolchains/linux-riscv64.cmake
set(MYMAC_TRIPLE riscv64-linux-gnu)
set(MYMAC_QEMU qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
