# Runs ostrel-monitor as a user does and checks what it prints.
#   cmake -DMONITOR=<exe> -DMODE=<mode> [-DEMULATOR=<wine runner>] [-DSOURCE_DIR=<tree>]
#         [-DWORK_DIR=<scratch>] -P monitor_check.cmake
# builtin: the built-in laptop on the model shows every kind of callback and a provisioning, in
#          the scenario's order, each on the thread it comes on, and stops cleanly.
# empty:   on Wine's real machine, which has no render endpoint, --duration 2 says so and exits 0.
# readme:  the example scenario of README.md (between its monitor-example markers) runs on the
#          built-in laptop and shows what README says it does.
# json:    --json --trace: every line is one JSON object, answers are JSON numbers and booleans,
#          and each kind of line names the same thread as without the options.
# inputs:  every faulty input (tests/monitor/inputs/*.scenario, faulty options and machine
#          files) gets one readable message naming the file and line, exit status 2, and nothing
#          runs; an --endpoint that no endpoint has is a warning and the run goes on.
# strings: a string value longer than any fixed buffer reads as the library reads it.
cmake_minimum_required(VERSION 3.25)

# run(<prefix> ARGS...): runs the monitor; <prefix>_status, _out (CR removed) and _err.
function(run prefix)
  execute_process(COMMAND ${EMULATOR} ${MONITOR} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 60)
  string(REPLACE "\r" "" out "${out}")
  string(REPLACE "\r" "" err "${err}")
  set(${prefix}_status "${status}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

# expect_in_order(<output> LINES...): each text, in order, each after the time stamp of a line.
function(expect_in_order out)
  set(rest "${out}")
  foreach(line IN LISTS ARGN)
    string(FIND "${rest}" " ${line}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "ostrel-monitor did not print, in order:\n  ${line}\nIt printed:\n${out}")
    endif()
    string(LENGTH " ${line}\n" length)
    math(EXPR next "${at} + ${length}")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endforeach()
endfunction()

# expect_lines(<output>): one line per event, each "<seconds> <thread> <kind> <name>...".
function(expect_lines out)
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9]+\\.[0-9][0-9][0-9] (host|platform|watcher|headset|preset|library) (info|query|scenario|callback|preset|trace) ")
      message(FATAL_ERROR "not a monitor line: ${line}\nIt printed:\n${out}")
    endif()
  endforeach()
endfunction()

function(expect_success prefix)
  if(NOT "${${prefix}_status}" EQUAL 0)
    message(FATAL_ERROR "ostrel-monitor exited with ${${prefix}_status}\n${${prefix}_out}\n${${prefix}_err}")
  endif()
endfunction()

set(speakers "{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}")
set(headphones "{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}")
set(usb "{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}")
set(apo_speakers "Software\\Zelvar Labs\\APO\\${speakers}")
set(render "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render")
set(presets "C:\\ProgramData\\Zelvar Labs\\APO")

if(MODE STREQUAL "builtin")
  run(plain)
  expect_success(plain)
  expect_in_order("${plain_out}"
    "host info service reg_path=\"${apo_speakers}\""
    "host preset ${speakers} path=\"${presets}\\presets_17AA3801_81.xml\""
    "host query IsDefaultEndpoint endpoint=\"${speakers}\" result=1"
    "host query IsDefaultEndpoint endpoint=\"${headphones}\" result=0"
    "host query IsVendorID vendor_id=\"VEN_14F1\" result=true"
    "host query IsVendorID vendor_id=\"VEN_111D\" result=false"
    "host scenario headset plug index=0"
    "watcher callback SpeakerTypeChangedInRegistry reg_path=\"${apo_speakers}\" new_form_factor=\"kFF_Headphones\""
    "host scenario headset unplug index=0"
    "watcher callback SpeakerTypeChangedInRegistry reg_path=\"${apo_speakers}\" new_form_factor=\"kFF_InternalSpeakers\""
    "host scenario set key=\"${render}\\${usb}\\Properties\" name=\"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4\" dword=1"
    "host scenario add endpoint=\"${usb}\" flow=\"render\""
    "platform callback DeviceAdded device_id=\"{0.0.0.00000000}.${usb}\""
    # Written by the preset thread 600 ms after the arrival, and shown as it writes.
    "preset preset ${usb} path=\"${presets}\\presets_0D8C0014_81.xml\""
    "host scenario default endpoint=\"${usb}\" flow=\"render\" role=\"all\""
    "platform callback DefaultDeviceChanged device_id=\"{0.0.0.00000000}.${usb}\""
    "host info stopped")
  # The set line shows the text it wrote.
  expect_in_order("${plain_out}"
    "host scenario set key=\"${render}\\${usb}\\Properties\" name=\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\" text=\"USB\\VID_0D8C&PID_0014&SUBSYS_0D8C0014&REV_0100\"")
  expect_lines("${plain_out}")

elseif(MODE STREQUAL "empty")
  run(plain --duration 2)
  expect_success(plain)
  expect_in_order("${plain_out}" "host info no render endpoint" "host info stopped")
  expect_lines("${plain_out}")

elseif(MODE STREQUAL "readme")
  file(READ ${SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "<!-- monitor-example -->" begin)
  string(FIND "${readme}" "<!-- /monitor-example -->" end)
  if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
    message(FATAL_ERROR "README.md has no <!-- monitor-example --> ... <!-- /monitor-example --> block")
  endif()
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${readme}" ${begin} ${length} block)
  # The fenced block between the markers, without its fences.
  string(REGEX REPLACE "^[^\n]*\n```[^\n]*\n" "" block "${block}")
  string(REGEX REPLACE "```[^\n]*\n$" "" block "${block}")
  file(MAKE_DIRECTORY ${WORK_DIR})
  file(WRITE ${WORK_DIR}/readme.scenario "${block}")
  run(plain --scenario ${WORK_DIR}/readme.scenario)
  expect_success(plain)
  expect_in_order("${plain_out}"
    "host info service reg_path=\"${apo_speakers}\""
    "host scenario headset plug index=0"
    "watcher callback SpeakerTypeChangedInRegistry reg_path=\"${apo_speakers}\" new_form_factor=\"kFF_Headphones\""
    "host scenario headset unplug index=0"
    "watcher callback SpeakerTypeChangedInRegistry reg_path=\"${apo_speakers}\" new_form_factor=\"kFF_InternalSpeakers\""
    "host scenario add endpoint=\"${usb}\" flow=\"render\""
    "platform callback DeviceAdded device_id=\"{0.0.0.00000000}.${usb}\""
    "preset preset ${usb} path=\"${presets}\\presets_0D8C0014_81.xml\""
    "host scenario default endpoint=\"${usb}\" flow=\"render\" role=\"all\""
    "platform callback DefaultDeviceChanged device_id=\"{0.0.0.00000000}.${usb}\""
    "host scenario state endpoint=\"${usb}\" state=\"unplugged\""
    "host scenario remove endpoint=\"${usb}\""
    "host info stopped")
  expect_lines("${plain_out}")

elseif(MODE STREQUAL "json")
  run(plain)
  expect_success(plain)
  run(json --json --trace)
  expect_success(json)
  string(REGEX MATCHALL "[^\n]+" lines "${json_out}")
  set(threads "")
  foreach(line IN LISTS lines)
    string(JSON kind ERROR_VARIABLE problem GET "${line}" kind)
    if(problem)
      message(FATAL_ERROR "not a JSON object: ${line}\n${problem}")
    endif()
    string(JSON name GET "${line}" name)
    string(JSON thread GET "${line}" thread)
    string(JSON t_type TYPE "${line}" t)
    if(NOT t_type STREQUAL "NUMBER")
      message(FATAL_ERROR "the time is not a JSON number: ${line}")
    endif()
    if(kind STREQUAL "query" AND name STREQUAL "IsDefaultEndpoint")
      string(JSON type TYPE "${line}" result)
      set(wanted NUMBER)
    elseif(kind STREQUAL "query" AND name STREQUAL "IsVendorID")
      string(JSON type TYPE "${line}" result)
      set(wanted BOOLEAN)
    elseif(kind STREQUAL "scenario" AND name STREQUAL "headset plug")
      string(JSON type TYPE "${line}" index)
      set(wanted NUMBER)
    else()
      set(type "")
      set(wanted "")
    endif()
    if(NOT type STREQUAL wanted)
      message(FATAL_ERROR "a ${type} where a ${wanted} belongs: ${line}")
    endif()
    if(NOT kind STREQUAL "trace")
      list(APPEND threads "${thread} ${kind} ${name}")
    endif()
  endforeach()
  # The same threads for the same lines as in the plain run.
  foreach(entry "platform callback DeviceAdded" "platform callback DefaultDeviceChanged"
                "watcher callback SpeakerTypeChangedInRegistry" "preset preset ${usb}"
                "host query IsVendorID" "host info stopped")
    list(FIND threads "${entry}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "--json --trace has no line \"${entry}\":\n${json_out}")
    endif()
    string(FIND "${plain_out}" " ${entry} " at)
    if(at EQUAL -1 AND NOT entry STREQUAL "host info stopped")
      message(FATAL_ERROR "the plain run has no line \"${entry}\":\n${plain_out}")
    endif()
  endforeach()
  # The library's own texts come on the threads they are sent from.
  foreach(trace "\"thread\":\"host\",\"kind\":\"trace\",\"name\":\"AudioNotify, reg path is ${apo_speakers}\""
                "\"thread\":\"watcher\",\"kind\":\"trace\",\"name\":\"Waiting on changes to ${apo_speakers}\""
                "\"thread\":\"preset\",\"kind\":\"trace\",\"name\":\"InitRegistry for device {0.0.0.00000000}.${usb}\"")
    string(REPLACE "\\" "\\\\" trace "${trace}")
    string(FIND "${json_out}" "${trace}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "--json --trace did not print ${trace}:\n${json_out}")
    endif()
  endforeach()

elseif(MODE STREQUAL "inputs")
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  # Cases: "<expected line>|<part of the message>|<arguments...>", the arguments ;-separated.
  set(cases "")
  file(GLOB inputs ${SOURCE_DIR}/tests/monitor/inputs/*.scenario)
  foreach(input IN LISTS inputs)
    file(STRINGS ${input} first LIMIT_COUNT 1)
    if(NOT first MATCHES "^# error at line ([0-9]+): (.+)$")
      message(FATAL_ERROR "${input} does not start with \"# error at line N: text\"")
    endif()
    list(APPEND cases "${input}:${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|--scenario|${input}")
  endforeach()
  list(LENGTH cases scenario_cases)
  if(scenario_cases LESS 10)
    message(FATAL_ERROR "found only ${scenario_cases} scenario cases under ${SOURCE_DIR}/tests/monitor/inputs")
  endif()

  # Files that cannot be in the tree as they are: empty, control characters, binary, missing.
  file(WRITE ${WORK_DIR}/empty.scenario "")
  list(APPEND cases "${WORK_DIR}/empty.scenario:1|empty file|--scenario|${WORK_DIR}/empty.scenario")
  string(ASCII 12 form_feed)
  file(WRITE ${WORK_DIR}/feed.scenario "1.0 set \"HKLM\\SOFTWARE\\Zelvar Labs\\APO\" \"Mode\" dword:${form_feed}+f\n")
  list(APPEND cases "${WORK_DIR}/feed.scenario:1|\\x0c|--scenario|${WORK_DIR}/feed.scenario")
  list(APPEND cases "${MONITOR}:1||--scenario|${MONITOR}")
  list(APPEND cases "${WORK_DIR}/missing.scenario:1|cannot be read|--scenario|${WORK_DIR}/missing.scenario")
  file(WRITE ${WORK_DIR}/empty.reg "")
  list(APPEND cases "${WORK_DIR}/empty.reg:1|empty file|--machine|${WORK_DIR}/empty.reg")
  file(WRITE ${WORK_DIR}/headerless.reg "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvar Labs\\APO]\n")
  list(APPEND cases "${WORK_DIR}/headerless.reg:1|header|--machine|${WORK_DIR}/headerless.reg")
  list(APPEND cases "${WORK_DIR}/missing.reg:1|cannot be read|--machine|${WORK_DIR}/missing.reg")
  # Options: no file and line, but the option and what it got.
  foreach(duration nan inf 1e300 -1 0x10 " 1" 999999999)
    list(APPEND cases "|--duration|--duration|${duration}")
  endforeach()
  list(APPEND cases "|--export|--export|${WORK_DIR}/machine.reg")

  # Every case is tried, and all that fail are told.
  set(failures "")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(POP_FRONT fields where part)
    run(bad ${fields})
    string(SUBSTRING "${bad_out}" 0 300 bad_out)
    set(label "ostrel-monitor ${fields}")
    if(NOT "${bad_status}" EQUAL 2)
      string(APPEND failures "\n${label}: exit status ${bad_status}, not 2\n${bad_out}\n${bad_err}")
      continue()
    endif()
    if(NOT bad_out STREQUAL "")
      string(APPEND failures "\n${label}: something ran:\n${bad_out}")
      continue()
    endif()
    string(REGEX MATCHALL "[^\n]+" message_lines "${bad_err}")
    list(GET message_lines 0 message)
    if(NOT message MATCHES "^ostrel-monitor: ")
      string(APPEND failures "\n${label}: the message does not start with \"ostrel-monitor: \":\n${bad_err}")
      continue()
    endif()
    string(FIND "${message}" "ostrel-monitor: ${where}: " at)
    if(NOT where STREQUAL "" AND NOT at EQUAL 0)
      string(APPEND failures "\n${label}: the message does not name ${where}:\n${bad_err}")
      continue()
    endif()
    string(FIND "${message}" "${part}" at)
    if(at EQUAL -1)
      string(APPEND failures "\n${label}: the message does not say \"${part}\":\n${bad_err}")
      continue()
    endif()
    # Readable: no control character, and a line of readable length.
    set(control_code "")
    foreach(code RANGE 1 31)
      string(ASCII ${code} control)
      string(FIND "${bad_err}" "${control}" at)
      if(NOT code EQUAL 10 AND NOT at EQUAL -1)
        set(control_code ${code})
        break()
      endif()
    endforeach()
    if(control_code)
      string(APPEND failures "\n${label}: the message holds the control character ${control_code}")
      continue()
    endif()
    string(LENGTH "${message}" length)
    string(LENGTH "${where}" where_length)
    math(EXPR readable "${where_length} + 200")
    if(length GREATER readable)
      string(APPEND failures "\n${label}: a message of ${length} characters:\n${bad_err}")
      continue()
    endif()
  endforeach()
  if(failures)
    message(FATAL_ERROR "faulty inputs not refused as they should be:${failures}")
  endif()

  # An endpoint that is not there yet: one warning line, then the run.
  run(warned --endpoint "Software\\Zelvar Labs\\APO\\{00000000-0000-4000-8000-000000000000}" --duration 0)
  expect_success(warned)
  string(REGEX MATCHALL "[^\n]+" warning_lines "${warned_err}")
  list(LENGTH warning_lines count)
  if(NOT count EQUAL 1 OR NOT warned_err MATCHES "^ostrel-monitor: warning: .*--endpoint")
    message(FATAL_ERROR "--endpoint with no such endpoint: not one warning line:\n${warned_err}")
  endif()
  expect_in_order("${warned_out}"
    "host info service reg_path=\"Software\\Zelvar Labs\\APO\\{00000000-0000-4000-8000-000000000000}\""
    "host info stopped")

elseif(MODE STREQUAL "strings")
  # An endpoint whose APO settings path is about 3000 characters long, beyond any fixed buffer
  # (in 15 key names of 200 characters, within the registry's limits).
  file(MAKE_DIRECTORY ${WORK_DIR})
  string(REPEAT "x" 200 name)
  string(REPEAT "\\${name}" 15 long)
  set(long_path "Software\\Zelvar Labs\\APO${long}")
  string(REPLACE "\\" "\\\\" long_reg "${long_path}")
  file(WRITE ${WORK_DIR}/long.reg "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\${render}\\${speakers}]\n\"DeviceState\"=dword:00000001\n\n"
    "[HKEY_LOCAL_MACHINE\\${render}\\${speakers}\\Properties]\n"
    "\"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0\"=\"${long_reg}\"\n\n")
  run(plain --machine ${WORK_DIR}/long.reg --duration 0)
  expect_success(plain)
  expect_in_order("${plain_out}"
    "host info service reg_path=\"${long_path}\""
    "host query GetEndpointGuidFromAPOEndpoint apo_reg_path=\"${long_path}\" result=\"${speakers}\""
    "host info stopped")

else()
  message(FATAL_ERROR "MODE must be builtin, empty, readme, json, inputs or strings")
endif()
message(STATUS "ostrel-monitor printed what was expected")
