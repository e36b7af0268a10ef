# CMake toolchain: a host in MSVC's ABI for x86_64 (see toolchain.cmake).
set(OSTREL_MSVC_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
