# The C interface in the built binaries:
# - the library exports every function that ostrel_c.h declares under its plain name (no C++
#   mangling, no stdcall decoration), and no other name that carries the ostrel_ prefix;
# - on Windows, the library and the two C test hosts import the C runtimes they are meant to: the
#   library and one host msvcrt.dll, the other host the UCRT (api-ms-win-crt-*) and no msvcrt.dll,
#   so that "a host with another C runtime" is what was built, not what was hoped for.
#   cmake -DOBJDUMP=<objdump> -DLIBRARY=<ostrel.dll or libostrel.so> -DHEADER=<ostrel_c.h>
#         [-DHOST_MSVCRT=<exe> -DHOST_UCRT=<exe>] -P binaries_check.cmake
cmake_minimum_required(VERSION 3.25)

set(problems "")

# The names the header declares: "OSTREL_API <type> OSTREL_CALL ostrel_<name>(".
file(READ ${HEADER} header)
string(REGEX MATCHALL "OSTREL_API[^;]*OSTREL_CALL[ \t\r\n]+ostrel_[a-z0-9_]+[ \t\r\n]*\\(" declarations "${header}")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "ostrel_[a-z0-9_]+[ \t\r\n]*\\($" name "${declaration}")
  string(REGEX REPLACE "[ \t\r\n]*\\($" "" name "${name}")
  list(APPEND declared ${name})
endforeach()
list(LENGTH declared declared_count)
if(declared_count EQUAL 0)
  message(FATAL_ERROR "no function declarations found in ${HEADER}: the check cannot tell anything")
endif()

# The library's exported names.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE private_headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed")
endif()
set(exported "")
if(private_headers MATCHES "\\[Ordinal/Name Pointer\\] Table")
  # A DLL: the name pointer table, one "[ordinal] name" a line. The brackets go first: CMake
  # lists do not split inside them.
  string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table\n" "" table "${private_headers}")
  string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
  string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\][ \t]+" "" table "${table}")
  string(REPLACE "\n" ";" exported "${table}")
else()
  # An ELF shared object: its defined dynamic symbols.
  execute_process(COMMAND ${OBJDUMP} -T ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -T ${LIBRARY} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${dynamic}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ .* \\.text[ \t].*[ \t]([^ \t]+)$")
      list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

foreach(name IN LISTS declared)
  if(NOT name IN_LIST exported)
    string(APPEND problems "  ${name} is declared but not exported under that name\n")
  endif()
endforeach()
foreach(name IN LISTS exported)
  if(name MATCHES "ostrel_" AND NOT name IN_LIST declared)
    string(APPEND problems "  ${name} is exported but is not a name of the header\n")
  endif()
endforeach()

# The C runtimes imported, by DLL name.
function(imports file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" name "${line}")
    string(TOLOWER "${name}" name)
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(expect_runtime file runtime)
  imports(${file} names)
  set(msvcrt FALSE)
  set(ucrt FALSE)
  foreach(name IN LISTS names)
    if(name STREQUAL "msvcrt.dll")
      set(msvcrt TRUE)
    elseif(name MATCHES "^api-ms-win-crt-" OR name STREQUAL "ucrtbase.dll")
      set(ucrt TRUE)
    endif()
  endforeach()
  if(runtime STREQUAL "msvcrt" AND (NOT msvcrt OR ucrt))
    set(problem "  ${file} should import msvcrt.dll alone of the C runtimes; it imports: ${names}\n")
  elseif(runtime STREQUAL "ucrt" AND (NOT ucrt OR msvcrt))
    set(problem "  ${file} should import the UCRT and no msvcrt.dll; it imports: ${names}\n")
  else()
    set(problem "")
  endif()
  set(problems "${problems}${problem}" PARENT_SCOPE)
endfunction()

if(HOST_MSVCRT OR HOST_UCRT)
  expect_runtime(${LIBRARY} msvcrt)
  expect_runtime(${HOST_MSVCRT} msvcrt)
  expect_runtime(${HOST_UCRT} ucrt)
endif()

if(problems)
  message(FATAL_ERROR "the C interface in the binaries:\n${problems}")
endif()
message(STATUS "${declared_count} C functions exported by their plain names")
