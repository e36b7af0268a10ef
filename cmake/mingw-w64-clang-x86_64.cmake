# Cross-compiles the Windows build for x86_64 with clang for the mingw-w64 target, gcc's mingw-w64
# runtime and lld, with a PDB of CodeView debug information: types, functions and their source
# lines (see mingw-w64-common.cmake). Not the release's build: under Wine 40 of its 405 tests
# fail (the library reads no speaker-type or form-factor value that the tests write), which the
# gcc build passes; README says what was tried.
set(OSTREL_MINGW_ARCH x86_64)
set(OSTREL_MINGW_COMPILER clang)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
