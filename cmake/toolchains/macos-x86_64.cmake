# macOS on Intel, with zig c++ (see macos-zig.cmake):
#   cmake -B build-macos-x86_64 --toolchain cmake/toolchains/macos-x86_64.cmake
set(MYMAC_MACOS_CPU x86_64)
set(MYMAC_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/macos-zig.cmake)
