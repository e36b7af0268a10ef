# Hosts built in MSVC's ABI, here on Linux: clang for <arch>-pc-windows-msvc with Wine's own
# Windows and C runtime headers and import libraries (Debian's libwine-dev, both architectures),
# linked by lld-link against MSVC import libraries and the UCRT (ucrtbase.dll), as a Visual Studio
# project links them. Used at build time (tests/msvc_host/CMakeLists.txt) and by the check of the
# release drop, in script mode alike.
#
#   ostrel_find_msvc_host_tools(<i686|x86_64>)
#     sets MSVC_HOST_FOUND, and MSVC_HOST_MISSING (what is not there) or the tools and folders
#   ostrel_build_msvc_host(ARCH <i686|x86_64> OUTPUT <exe> SOURCES <.c>... [INCLUDES <dir>...]
#                          [LIBRARIES <.lib>...] [SYSTEM_LIBRARIES <name>...] [OBJECTS <dir>]
#                          [STDCALL])
#     compiles (into OBJECTS, by default beside the program) and links one program, or fails with
#     the tools' messages. STDCALL makes stdcall the
#     default calling convention (-mrtd, as MSVC's /Gz), so that every function and function
#     pointer whose header leaves out its convention is called wrongly, and its name is decorated
#     and no longer found in the import library; the program's main stays cdecl.
include_guard(GLOBAL)

function(ostrel_find_msvc_host_tools arch)
  set(missing "")
  find_program(MSVC_HOST_CLANG NAMES clang clang-16 clang-15 clang-14)
  find_program(MSVC_HOST_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14)
  find_path(MSVC_HOST_WINE_INCLUDE NAMES msvcrt/stdio.h windows/windows.h
            PATHS /usr/include/wine/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(arch STREQUAL "i686")
    set(folders /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows)
  elseif(arch STREQUAL "x86_64")
    set(folders /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows)
  else()
    message(FATAL_ERROR "MSVC host: no architecture ${arch}")
  endif()
  find_path(MSVC_HOST_WINE_LIBS_${arch} NAMES libwinecrt0.a libucrtbase.a PATHS ${folders}
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  foreach(found MSVC_HOST_CLANG MSVC_HOST_LLD_LINK MSVC_HOST_WINE_INCLUDE MSVC_HOST_WINE_LIBS_${arch})
    if(NOT ${found})
      list(APPEND missing ${found})
    endif()
  endforeach()
  if(MSVC_HOST_CLANG AND NOT MSVC_HOST_CLANG_RESOURCES)
    execute_process(COMMAND ${MSVC_HOST_CLANG} -print-resource-dir OUTPUT_VARIABLE resources
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(status EQUAL 0 AND EXISTS ${resources}/include/stddef.h)
      set(MSVC_HOST_CLANG_RESOURCES ${resources} CACHE INTERNAL "clang's own headers (stddef.h, stdarg.h)")
    else()
      list(APPEND missing "clang's resource folder")
    endif()
  endif()
  if(missing)
    set(MSVC_HOST_FOUND FALSE PARENT_SCOPE)
  else()
    set(MSVC_HOST_FOUND TRUE PARENT_SCOPE)
  endif()
  set(MSVC_HOST_MISSING "${missing}" PARENT_SCOPE)
endfunction()

function(ostrel_build_msvc_host)
  cmake_parse_arguments(PARSE_ARGV 0 arg "STDCALL" "ARCH;OUTPUT;OBJECTS" "SOURCES;INCLUDES;LIBRARIES;SYSTEM_LIBRARIES")
  ostrel_find_msvc_host_tools(${arg_ARCH})
  if(NOT MSVC_HOST_FOUND)
    message(FATAL_ERROR "MSVC host ${arg_OUTPUT}: not found: ${MSVC_HOST_MISSING}")
  endif()
  set(wine_libs ${MSVC_HOST_WINE_LIBS_${arg_ARCH}})
  set(compile ${MSVC_HOST_CLANG} --target=${arg_ARCH}-pc-windows-msvc -nostdinc
      -isystem ${MSVC_HOST_CLANG_RESOURCES}/include
      -isystem ${MSVC_HOST_WINE_INCLUDE}/msvcrt -isystem ${MSVC_HOST_WINE_INCLUDE}/windows
      # Wine's import libraries have no __chkstk, which clang calls for large stack frames.
      -mno-stack-arg-probe
      -std=c11 -Wall -Wextra -Werror)
  if(arg_STDCALL)
    list(APPEND compile -mrtd)
  endif()
  foreach(dir IN LISTS arg_INCLUDES)
    list(APPEND compile -I${dir})
  endforeach()

  get_filename_component(name ${arg_OUTPUT} NAME_WE)
  get_filename_component(out_dir ${arg_OUTPUT} DIRECTORY)
  set(obj_dir ${out_dir}/${name}.objects)
  if(arg_OBJECTS)
    set(obj_dir ${arg_OBJECTS})
  endif()
  file(REMOVE_RECURSE ${obj_dir})
  file(MAKE_DIRECTORY ${obj_dir})
  set(objects "")
  foreach(source IN LISTS arg_SOURCES)
    get_filename_component(base ${source} NAME_WE)
    set(object ${obj_dir}/${base}.obj)
    execute_process(COMMAND ${compile} -c ${source} -o ${object}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "MSVC host ${name}: compiling ${source} failed:\n${out}${err}")
    endif()
    list(APPEND objects ${object})
  endforeach()

  # Wine's start-up code (mainCRTStartup), the UCRT, and the system DLLs the program calls.
  set(system ${wine_libs}/libwinecrt0.a ${wine_libs}/libucrtbase.a ${wine_libs}/libkernel32.a)
  foreach(library IN LISTS arg_SYSTEM_LIBRARIES)
    list(APPEND system ${wine_libs}/lib${library}.a)
  endforeach()
  set(link ${MSVC_HOST_LLD_LINK} /nologo /nodefaultlib /entry:mainCRTStartup /subsystem:console
      /out:${arg_OUTPUT})
  if(arg_ARCH STREQUAL "i686")
    # Wine's start-up code and import libraries carry no safe exception handler tables.
    list(APPEND link /safeseh:no)
  endif()
  execute_process(COMMAND ${link} ${objects} ${arg_LIBRARIES} ${system}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "MSVC host ${name}: linking failed:\n${out}${err}")
  endif()
endfunction()
