# The functions a C header of the project declares, by the project's way of declaring them:
# "<API macro> <return type> <CALL macro> <name>(". The .def files of the MSVC import libraries are
# made from them, and the checks of the built binaries hold the exports against them.
#
#   ostrel_c_declarations(<out var> <header> <API macro> <CALL macro>)
function(ostrel_c_declarations out header api call)
  file(READ ${header} text)
  string(REGEX MATCHALL "${api}[^;]*${call}[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*\\(" declarations "${text}")
  set(names "")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*\\($" name "${declaration}")
    string(REGEX REPLACE "[ \t\r\n]*\\($" "" name "${name}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no function declared with ${api} and ${call} found in ${header}")
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
