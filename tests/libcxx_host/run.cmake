# Builds the host of tests/libcxx_host with clang and libc++ against the library as built (with
# gcc and libstdc++), and runs it.
#   cmake -DCLANGXX=<clang++> -DSOURCE=<source> -DWORK_DIR=<scratch> -DLIBRARY=<libostrel.so>
#         -DC_MACHINE=<libostrel_c_machine.so> -P run.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/libcxx_host -B ${WORK_DIR} -DCMAKE_CXX_COMPILER=${CLANGXX}
          -DCMAKE_BUILD_TYPE=Debug -DOSTREL_INCLUDE=${SOURCE}/include -DOSTREL_SOURCE=${SOURCE}
          -DOSTREL_LIBRARY=${LIBRARY} -DOSTREL_C_MACHINE=${C_MACHINE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the libc++ host failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the libc++ host failed (is libc++-14-dev installed?):\n${out}\n${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/libcxx_host RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err TIMEOUT 120)
message("${out}${err}")
if(NOT status EQUAL 0 OR NOT out MATCHES "0 checks failed")
  message(FATAL_ERROR "the libc++ host did not pass (${status})")
endif()
