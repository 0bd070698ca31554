# macOS on Apple silicon, with zig c++ (see macos-zig.cmake):
#   cmake -B build-macos-arm64 --toolchain cmake/toolchains/macos-arm64.cmake
set(MYMAC_MACOS_CPU arm64)
set(MYMAC_ZIG_TARGET aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/macos-zig.cmake)
