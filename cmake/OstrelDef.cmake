# Writes the module-definition file (.def) of a DLL from the header that declares its C functions:
# their plain names, as the DLL exports them, for an MSVC import library and for whoever makes
# one of their own (lib /def:ostrel.def /machine:x86).
#   cmake -DHEADER=<header> -DAPI=<API macro> -DCALL=<CALL macro> -DDLL=<file name of the DLL>
#         -DOUTPUT=<.def> -P OstrelDef.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/OstrelCDeclarations.cmake)
ostrel_c_declarations(names ${HEADER} ${API} ${CALL})
set(text "LIBRARY ${DLL}\nEXPORTS\n")
foreach(name IN LISTS names)
  string(APPEND text "  ${name}\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
