# A CMake toolchain for hosts built in MSVC's ABI here, as tests/msvc_host/MsvcHost.cmake builds
# them: clang for <arch>-pc-windows-msvc with Wine's headers, linked by lld-link against Wine's
# start-up code, the UCRT and kernel32. CMake then sees an MSVC-ABI compiler (CMAKE_C_SIMULATE_ID
# MSVC), as with Visual Studio's clang-cl. Included by toolchain-i686.cmake and
# toolchain-x86_64.cmake, which name the architecture.
include(${CMAKE_CURRENT_LIST_DIR}/MsvcHost.cmake)
ostrel_find_msvc_host_tools(${OSTREL_MSVC_ARCH})
if(NOT MSVC_HOST_FOUND)
  message(FATAL_ERROR "no MSVC-ABI toolchain here: not found: ${MSVC_HOST_MISSING}")
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${OSTREL_MSVC_ARCH})
set(CMAKE_C_COMPILER ${MSVC_HOST_CLANG})
set(CMAKE_C_COMPILER_TARGET ${OSTREL_MSVC_ARCH}-pc-windows-msvc)
find_program(MSVC_HOST_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14 REQUIRED)
set(CMAKE_CXX_COMPILER ${MSVC_HOST_CLANGXX})
set(CMAKE_CXX_COMPILER_TARGET ${OSTREL_MSVC_ARCH}-pc-windows-msvc)
set(CMAKE_LINKER ${MSVC_HOST_LLD_LINK})
set(flags "-nostdinc -isystem ${MSVC_HOST_CLANG_RESOURCES}/include -isystem ${MSVC_HOST_WINE_INCLUDE}/msvcrt")
string(APPEND flags " -isystem ${MSVC_HOST_WINE_INCLUDE}/windows -mno-stack-arg-probe")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
# No Visual C++ runtime libraries (which CMake names by default): Wine's start-up code and the UCRT.
set(libs ${MSVC_HOST_WINE_LIBS_${OSTREL_MSVC_ARCH}})
set(link "-fuse-ld=lld -nostdlib -Wl,/nodefaultlib,/entry:mainCRTStartup")
if(OSTREL_MSVC_ARCH STREQUAL "i686")
  string(APPEND link ",/safeseh:no")
endif()
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "none of Visual C++'s: the system DLLs come with the link flags")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "none of Visual C++'s: the system DLLs come with the link flags")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link} ${libs}/libwinecrt0.a ${libs}/libucrtbase.a ${libs}/libkernel32.a")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
