# Installs the build into a folder of its own, then configures, builds and runs the two tiny hosts
# in tests/package_consumer (one C++, one C) against the installed package, as a host's own build
# would.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> [-DTOOLCHAIN=<file>] [-DEMULATOR=<runner>]
#         -P package_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/installed)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed:\n${err}")
endif()

set(configure_command ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/package_consumer -B ${WORK_DIR}/consumer
    -DOstrel_DIR=${prefix}/lib/cmake/Ostrel)
if(TOOLCHAIN)
  list(APPEND configure_command -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
foreach(step configure build)
  if(step STREQUAL "configure")
    set(command ${configure_command})
  else()
    set(command ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the consumer's ${step} failed:\n${out}\n${err}")
  endif()
endforeach()

# The consumers run with the installed library: beside it on Windows, through its path here.
if(TOOLCHAIN)
  file(GLOB dlls ${prefix}/bin/*.dll)
  file(COPY ${dlls} DESTINATION ${WORK_DIR}/consumer)
  set(suffix .exe)
else()
  set(suffix "")
endif()
foreach(consumer consumer consumer_c)
  if(consumer STREQUAL "consumer")
    set(expected "consumer linked; vendor test false")
  else()
    set(expected "c consumer linked; vendor test 0; guid sized, 1 chars")
  endif()
  execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/consumer/${consumer}${suffix}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT status EQUAL 0 OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${consumer} did not run as it should (${status}):\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "a C++ host and a C host built against the installed package and ran")
