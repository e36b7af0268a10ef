# Writes the version file of the drop's CMake package, which serves both architectures:
#   cmake -DVERSION=<x.y.z> -DOUTPUT=<OstrelConfigVersion.cmake> -P OstrelDropVersion.cmake
cmake_minimum_required(VERSION 3.25)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${OUTPUT} VERSION ${VERSION} COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
