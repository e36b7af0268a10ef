# Import libraries in the format of Microsoft's linker (short import objects, as link.exe and
# lld-link read them and Visual Studio projects take them), for the DLLs of the mingw-w64 build,
# beside the GNU ones (lib<name>.dll.a) that mingw-w64 itself makes. Each is made by llvm-dlltool
# from a .def file written from the header that declares the DLL's C functions, so it holds those
# names alone: the C interface, which any compiler's host can call.
#
#   ostrel_msvc_import_library(<target> <header> <API macro> <CALL macro>)
#     makes <archive output dir>/<target's output name>.def and .lib, and sets <target>_MSVC_LIB
#     and <target>_MSVC_DEF in the caller's scope to their paths
#
# OSTREL_DLLTOOL is llvm-dlltool, found here; without it no MSVC import library is made (a warning
# says so), and what needs one is left out of the build.
if(NOT MINGW)
  return()
endif()
find_program(OSTREL_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT OSTREL_DLLTOOL)
  message(WARNING "llvm-dlltool not found: no MSVC import library (ostrel.lib) is made")
endif()

function(ostrel_msvc_import_library target header api call)
  if(NOT OSTREL_DLLTOOL)
    return()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
  else()
    set(machine i386:x86-64)
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(def ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${name}.def)
  set(lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${name}.lib)
  add_custom_command(OUTPUT ${def} ${lib}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DAPI=${api} -DCALL=${call}
            -DDLL=$<TARGET_FILE_NAME:${target}> -DOUTPUT=${def} -P ${PROJECT_SOURCE_DIR}/cmake/OstrelDef.cmake
    COMMAND ${OSTREL_DLLTOOL} -m ${machine} -d ${def} -l ${lib} -D $<TARGET_FILE_NAME:${target}>
    DEPENDS ${header} ${PROJECT_SOURCE_DIR}/cmake/OstrelDef.cmake
            ${PROJECT_SOURCE_DIR}/cmake/OstrelCDeclarations.cmake
    COMMENT "MSVC import library ${name}.lib"
    VERBATIM)
  add_custom_target(${target}_msvc_import_library ALL DEPENDS ${def} ${lib})
  set(${target}_MSVC_LIB ${lib} PARENT_SCOPE)
  set(${target}_MSVC_DEF ${def} PARENT_SCOPE)
endfunction()
