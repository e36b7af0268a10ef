# CMake toolchain: a host in MSVC's ABI for i686 (see toolchain.cmake).
set(OSTREL_MSVC_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
