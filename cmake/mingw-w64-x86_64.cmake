# Cross-compiles the Windows build for x86_64 with clang for the mingw-w64 target, gcc's mingw-w64
# runtime and lld, with a PDB of CodeView debug information (see mingw-w64-common.cmake). This is
# the build that the Windows stages test and the release ships; mingw-w64-gcc-x86_64.cmake builds
# with mingw-w64's gcc and its own linker, as a host team's build does.
set(OSTREL_MINGW_ARCH x86_64)
set(OSTREL_MINGW_COMPILER clang)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
