# A host's own build against what the project hands over, with the two tiny hosts in
# tests/package_consumer (one C++, one C):
# - a build's installed package: installs the build into a folder of its own, then configures,
#   builds and runs both hosts against it, as a host's own build would;
#     cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> [-DTOOLCHAIN=<file>] [-DEMULATOR=<runner>]
#           -P package_check.cmake
# - the release drop (scripts/package): unpacks the archive into an empty folder and checks its
#   layout, then from that folder alone builds and runs, for each architecture, both hosts with
#   mingw-w64 through find_package(Ostrel), and the C host built in MSVC's ABI (clang and lld-link,
#   tests/msvc_host) linking lib/<arch>/ostrel.lib, once by hand as a Visual Studio project links
#   it and once through find_package; and runs the example host it ships. Under Wine, through
#   EMULATOR.
#     cmake -DARCHIVE=<ostrel-<version>-windows.zip> -DWORK_DIR=<scratch> -DSOURCE_DIR=<source>
#           -DEMULATOR=<runner> -P package_check.cmake
#   Prints "package check: <what> ran" for each program that ran as it should.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(expected_consumer "consumer linked; vendor test false")
set(expected_consumer_c "c consumer linked; vendor test 0; guid sized, 1 chars; version matches")

# run(<what> <program> <expected output regex>): runs a program (through EMULATOR) or fails.
function(run what program expected)
  execute_process(COMMAND ${EMULATOR} ${program} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT status EQUAL 0 OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${what} did not run as it should (${status}):\n${out}\n${err}")
  endif()
  message(STATUS "package check: ${what} ran")
endfunction()

# build_consumers(<build dir> <toolchain or ""> <configure arguments>...): both hosts, with CMake.
function(build_consumers dir toolchain)
  set(configure ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/package_consumer -B ${dir} ${ARGN})
  if(toolchain)
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${toolchain})
  endif()
  foreach(step configure build)
    if(step STREQUAL "configure")
      set(command ${configure})
    else()
      set(command ${CMAKE_COMMAND} --build ${dir})
    endif()
    execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "the consumer's ${step} in ${dir} failed:\n${out}\n${err}")
    endif()
  endforeach()
endfunction()

if(NOT ARCHIVE)
  set(prefix ${WORK_DIR}/installed)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install failed:\n${err}")
  endif()
  build_consumers(${WORK_DIR}/consumer "${TOOLCHAIN}" -DOstrel_DIR=${prefix}/lib/cmake/Ostrel)
  # The consumers run with the installed library: beside it on Windows, through its path here.
  if(TOOLCHAIN)
    file(GLOB dlls ${prefix}/bin/*.dll)
    file(COPY ${dlls} DESTINATION ${WORK_DIR}/consumer)
    set(suffix .exe)
  else()
    set(suffix "")
  endif()
  run("the C++ host" ${WORK_DIR}/consumer/consumer${suffix} "${expected_consumer}")
  run("the C host" ${WORK_DIR}/consumer/consumer_c${suffix} "${expected_consumer_c}")
  message(STATUS "a C++ host and a C host built against the installed package and ran")
  return()
endif()

# ---- The release drop ----
include(${CMAKE_CURRENT_LIST_DIR}/msvc_host/MsvcHost.cmake)
set(unpacked ${WORK_DIR}/unpacked)
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ARCHIVE} WORKING_DIRECTORY ${unpacked}
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "unpacking ${ARCHIVE} failed:\n${err}")
endif()
get_filename_component(name ${ARCHIVE} NAME_WLE)
set(drop ${unpacked}/${name})
file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
if(NOT top STREQUAL name)
  message(FATAL_ERROR "${ARCHIVE} should hold the one folder ${name}, not: ${top}")
endif()

# The layout, and for each architecture the DLL's machine, its debug information kept apart.
set(problems "")
set(files README.md include/ostrel/ostrel_c.h include/ostrel/ostrel_version.h include/ostrel/Ostrel.h
    lib/cmake/Ostrel/OstrelConfig.cmake lib/cmake/Ostrel/OstrelConfigVersion.cmake
    bin/x86/ostrel-monitor.exe)
foreach(arch x86 x64)
  list(APPEND files bin/${arch}/ostrel.dll bin/${arch}/ostrel.dll.debug lib/${arch}/ostrel.lib
       lib/${arch}/ostrel.def lib/${arch}/libostrel.dll.a lib/${arch}/cmake/Ostrel/OstrelConfig.cmake)
endforeach()
foreach(file IN LISTS files)
  if(NOT EXISTS ${drop}/${file})
    string(APPEND problems "  ${file} is missing\n")
  endif()
endforeach()
set(arches x86 x64)
set(triples i686 x86_64)
set(formats pei-i386 pei-x86-64)
foreach(arch triple format IN ZIP_LISTS arches triples formats)
  find_program(objdump_${arch} ${triple}-w64-mingw32-objdump REQUIRED)
  set(dll ${drop}/bin/${arch}/ostrel.dll)
  if(NOT EXISTS ${dll})
    continue()
  endif()
  execute_process(COMMAND ${objdump_${arch}} -h ${dll} OUTPUT_VARIABLE sections)
  execute_process(COMMAND ${objdump_${arch}} -h ${dll}.debug OUTPUT_VARIABLE debug_sections)
  execute_process(COMMAND ${objdump_${arch}} -s -j .gnu_debuglink ${dll} OUTPUT_VARIABLE link)
  if(NOT sections MATCHES "file format ${format}")
    string(APPEND problems "  bin/${arch}/ostrel.dll is not ${format}\n")
  endif()
  if(sections MATCHES "\\.debug_info")
    string(APPEND problems "  bin/${arch}/ostrel.dll still holds its debug information\n")
  endif()
  if(NOT debug_sections MATCHES "\\.debug_info")
    string(APPEND problems "  bin/${arch}/ostrel.dll.debug holds no debug information\n")
  endif()
  # The link as objdump dumps it: the file's name in the text column of the section's contents.
  string(FIND "${link}" "Contents of section .gnu_debuglink:" at)
  if(at EQUAL -1)
    set(link "")
  endif()
  string(SUBSTRING "${link}" ${at} -1 link)
  if(NOT link MATCHES "  ostrel\\.dll\\.debug")
    string(APPEND problems "  bin/${arch}/ostrel.dll has no .gnu_debuglink to ostrel.dll.debug\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${ARCHIVE}:\n${problems}")
endif()
message(STATUS "package check: the layout of ${name} holds")

foreach(arch triple IN ZIP_LISTS arches triples)
  # With mingw-w64 and CMake: the package picks the architecture by the consumer's build. Named
  # by Ostrel_DIR, since the cross toolchain confines the package search to its own root.
  set(dir ${WORK_DIR}/consumer-${arch})
  build_consumers(${dir} ${SOURCE_DIR}/cmake/mingw-w64-${triple}.cmake -DOstrel_DIR=${drop}/lib/cmake/Ostrel)
  file(COPY ${drop}/bin/${arch}/ostrel.dll DESTINATION ${dir})
  run("the C++ host with mingw-w64 (${arch})" ${dir}/consumer.exe "${expected_consumer}")
  run("the C host with mingw-w64 (${arch})" ${dir}/consumer_c.exe "${expected_consumer_c}")

  # In MSVC's ABI, as a Visual Studio project takes the drop: the headers and lib/<arch>/ostrel.lib.
  set(dir ${WORK_DIR}/msvc-${arch})
  ostrel_build_msvc_host(ARCH ${triple} OUTPUT ${dir}/consumer_c.exe
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_consumer/consumer_c.c
    INCLUDES ${drop}/include LIBRARIES ${drop}/lib/${arch}/ostrel.lib)
  file(COPY ${drop}/bin/${arch}/ostrel.dll DESTINATION ${dir})
  run("the C host in MSVC's ABI (${arch})" ${dir}/consumer_c.exe "${expected_consumer_c}")

  # In MSVC's ABI with CMake: the package gives such a build ostrel.lib (the C host alone).
  set(dir ${WORK_DIR}/msvc-cmake-${arch})
  build_consumers(${dir} ${CMAKE_CURRENT_LIST_DIR}/msvc_host/toolchain-${triple}.cmake
    -DOstrel_DIR=${drop}/lib/cmake/Ostrel)
  file(GLOB link_files ${dir}/CMakeFiles/consumer_c.dir/link.txt ${dir}/CMakeFiles/consumer_c.dir/*.rsp)
  set(link_line "")
  foreach(file IN LISTS link_files)
    file(READ ${file} text)
    string(APPEND link_line "${text}")
  endforeach()
  if(NOT link_line MATCHES "lib/${arch}/ostrel\\.lib")
    message(FATAL_ERROR "the MSVC-ABI build links no lib/${arch}/ostrel.lib:\n${link_line}")
  endif()
  file(COPY ${drop}/bin/${arch}/ostrel.dll DESTINATION ${dir})
  run("the C host in MSVC's ABI with CMake (${arch})" ${dir}/consumer_c.exe "${expected_consumer_c}")
endforeach()

# The example host, as shipped beside the 32-bit DLL.
run("ostrel-monitor (x86)" ${drop}/bin/x86/ostrel-monitor.exe "." --duration 0.2)
