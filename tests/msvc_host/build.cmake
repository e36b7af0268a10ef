# Builds one MSVC-ABI host as the file that the build generated for it says (a call of
# ostrel_build_msvc_host):  cmake -DHOST=<file> -P build.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/MsvcHost.cmake)
include(${HOST})
