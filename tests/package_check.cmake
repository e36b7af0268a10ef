# A host's own build against what the project hands over, with the two tiny hosts in
# tests/package_consumer (one C++, one C):
# - a build's installed package: installs the build into a folder of its own, then configures,
#   builds and runs both hosts against it, as a host's own build would;
#     cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> [-DTOOLCHAIN=<file>] [-DEMULATOR=<runner>]
#           -P package_check.cmake
# - the release (scripts/package): unpacks the drop's archive into an empty folder and checks its
#   layout, then what a security review and a crash-dump analyst rely on: each PDB is its PE
#   file's (GUID and age) and an exported function symbolizes from it alone, the symbol server's
#   layout, the hardening of every PE file, the SBOM against the unpacked files, SHA256SUMS, and
#   with SIGNED_BY each binary's Authenticode signature; each of those checks is then shown a
#   planted fault that it must catch. Then from that folder alone it builds and runs, for each
#   architecture, both hosts with mingw-w64's gcc through find_package(Ostrel), and the C host
#   built in MSVC's ABI (clang and lld-link, tests/msvc_host) linking lib/<arch>/ostrel.lib, once
#   by hand as a Visual Studio project links it and once through find_package; and runs the
#   example host it ships. Under Wine, through EMULATOR.
#     cmake -DARCHIVE=<ostrel-<version>-windows.zip> -DWORK_DIR=<scratch> -DSOURCE_DIR=<source>
#           -DEMULATOR=<runner> [-DSIGNED_BY=<certificate.pem>] -P package_check.cmake
#   Prints "package check: <what>" for each check that held and each program that ran.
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
    bin/x86/ostrel-monitor.exe bin/x86/ostrel-monitor.pdb)
foreach(arch x86 x64)
  list(APPEND files bin/${arch}/ostrel.dll bin/${arch}/ostrel.pdb bin/${arch}/ostrel.dll.debug
       lib/${arch}/ostrel.lib lib/${arch}/ostrel.def lib/${arch}/libostrel.dll.a
       lib/${arch}/cmake/Ostrel/OstrelConfig.cmake)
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
  execute_process(COMMAND ${objdump_${arch}} -t ${dll} OUTPUT_VARIABLE symbol_table)
  if(symbol_table MATCHES "\\[ *[0-9]+\\]\\(sec")
    string(APPEND problems "  bin/${arch}/ostrel.dll still holds a symbol table (not --strip-all)\n")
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

# ---- What a review and a crash-dump analyst rely on, and the faults each check must catch ----
find_program(PYTHON3 python3 REQUIRED)
set(tool ${PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/../scripts/release/ostrel_release.py)
get_filename_component(release_dir ${ARCHIVE} DIRECTORY)
string(REGEX REPLACE "-windows$" "" base "${name}")
set(sbom_name ${base}.spdx.json)
# The SBOM and the checksums are checked against the unpacked drop and a copy of the zip beside
# it, so that they are checked against what a customer receives.
file(COPY ${ARCHIVE} ${release_dir}/${sbom_name} ${release_dir}/SHA256SUMS DESTINATION ${unpacked})
set(planted ${WORK_DIR}/planted)
file(MAKE_DIRECTORY ${planted})

# holds(<what> <command>...): the command succeeds, or the release fails.
function(holds what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what}:\n${out}${err}")
  endif()
  message(STATUS "package check: ${what}")
endfunction()
# caught(<fault> <command>...): the command, a check shown a planted fault, fails.
function(caught fault)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(FATAL_ERROR "the check did not catch ${fault}:\n${out}${err}")
  endif()
  string(STRIP "${err}" err)
  string(REGEX REPLACE ".*\n *" "" last "${err}")
  message(STATUS "package check: ${fault} is caught (${last})")
endfunction()
# plant_copy(<source> <destination> [CLEAR <offset> <mask>] [FLIP <offset>]): a copy with one
# byte changed at a fixed offset (FLIP inverts it, CLEAR takes the mask's bits off it).
function(plant_copy source destination)
  execute_process(COMMAND ${PYTHON3} -c "import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = int(sys.argv[4], 0)
if sys.argv[3] == 'FLIP':
    data[at] ^= 0xFF
else:
    data[at] &= ~int(sys.argv[5], 0) & 0xFF
open(sys.argv[2], 'wb').write(data)" ${source} ${destination} ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not plant a fault in ${destination}")
  endif()
endfunction()

# Each PDB is its PE file's, and an exported function symbolizes to its name from it alone.
foreach(arch x86 x64)
  holds("bin/${arch}/ostrel.pdb is the DLL's and names its functions"
        ${tool} check-pdb ${drop}/bin/${arch}/ostrel.dll ${drop}/bin/${arch}/ostrel.pdb
        --function ostrel_version)
endforeach()
holds("bin/x86/ostrel-monitor.pdb is the monitor's"
      ${tool} check-pdb ${drop}/bin/x86/ostrel-monitor.exe ${drop}/bin/x86/ostrel-monitor.pdb)
caught("a PDB of another link beside the DLL"
       ${tool} check-pdb ${drop}/bin/x86/ostrel.dll ${drop}/bin/x86/ostrel-monitor.pdb --function ostrel_version)
caught("the other architecture's PDB"
       ${tool} check-pdb ${drop}/bin/x64/ostrel.dll ${drop}/bin/x86/ostrel.pdb --function ostrel_version)

# The symbol server's layout.
holds("symbols/ holds each file under its own key" ${tool} check-symbols ${drop})
file(COPY ${drop}/symbols DESTINATION ${planted}/layout)
file(GLOB_RECURSE layout_pdbs ${planted}/layout/symbols/ostrel.pdb/*/ostrel.pdb)
list(GET layout_pdbs 0 one)
list(GET layout_pdbs 1 other)
file(COPY_FILE ${other} ${one})
caught("a PDB under another PDB's key" ${tool} check-symbols ${planted}/layout)

# Hardening, over every PE file that ships.
file(GLOB_RECURSE shipped_pe ${drop}/bin/*.dll ${drop}/bin/*.exe)
holds("every PE file is hardened" ${tool} check-hardening ${shipped_pe})
# DllCharacteristics: 70 bytes into the optional header, which starts 24 bytes after "PE\0\0".
file(READ ${drop}/bin/x86/ostrel.dll dos HEX LIMIT 64)
string(SUBSTRING "${dos}" 120 8 e_lfanew)
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" e_lfanew "${e_lfanew}")
math(EXPR characteristics "${e_lfanew} + 24 + 70")
file(COPY_FILE ${drop}/bin/x86/ostrel.pdb ${planted}/ostrel.pdb)
plant_copy(${drop}/bin/x86/ostrel.dll ${planted}/ostrel.dll CLEAR ${characteristics} 0x40)
caught("a DLL without DYNAMIC_BASE" ${tool} check-hardening ${planted}/ostrel.dll)

# The SBOM: SPDX's required fields, every file of the drop and the zip listed, each checksum the
# file's; and SHA256SUMS.
set(sbom ${unpacked}/${sbom_name})
holds("${sbom_name} lists every file with its checksum"
      ${tool} check-sbom ${sbom} --release-dir ${unpacked} --folder ${name} --artefact ${name}.zip)
holds("SHA256SUMS matches the zip and the SBOM" sha256sum --check --quiet SHA256SUMS
      WORKING_DIRECTORY ${unpacked})
file(READ ${sbom} sbom_text)
string(JSON files_listed LENGTH "${sbom_text}" files)
math(EXPR last "${files_listed} - 1")
string(JSON sbom_short REMOVE "${sbom_text}" files ${last})
file(WRITE ${planted}/missing.spdx.json "${sbom_short}")
caught("a file missing from the SBOM" ${tool} check-sbom ${planted}/missing.spdx.json
       --release-dir ${unpacked} --folder ${name} --artefact ${name}.zip)
string(JSON first_file GET "${sbom_text}" files 0 checksums 1 checksumValue)
string(REPLACE "${first_file}" "0000000000000000000000000000000000000000000000000000000000000000"
       sbom_wrong "${sbom_text}")
file(WRITE ${planted}/wrong.spdx.json "${sbom_wrong}")
caught("a checksum that is not the file's" ${tool} check-sbom ${planted}/wrong.spdx.json
       --release-dir ${unpacked} --folder ${name} --artefact ${name}.zip)
string(JSON sbom_unversioned REMOVE "${sbom_text}" spdxVersion)
file(WRITE ${planted}/unversioned.spdx.json "${sbom_unversioned}")
caught("an SBOM without spdxVersion" ${tool} check-sbom ${planted}/unversioned.spdx.json
       --release-dir ${unpacked} --folder ${name} --artefact ${name}.zip)

# The signatures, when the release was signed: each valid, and broken by one byte changed after.
if(SIGNED_BY)
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  foreach(file bin/x86/ostrel.dll bin/x64/ostrel.dll bin/x86/ostrel-monitor.exe)
    holds("${file} carries a valid Authenticode signature"
          ${OSSLSIGNCODE} verify -CAfile ${SIGNED_BY} -in ${drop}/${file})
  endforeach()
  # A byte of the code, 4 KiB in: the first section starts there in both DLLs.
  plant_copy(${drop}/bin/x86/ostrel.dll ${planted}/signed.dll FLIP 4096)
  caught("a byte changed after signing" ${OSSLSIGNCODE} verify -CAfile ${SIGNED_BY} -in ${planted}/signed.dll)
endif()

foreach(arch triple IN ZIP_LISTS arches triples)
  # With mingw-w64 and CMake: the package picks the architecture by the consumer's build. Named
  # by Ostrel_DIR, since the cross toolchain confines the package search to its own root.
  set(dir ${WORK_DIR}/consumer-${arch})
  build_consumers(${dir} ${SOURCE_DIR}/cmake/mingw-w64-gcc-${triple}.cmake -DOstrel_DIR=${drop}/lib/cmake/Ostrel)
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
