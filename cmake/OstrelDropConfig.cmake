# The CMake package of the release drop (ostrel-<version>-windows.zip): Ostrel::ostrel for the
# architecture of the build that asks for it, the 32-bit DLL from bin/x86 and lib/x86 or the 64-bit
# one from bin/x64 and lib/x64. A host's build names the drop's folder (CMAKE_PREFIX_PATH, or
# Ostrel_DIR=<drop>/lib/cmake/Ostrel) and says find_package(Ostrel CONFIG REQUIRED).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_ostrel_arch x86)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_ostrel_arch x64)
else()
  set(Ostrel_FOUND FALSE)
  set(Ostrel_NOT_FOUND_MESSAGE
      "the build's pointer size is not known: enable C or C++ before find_package(Ostrel)")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../../${_ostrel_arch}/cmake/Ostrel/OstrelConfig.cmake")
unset(_ostrel_arch)
