# Runs ostrel-monitor and checks what it prints.
#   cmake -DMONITOR=<exe> -DMODE=builtin|empty [-DEMULATOR=<wine runner>] -P monitor_check.cmake
# builtin: the built-in laptop on the model shows every kind of callback and a provisioning, in
#          the scenario's order, and stops cleanly.
# empty:   on Wine's real machine, which has no render endpoint, --duration 2 says so and exits 0.
cmake_minimum_required(VERSION 3.25)
if(MODE STREQUAL "builtin")
  execute_process(COMMAND ${EMULATOR} ${MONITOR} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 60)
  set(expected
    "host info service reg_path=\"Software\\Zelvar Labs\\APO\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\""
    "host preset {5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41} path=\"C:\\ProgramData\\Zelvar Labs\\APO\\presets_17AA3801_81.xml\""
    "host query IsDefaultEndpoint endpoint=\"{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\" result=\"1\""
    "host query IsVendorID vendor_id=\"VEN_14F1\" result=\"true\""
    "host scenario headset plug index=\"0\""
    "callback SpeakerTypeChangedInRegistry reg_path=\"Software\\Zelvar Labs\\APO\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\" new_form_factor=\"kFF_Headphones\""
    "host scenario headset unplug index=\"0\""
    "callback SpeakerTypeChangedInRegistry reg_path=\"Software\\Zelvar Labs\\APO\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\" new_form_factor=\"kFF_InternalSpeakers\""
    "callback DeviceAdded device_id=\"{0.0.0.00000000}.{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\""
    "host preset {C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94} path=\"C:\\ProgramData\\Zelvar Labs\\APO\\presets_0D8C0014_81.xml\""
    "callback DefaultDeviceChanged device_id=\"{0.0.0.00000000}.{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\""
    "host info stopped")
elseif(MODE STREQUAL "empty")
  execute_process(COMMAND ${EMULATOR} ${MONITOR} --duration 2 RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 120)
  set(expected "host info no render endpoint" "host info stopped")
else()
  message(FATAL_ERROR "MODE must be builtin or empty")
endif()

if(NOT status EQUAL 0)
  message(FATAL_ERROR "ostrel-monitor exited with ${status}\n${out}\n${err}")
endif()
# Each expected text, in order, each on a line of its own after the time stamp.
string(REPLACE "\r" "" out "${out}")
set(rest "${out}")
foreach(line IN LISTS expected)
  string(FIND "${rest}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "ostrel-monitor did not print, in order:\n  ${line}\nIt printed:\n${out}")
  endif()
  string(LENGTH "${line}" length)
  math(EXPR next "${at} + ${length}")
  string(SUBSTRING "${rest}" ${next} -1 rest)
endforeach()
# One line per event: every line starts with its time stamp and thread.
string(REGEX MATCHALL "[^\n]+" lines "${out}")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9]+\\.[0-9][0-9][0-9] (host|t[0-9]+) [a-z]+ ")
    message(FATAL_ERROR "not a monitor line: ${line}")
  endif()
endforeach()
message(STATUS "ostrel-monitor printed what was expected")
