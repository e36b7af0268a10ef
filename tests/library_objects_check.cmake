# The library's own object files refer to nothing that makes the C++ runtime keep state of its own
# in the process for the library: no threads library (the library's threads and locks are the
# platform's), no guarded function-local static, no thread_local, no destructor registered at
# load, no dynamic initialiser of a namespace-scope object. Each of those left something behind in
# the process when a host freed the DLL (a handle, a thread's record, an allocation), or made
# something when it loaded it.
#   cmake -DNM=<nm of the toolchain> -DOBJECTS=<file listing the objects, one a line>
#         -P library_objects_check.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT NM OR NOT OBJECTS)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DOBJECTS=<list file> -P library_objects_check.cmake")
endif()

# A symbol's name (as nm gives it, with the 32-bit Windows build's leading underscore) and what it
# stands for. Matched against every symbol of an object, defined or referred to.
set(kinds
  "pthread_|the C runtime's threads library (std::mutex, std::condition_variable, std::thread, std::call_once)"
  "_ZNSt6thread|std::thread"
  "_ZNSt18condition_variable|_ZNSt3_V222condition_variable_any|std::condition_variable"
  "__cxa_guard_acquire|a function-local static initialised under a guard"
  "_GLOBAL__sub_I_|a dynamic initialiser of an object at namespace scope"
  "__cxa_atexit|__cxa_thread_atexit|^_*atexit$|a destructor registered for the module's unload"
  "__tls_get_addr|^_*_ZTW|^_*_ZTH|__emutls_|a thread_local variable")

file(STRINGS "${OBJECTS}" objects)
list(LENGTH objects count)
if(count EQUAL 0)
  message(FATAL_ERROR "${OBJECTS} lists no object")
endif()

set(found "")
set(seen "")
foreach(object IN LISTS objects)
  execute_process(COMMAND "${NM}" "${object}" OUTPUT_VARIABLE symbols ERROR_VARIABLE error
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${object} failed: ${error}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  get_filename_component(name "${object}" NAME)
  foreach(line IN LISTS lines)
    # "<address> <type> <name>" or "<spaces> U <name>": the name is the last word.
    if(NOT line MATCHES "[ \t]([^ \t]+)$")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    foreach(kind IN LISTS kinds)
      string(REGEX MATCH "^(.*)\\|([^|]*)$" _ "${kind}")
      set(pattern "${CMAKE_MATCH_1}")
      set(meaning "${CMAKE_MATCH_2}")
      # Said once for each object and kind, with the first symbol that shows it.
      if(symbol MATCHES "${pattern}" AND NOT "${name}: ${meaning}" IN_LIST seen)
        list(APPEND seen "${name}: ${meaning}")
        string(APPEND found "  ${name}: ${meaning}, e.g. ${symbol}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(found)
  message(FATAL_ERROR "the library's objects keep state of the C++ runtime's:\n${found}")
endif()
message(STATUS "${count} objects of the library: no runtime state of their own")
