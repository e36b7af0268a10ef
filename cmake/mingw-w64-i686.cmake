# Cross-compiles the Windows build for i686, the product's 32-bit DLL: mingw-w64's gcc, linked by
# lld with a PDB (see mingw-w64-common.cmake, which says why not clang for this target). This is
# the build that the Windows stages test and the release ships; mingw-w64-gcc-i686.cmake builds
# with mingw-w64's gcc and its own linker, as a host team's build does.
set(OSTREL_MINGW_ARCH i686)
set(OSTREL_MINGW_COMPILER gcc)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
