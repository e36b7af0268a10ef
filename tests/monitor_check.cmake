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
# list:    --list and --list --json on the built-in laptop and on examples/machines/desk.reg (with
#          the events at time 0 of desk.scenario), whose endpoints are in every state, print
#          exactly the golden files in tests/monitor/golden (-DUPDATE=1 writes them instead).
# record:  -DCASE=laptop|desk: a run with --record, replayed with --machine of the same machine and
#          --scenario of the recording, gives the same callbacks, answers and provisioning, line by
#          line, each within 250 ms of the original.
# collect: --collect on the built-in laptop: the bundle's files are what --export, --list,
#          --version and a --json --trace run give, the recording replays on the bundle's own
#          machine.reg, the report is self-contained, and the zip holds the same files.
# version: --version names the library's version as ostrel_version() gives it and the process's
#          kind; under Wine (-DEMULATOR) also the DLL's version resource, which must be there and
#          agree with the library's version whenever the DLL has one (and it must have one when
#          -DLIBRARY_SOURCES, the library's sources, hold a resource script).
# wine-list, wine-collect: under Wine against Wine's own Core Audio over a PulseAudio daemon's null
#          sinks (the real-audio stage, scripts/with-pulseaudio): --list names every sink, as a
#          table and as JSON; --collect makes a whole bundle of that machine.
cmake_minimum_required(VERSION 3.25)

# The files a support bundle holds; a missing one fails, with what the collecting run printed.
function(expect_bundle_files bundle)
  foreach(name machine.reg endpoints.txt endpoints.json version.txt run.jsonl recording.scenario report.html)
    if(NOT EXISTS ${bundle}/${name})
      message(FATAL_ERROR "the bundle has no ${name}:\n${collected_out}\n${collected_err}")
    endif()
  endforeach()
endfunction()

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
    if(NOT line MATCHES "^[0-9]+\\.[0-9][0-9][0-9] (host|platform|watcher|headset|preset|library) (info|query|scenario|callback|device|preset|trace) ")
      message(FATAL_ERROR "not a monitor line: ${line}\nIt printed:\n${out}")
    endif()
  endforeach()
endfunction()

# A file that starts as regedit's export does: UTF-16LE with its byte-order mark, then its header
# ("Windows Registry Editor ...").
function(expect_regedit_export file)
  file(READ ${file} head HEX LIMIT 8)
  if(NOT head STREQUAL "fffe570069006e00")
    message(FATAL_ERROR "${file} does not start as regedit's export does: ${head}")
  endif()
endfunction()

# A report.html that fetches nothing and runs no script.
function(expect_self_contained report)
  foreach(outside "http:" "https:" "<script" "<link" " src=" "url(http" "@import")
    string(FIND "${report}" "${outside}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "report.html reaches outside itself (${outside})")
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
    # What Core Audio told the host's own client, then what the library passed on.
    "platform device OnDeviceAdded device_id=\"{0.0.0.00000000}.${usb}\""
    "platform callback DeviceAdded device_id=\"{0.0.0.00000000}.${usb}\""
    # Written by the preset thread 600 ms after the arrival, and shown as it writes.
    "preset preset ${usb} path=\"${presets}\\presets_0D8C0014_81.xml\""
    "host scenario default endpoint=\"${usb}\" flow=\"render\" role=\"all\""
    "platform device OnDefaultDeviceChanged flow=\"render\" role=\"console\" device_id=\"{0.0.0.00000000}.${usb}\""
    "platform callback DefaultDeviceChanged device_id=\"{0.0.0.00000000}.${usb}\""
    "host info stopped")
  # The host asks about the endpoint that arrived, on its own thread, while the library tells it.
  expect_in_order("${plain_out}"
    "platform device OnDeviceAdded device_id=\"{0.0.0.00000000}.${usb}\""
    "host query GetEndpointFormFactor device_id=\"{0.0.0.00000000}.${usb}\" result=\"kFF_ExternalSpeakers\""
    "preset preset ${usb} path=\"${presets}\\presets_0D8C0014_81.xml\"")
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

elseif(MODE STREQUAL "list")
  # "<golden file>|<arguments, @-separated>"
  set(desk "--machine@${SOURCE_DIR}/examples/machines/desk.reg@--scenario@${SOURCE_DIR}/examples/machines/desk.scenario")
  set(cases "laptop.list.txt|" "laptop.list.json|--json" "desk.list.txt|${desk}" "desk.list.json|--json@${desk}")
  set(failures "")
  foreach(case IN LISTS cases)
    string(FIND "${case}" "|" bar)
    string(SUBSTRING "${case}" 0 ${bar} golden)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${case}" ${bar} -1 arguments)
    string(REPLACE "@" ";" arguments "${arguments}")
    run(listed --list ${arguments})
    expect_success(listed)
    if(NOT listed_err STREQUAL "")
      string(APPEND failures "\n${golden}: it said on stderr:\n${listed_err}")
    endif()
    set(file ${SOURCE_DIR}/tests/monitor/golden/${golden})
    if(UPDATE)
      file(WRITE ${file} "${listed_out}")
      continue()
    endif()
    file(READ ${file} expected)
    if(NOT listed_out STREQUAL expected)
      file(MAKE_DIRECTORY ${WORK_DIR})
      file(WRITE ${WORK_DIR}/${golden} "${listed_out}")
      string(APPEND failures "\n${golden}: ostrel-monitor --list ${arguments} printed ${WORK_DIR}/${golden}, "
                            "not what the golden file holds; compare them with diff")
    endif()
  endforeach()
  if(failures)
    message(FATAL_ERROR "listings not as expected:${failures}")
  endif()
  # Each JSON line is one object per endpoint.
  run(json --list --json)
  string(REGEX MATCHALL "[^\n]+" objects "${json_out}")
  foreach(object IN LISTS objects)
    string(JSON state ERROR_VARIABLE problem GET "${object}" state)
    if(problem)
      message(FATAL_ERROR "--list --json printed a line that is no JSON object with a state: ${object}\n${problem}")
    endif()
  endforeach()

elseif(MODE STREQUAL "record")
  # The lines that must match: the callbacks, the answers and the provisioning, with their times,
  # in order on each thread (lines of different threads may come in either order within a
  # millisecond or two).
  set(threads host platform watcher headset preset library)
  function(answers text prefix)
    string(REGEX MATCHALL "[^\n]+" all "${text}")
    foreach(thread IN LISTS threads)
      set(${thread}_lines "")
      set(${thread}_times "")
    endforeach()
    foreach(line IN LISTS all)
      if(line MATCHES "^([0-9]+)\\.([0-9][0-9][0-9]) (([a-z]+) (callback|query|preset) .*)$")
        math(EXPR ms "${CMAKE_MATCH_1} * 1000 + 1${CMAKE_MATCH_2} - 1000")
        list(APPEND ${CMAKE_MATCH_4}_lines "${CMAKE_MATCH_3}")
        list(APPEND ${CMAKE_MATCH_4}_times ${ms})
      endif()
    endforeach()
    foreach(thread IN LISTS threads)
      set(${prefix}_${thread}_lines "${${thread}_lines}" PARENT_SCOPE)
      set(${prefix}_${thread}_times "${${thread}_times}" PARENT_SCOPE)
    endforeach()
  endfunction()
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  if(CASE STREQUAL "laptop")
    set(machine ${SOURCE_DIR}/examples/machines/laptop.reg)
    set(original)
  elseif(CASE STREQUAL "desk")
    set(machine ${SOURCE_DIR}/examples/machines/desk.reg)
    set(original --machine ${machine} --scenario ${SOURCE_DIR}/examples/machines/desk.scenario)
  else()
    message(FATAL_ERROR "CASE must be laptop or desk")
  endif()
  run(first ${original} --record ${WORK_DIR}/recording.scenario)
  expect_success(first)
  run(again --machine ${machine} --scenario ${WORK_DIR}/recording.scenario)
  expect_success(again)
  file(READ ${WORK_DIR}/recording.scenario recording)
  answers("${first_out}" first)
  answers("${again_out}" again)
  set(shown "\nThe recording:\n${recording}\nThe run:\n${first_out}\nThe replay:\n${again_out}")
  # Within a quarter of a second: less than a poll of the headset watcher (300 ms), so that a
  # headset change that the replay's watcher sees a poll later than the original's fails here.
  set(tolerance 250)
  set(count 0)
  set(callbacks 0)
  foreach(thread IN LISTS threads)
    list(LENGTH first_${thread}_lines lines)
    list(LENGTH again_${thread}_lines replayed_lines)
    if(NOT lines EQUAL replayed_lines)
      message(FATAL_ERROR "on the ${thread} thread the run has ${lines} callbacks, answers and provisionings, the "
                          "replay ${replayed_lines}.${shown}")
    endif()
    if(lines EQUAL 0)
      continue()
    endif()
    math(EXPR last "${lines} - 1")
    foreach(i RANGE ${last})
      list(GET first_${thread}_lines ${i} line)
      list(GET again_${thread}_lines ${i} replayed)
      list(GET first_${thread}_times ${i} at)
      list(GET again_${thread}_times ${i} replayed_at)
      math(EXPR apart "${replayed_at} - ${at}")
      if(apart LESS 0)
        math(EXPR apart "0 - ${apart}")
      endif()
      if(NOT line STREQUAL replayed OR apart GREATER tolerance)
        message(FATAL_ERROR "the ${thread} thread's line ${i} differs or is ${apart} ms apart:\n  run:    ${at} ms "
                            "${line}\n  replay: ${replayed_at} ms ${replayed}${shown}")
      endif()
      math(EXPR count "${count} + 1")
      if(line MATCHES " callback ")
        math(EXPR callbacks "${callbacks} + 1")
      endif()
    endforeach()
  endforeach()
  if(callbacks LESS 4 OR count LESS 10)
    message(FATAL_ERROR "only ${count} lines, ${callbacks} callbacks, in the run:\n${first_out}")
  endif()
  message(STATUS "the recording replays with the same ${count} lines (${callbacks} callbacks), each within ${tolerance} ms")

elseif(MODE STREQUAL "collect")
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(bundle ${WORK_DIR}/bundle)
  run(collected --collect ${bundle})
  expect_success(collected)
  expect_bundle_files(${bundle})
  # The listing and the versions, as the options print them.
  run(listed --list)
  run(listed_json --list --json)
  run(version --version)
  foreach(pair "endpoints.txt|listed" "endpoints.json|listed_json" "version.txt|version")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 prefix)
    file(READ ${bundle}/${name} held)
    if(NOT held STREQUAL "${${prefix}_out}")
      message(FATAL_ERROR "the bundle's ${name} is not what the option prints:\n${held}\n----\n${${prefix}_out}")
    endif()
  endforeach()
  # The export: regedit's UTF-16 with its byte-order mark and header.
  expect_regedit_export(${bundle}/machine.reg)
  # The run: one JSON object a line, the library's trace texts among them, every kind of callback.
  file(STRINGS ${bundle}/run.jsonl lines)
  set(kinds "")
  set(callbacks 0)
  foreach(line IN LISTS lines)
    string(JSON kind ERROR_VARIABLE problem GET "${line}" kind)
    if(problem)
      message(FATAL_ERROR "run.jsonl holds a line that is no JSON object: ${line}")
    endif()
    string(JSON name GET "${line}" name)
    list(APPEND kinds "${kind}")
    if(kind STREQUAL "callback")
      list(APPEND kinds "${name}")
      math(EXPR callbacks "${callbacks} + 1")
    endif()
  endforeach()
  foreach(wanted trace device preset DeviceAdded DefaultDeviceChanged SpeakerTypeChangedInRegistry)
    if(NOT wanted IN_LIST kinds)
      message(FATAL_ERROR "run.jsonl has no ${wanted} line:\n${lines}")
    endif()
  endforeach()
  # The recording replays on the bundle's own capture, as an engineer replays it.
  run(replay --machine ${bundle}/machine.reg --scenario ${bundle}/recording.scenario --duration 0)
  expect_success(replay)
  # The report: self-contained, one row per endpoint, one mark per callback.
  file(READ ${bundle}/report.html report)
  expect_self_contained("${report}")
  string(REGEX MATCHALL "<tr class=\"endpoint\"" rows "${report}")
  string(REGEX MATCHALL "<g class=\"mark callback\"" marks "${report}")
  list(LENGTH rows row_count)
  list(LENGTH marks mark_count)
  if(NOT row_count EQUAL 2 OR NOT mark_count EQUAL callbacks)
    message(FATAL_ERROR "report.html has ${row_count} endpoint rows (not 2) and ${mark_count} callback marks "
                        "(not ${callbacks})")
  endif()
  # The zip holds the same files.
  if(NOT EXISTS ${bundle}.zip)
    message(FATAL_ERROR "no ${bundle}.zip:\n${collected_out}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${bundle}.zip DESTINATION ${WORK_DIR}/unzipped)
  foreach(name IN LISTS names)
    file(SHA256 ${bundle}/${name} want)
    if(NOT EXISTS ${WORK_DIR}/unzipped/bundle/${name})
      message(FATAL_ERROR "the zip has no bundle/${name}")
    endif()
    file(SHA256 ${WORK_DIR}/unzipped/bundle/${name} got)
    if(NOT want STREQUAL got)
      message(FATAL_ERROR "the zip's bundle/${name} differs from the folder's")
    endif()
  endforeach()

elseif(MODE STREQUAL "version")
  run(plain --version)
  expect_success(plain)
  run(json --version --json)
  expect_success(json)
  string(JSON library GET "${json_out}" library)
  string(JSON bits GET "${json_out}" bits)
  string(JSON wow64 GET "${json_out}" wow64)
  if(NOT library STREQUAL "${EXPECTED_VERSION}" OR NOT bits EQUAL 32)
    message(FATAL_ERROR "--version says library ${library}, ${bits}-bit; expected ${EXPECTED_VERSION}, 32-bit:\n${json_out}")
  endif()
  if(NOT plain_out MATCHES "library: ${EXPECTED_VERSION} " OR NOT plain_out MATCHES "\nprocess: 32-bit")
    message(FATAL_ERROR "--version does not say so:\n${plain_out}")
  endif()
  if(EMULATOR)
    # Under Wine: the DLL that the monitor loaded, and what its version resource says.
    string(JSON file GET "${json_out}" library_file)
    string(JSON resource GET "${json_out}" file_version)
    string(JSON product GET "${json_out}" product_version)
    if(NOT file MATCHES "ostrel\\.dll$")
      message(FATAL_ERROR "--version names no ostrel.dll: ${file}\n${plain_out}")
    endif()
    # The build gives the DLL a version resource when one of its sources is a resource script.
    set(resource_built FALSE)
    if(LIBRARY_SOURCES MATCHES "\\.rc(\\.in)?(\\||$)")
      set(resource_built TRUE)
    endif()
    if(resource_built AND resource STREQUAL "")
      message(FATAL_ERROR "the build gives ostrel.dll a version resource, and --version reads none:\n${plain_out}")
    endif()
    if(NOT resource STREQUAL "")
      # Whatever gave the DLL its resource, it says the library's own version.
      if(NOT product MATCHES "^${EXPECTED_VERSION}(\\.[0-9]+)?$" OR NOT resource MATCHES "^${EXPECTED_VERSION}(\\.[0-9]+)?$")
        message(FATAL_ERROR "ostrel.dll's version resource says file ${resource}, product ${product}; the library "
                            "is ${EXPECTED_VERSION}:\n${plain_out}")
      endif()
      message(STATUS "ostrel.dll carries a version resource: file ${resource}, product ${product}")
    elseif(NOT plain_out MATCHES "library file version: none")
      message(FATAL_ERROR "--version does not say that ostrel.dll has no version resource:\n${plain_out}")
    else()
      message(STATUS "ostrel.dll carries no version resource yet, and --version says so")
    endif()
    # Under Wine's default prefix a 32-bit process runs under WOW64.
    if(NOT wow64 STREQUAL "ON" AND NOT wow64 STREQUAL "true" AND NOT "$ENV{OSTREL_WINE_ARCH}" STREQUAL "win32")
      message(FATAL_ERROR "--version does not say WOW64 in a WoW64 prefix:\n${plain_out}")
    endif()
    message(STATUS "--version under Wine:\n${plain_out}")
  endif()

elseif(MODE STREQUAL "wine-list" OR MODE STREQUAL "wine-collect")
  if("$ENV{PULSE_SERVER}" STREQUAL "" OR "$ENV{OSTREL_PULSE_SINKS}" STREQUAL "")
    message("SKIPPED: no PulseAudio daemon for Wine's Core Audio (run it under scripts/with-pulseaudio, "
            "as test-all's real-audio stage does)")
    return()
  endif()
  # The sinks' descriptions, which Wine gives its endpoints as their names.
  string(REPLACE ";" "\n" sinks "$ENV{OSTREL_PULSE_SINKS}")
  string(REGEX MATCHALL "=[^\n]+" names "${sinks}")
  list(TRANSFORM names REPLACE "^=" "")
  # Checks one listing as JSON lines: an active render endpoint for every sink, with its name.
  function(expect_sinks json where)
    string(REGEX MATCHALL "[^\n]+" objects "${json}")
    set(found "")
    set(defaults 0)
    foreach(object IN LISTS objects)
      string(JSON flow GET "${object}" flow)
      string(JSON state GET "${object}" state)
      string(JSON name ERROR_VARIABLE none GET "${object}" name)
      string(JSON roles LENGTH "${object}" default_for)
      if(flow STREQUAL "render" AND state STREQUAL "active")
        list(APPEND found "${name}")
      endif()
      if(flow STREQUAL "render" AND roles EQUAL 3)
        math(EXPR defaults "${defaults} + 1")
      endif()
    endforeach()
    foreach(name IN LISTS names)
      set(named FALSE)
      foreach(listed IN LISTS found)
        string(FIND "${listed}" "${name}" at)
        if(NOT at EQUAL -1)
          set(named TRUE)
        endif()
      endforeach()
      if(NOT named)
        message(FATAL_ERROR "${where} has no active render endpoint named after the sink \"${name}\":\n${json}")
      endif()
    endforeach()
    if(NOT defaults EQUAL 1)
      message(FATAL_ERROR "${where} has ${defaults} render endpoints that are the default for every role, not one:\n${json}")
    endif()
  endfunction()

  if(MODE STREQUAL "wine-list")
    run(table --list)
    expect_success(table)
    foreach(name IN LISTS names)
      if(NOT table_out MATCHES "render +active +[a-z,-]+ +kFF_[A-Za-z]+ +[^\n]*${name}")
        message(FATAL_ERROR "--list shows no row for the sink \"${name}\":\n${table_out}")
      endif()
    endforeach()
    run(json --list --json)
    expect_success(json)
    expect_sinks("${json_out}" "--list --json")
    message(STATUS "--list under Wine:\n${table_out}")
  else()
    file(REMOVE_RECURSE ${WORK_DIR})
    file(MAKE_DIRECTORY ${WORK_DIR})
    # Wine's drive Z: is the Linux root.
    string(REPLACE "/" "\\" folder "Z:${WORK_DIR}/bundle")
    run(collected --collect ${folder} --duration 2)
    expect_success(collected)
    set(bundle ${WORK_DIR}/bundle)
    expect_bundle_files(${bundle})
    file(READ ${bundle}/endpoints.json listing)
    expect_sinks("${listing}" "endpoints.json")
    # The versions, as --version prints them in the same kind of prefix.
    run(version --version)
    expect_success(version)
    file(READ ${bundle}/version.txt versions)
    string(REPLACE "\r" "" versions "${versions}")
    if(NOT versions STREQUAL version_out OR NOT versions MATCHES "library file: [^\n]*ostrel\\.dll\n")
      message(FATAL_ERROR "the bundle's version.txt is not what --version prints:\n${versions}\n----\n${version_out}")
    endif()
    expect_regedit_export(${bundle}/machine.reg)
    file(STRINGS ${bundle}/run.jsonl lines)
    set(service FALSE)
    foreach(line IN LISTS lines)
      string(JSON kind ERROR_VARIABLE problem GET "${line}" kind)
      if(problem)
        message(FATAL_ERROR "run.jsonl holds a line that is no JSON object: ${line}")
      endif()
      string(JSON name GET "${line}" name)
      if(kind STREQUAL "info" AND name STREQUAL "service")
        set(service TRUE)
      endif()
    endforeach()
    if(NOT service)
      message(FATAL_ERROR "the bundle's run started no service:\n${lines}")
    endif()
    file(READ ${bundle}/recording.scenario recording)
    if(NOT recording MATCHES "\n[0-9]+\\.[0-9][0-9][0-9] end\n$")
      message(FATAL_ERROR "the recording does not end in 'end':\n${recording}")
    endif()
    file(READ ${bundle}/report.html report)
    expect_self_contained("${report}")
    string(REGEX MATCHALL "<tr class=\"endpoint\"" rows "${report}")
    string(REGEX MATCHALL "[^\n]+" objects "${listing}")
    list(LENGTH rows row_count)
    list(LENGTH objects listed)
    if(NOT row_count EQUAL listed)
      message(FATAL_ERROR "report.html has ${row_count} endpoint rows for ${listed} endpoints")
    endif()
    file(ARCHIVE_EXTRACT INPUT ${bundle}.zip DESTINATION ${WORK_DIR}/unzipped)
    foreach(name IN LISTS files)
      file(SHA256 ${bundle}/${name} want)
      file(SHA256 ${WORK_DIR}/unzipped/bundle/${name} got)
      if(NOT want STREQUAL got)
        message(FATAL_ERROR "the zip's bundle/${name} differs from the folder's")
      endif()
    endforeach()
    message(STATUS "--collect under Wine made a bundle of ${listed} endpoints and ${row_count} report rows")
  endif()

else()
  message(FATAL_ERROR "MODE must be builtin, empty, readme, json, inputs, strings, list, record, collect, "
                      "version, wine-list or wine-collect")
endif()
message(STATUS "ostrel-monitor printed what was expected")
