# What ostrel.dll carries and ships with on Windows, beside its code: the version resource, and
# for the mingw-w64 build the MSVC import library (ostrel.lib) and its .def, installed beside
# libostrel.dll.a.

# The root CMakeLists.txt reads the project's version from the header: a change of the header
# configures the build again, and with it the version resource and the package's version file.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/ostrel/ostrel_version.h)
if(NOT WIN32)
  return()
endif()

enable_language(RC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ostrel.rc.in ${CMAKE_BINARY_DIR}/ostrel.rc @ONLY)
target_sources(ostrel PRIVATE ${CMAKE_BINARY_DIR}/ostrel.rc)

include(${CMAKE_CURRENT_LIST_DIR}/OstrelImportLibrary.cmake)
if(MINGW)
  ostrel_msvc_import_library(ostrel ${PROJECT_SOURCE_DIR}/include/ostrel/ostrel_c.h OSTREL_API OSTREL_CALL)
  if(ostrel_MSVC_LIB)
    include(GNUInstallDirs)
    install(FILES ${ostrel_MSVC_LIB} ${ostrel_MSVC_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    # For the package's config (OstrelConfig.cmake.in), relative to the installed prefix.
    set(OSTREL_MSVC_IMPORT_LIBRARY ${CMAKE_INSTALL_LIBDIR}/ostrel.lib)
  endif()
endif()
