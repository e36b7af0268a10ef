# Cross-compiles the Windows build for x86_64: mingw-w64's gcc, linked by lld with a PDB (see
# mingw-w64-common.cmake). This is the build that the Windows stages test and the release ships;
# mingw-w64-gcc-x86_64.cmake builds with mingw-w64's gcc and its own linker, as a host team's build
# does, and mingw-w64-clang-x86_64.cmake with clang, whose PDB would have source lines (README
# says why the release is not built with it).
set(OSTREL_MINGW_ARCH x86_64)
set(OSTREL_MINGW_COMPILER gcc)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
