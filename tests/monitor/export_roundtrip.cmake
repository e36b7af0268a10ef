# The export's round trip: a machine under Wine captured by the Windows build's
# `ostrel-monitor.exe --export`, replayed natively by `ostrel-monitor --machine`; the host's
# answers on the two must be the same, line by line.
#   cmake -DMODE=fixture|real -DROUNDTRIP=<export_roundtrip.exe> -DEMULATOR=<wine-run>
#         -DNATIVE_MONITOR=<ostrel-monitor> -DWORK_DIR=<scratch> -P export_roundtrip.cmake
# fixture: the machine is built by the fake audio service and the fake APO component; every
#          answer must match.
# real:    the machine is Wine's own Core Audio over a PulseAudio daemon's null sinks (run under
#          scripts/with-pulseaudio). Wine keeps its default device outside the keys the library
#          reads (and so outside the capture), so the answers that follow from the default (which
#          endpoint the host watches, IsDefaultEndpoint) are left out; the rest must match.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${NATIVE_MONITOR}")
  # The Windows build cannot replay on the model; scripts/test-all builds the native tree first.
  message("SKIPPED: no native ostrel-monitor at ${NATIVE_MONITOR} to replay the capture on "
          "(build the native tree beside this one, or set OSTREL_NATIVE_MONITOR)")
  return()
endif()
if(MODE STREQUAL "real" AND "$ENV{PULSE_SERVER}" STREQUAL "")
  message("SKIPPED: no PulseAudio daemon for Wine's Core Audio (run it under scripts/with-pulseaudio, "
          "as test-all's real-audio stage does)")
  return()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# Wine's drive Z: is the Linux root.
string(REPLACE "/" "\\" folder "Z:${WORK_DIR}")
set(real "")
if(MODE STREQUAL "real")
  set(real real)
endif()
execute_process(COMMAND ${EMULATOR} ${ROUNDTRIP} ${folder} ${real} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err TIMEOUT 180)
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK_DIR}/machine.reg OR NOT EXISTS ${WORK_DIR}/windows.txt)
  message(FATAL_ERROR "the Windows half failed (${status}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${NATIVE_MONITOR} --machine ${WORK_DIR}/machine.reg --duration 0
                RESULT_VARIABLE status OUTPUT_VARIABLE native ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the native replay failed (${status}):\n${native}\n${err}")
endif()

# The answers: the service's path and every query, without the time stamp.
function(answers text out)
  string(REPLACE "\r" "" text "${text}")
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(kept "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9.]+ (host (info service|query) .*)$")
      continue()
    endif()
    set(answer "${CMAKE_MATCH_1}")
    if(MODE STREQUAL "real" AND answer MATCHES "info service|IsDefaultEndpoint|GetEndpointFormFactor (apo_reg_path|endpoint)=")
      continue()
    endif()
    list(APPEND kept "${answer}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()
file(READ ${WORK_DIR}/windows.txt windows)
answers("${windows}" windows_answers)
answers("${native}" native_answers)
list(LENGTH windows_answers count)
if(MODE STREQUAL "real")
  # Two answers for each of at least three endpoints, and two vendors.
  if(count LESS 8)
    message(FATAL_ERROR "Wine's Core Audio gave ${count} answers, fewer than 8 (is a PulseAudio daemon there?):\n${windows}")
  endif()
elseif(NOT count EQUAL 14)
  # The service, three endpoints of three queries each, two vendors and two form factors.
  message(FATAL_ERROR "the Windows half gave ${count} answers, not 14:\n${windows}")
endif()
if(NOT windows_answers STREQUAL native_answers)
  string(REPLACE ";" "\n  " windows_shown "${windows_answers}")
  string(REPLACE ";" "\n  " native_shown "${native_answers}")
  message(FATAL_ERROR "the replay answers differently.\nUnder Wine:\n  ${windows_shown}\nOn the model:\n  ${native_shown}")
endif()
message(STATUS "the capture replays with the same ${count} answers")
