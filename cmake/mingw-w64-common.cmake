# The Windows build, as the Windows stages test it and the release ships it: mingw-w64's headers
# and C runtime, gcc's mingw-w64 libstdc++ and libgcc (posix threads), linked statically, and lld
# as the linker, which writes a PDB beside each program and DLL with the matching CodeView record
# in its debug directory, so that the Windows debuggers (Visual Studio, WinDbg) find the symbols
# of a crash dump. Included by mingw-w64-i686.cmake and mingw-w64-x86_64.cmake, which set
# OSTREL_MINGW_ARCH and OSTREL_MINGW_COMPILER:
#
#   gcc    mingw-w64's gcc, its links made by clang's driver with lld (mingw-w64-lld-link), as
#          both DLLs of the release are built: DWARF debug information, which the release splits
#          off for gdb and llvm-symbolizer; the PDB has the public symbols, without source lines
#   clang  clang for the mingw-w64 target (x86_64 alone, mingw-w64-clang-x86_64.cmake): CodeView
#          debug information, so the PDB has the types, functions and source lines. For the
#          32-bit target clang does not pass empty classes (std::forward_iterator_tag and the
#          other tags of libstdc++'s templates) by value as gcc does, so its code and gcc's
#          libstdc++ corrupt each other's stack; for x86_64 the suite does not pass (README).
#
# CTest and test discovery run the programs under Wine, through a script that the build configures
# into its own directory (see OstrelWine.cmake), so every run uses a Wine prefix of this build's own.
set(triple ${OSTREL_MINGW_ARCH}-w64-mingw32)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${OSTREL_MINGW_ARCH})
set(CMAKE_RC_COMPILER ${triple}-windres)
# The binutils that the checks read PE files with (tests/c_interface/binaries_check.cmake reads
# objdump's text).
set(CMAKE_OBJDUMP ${triple}-objdump CACHE FILEPATH "objdump for ${triple}")

# -fstack-protector-strong: a canary in each function with an array or an address-taken local,
# checked on return; gcc's libssp gives its guard and failure handler, linked in statically.
# -Wdate-time: __DATE__ and __TIME__ would make two builds of one commit differ.
set(flags "-fstack-protector-strong -Wdate-time")

if(OSTREL_MINGW_COMPILER STREQUAL "clang")
  find_program(OSTREL_MINGW_CLANG NAMES clang clang-14 REQUIRED)
  find_program(OSTREL_MINGW_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  set(CMAKE_C_COMPILER ${OSTREL_MINGW_CLANG})
  set(CMAKE_CXX_COMPILER ${OSTREL_MINGW_CLANGXX})
  set(CMAKE_C_COMPILER_TARGET ${triple})
  set(CMAKE_CXX_COMPILER_TARGET ${triple})
  # gcc's runtime of the posix thread model: its folder holds libstdc++, libgcc and libssp, and
  # the C++ headers below it. Debian names the folder by version and thread model (12-posix),
  # which clang's own search for a gcc installation does not take, so it is named here.
  execute_process(COMMAND ${triple}-gcc-posix -print-libgcc-file-name
                  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT EXISTS "${libgcc}")
    message(FATAL_ERROR "${triple}-gcc-posix does not say where its libgcc is: "
                        "install g++-mingw-w64-${OSTREL_MINGW_ARCH}-posix (scripts/install-tools)")
  endif()
  get_filename_component(gcc_dir ${libgcc} DIRECTORY)
  set(cxx_include ${gcc_dir}/include/c++)
  # --sysroot keeps clang to mingw-w64's headers and libraries (without it clang would search the
  # Linux system's /usr/include as well).
  # Thread-local variables: clang's own, in the image's TLS section, where gcc's mingw-w64
  # runtime keeps its own in emulated TLS. The two never meet but in std::call_once, whose
  # header names libstdc++'s thread-local callable: a call of it does not link here (clang's
  # -femulated-tls would reach it, but leaves some of its own variables undefined at the link).
  # -gcodeview: the debug information that a PDB holds (when -g asks for any).
  string(APPEND flags " --sysroot=/usr/${triple} -gcodeview")
  set(CMAKE_C_FLAGS_INIT "${flags}")
  # libstdc++'s headers as gcc's target configuration reads them: for mingw-w64 gcc compares
  # type_info out of line and by name (libstdc++ defines the comparison in its library), which
  # clang 14 does not say for this target; an inline copy would collide with the library's.
  string(APPEND flags " -D__GXX_TYPEINFO_EQUALITY_INLINE=0 -D__GXX_MERGED_TYPEINFO_NAMES=0")
  set(CMAKE_CXX_FLAGS_INIT "${flags} -stdlib++-isystem ${cxx_include} -stdlib++-isystem ${cxx_include}/${triple} -stdlib++-isystem ${cxx_include}/backward")
  # gcc's crtbegin.o and crtend.o, libgcc and the rest from gcc's folder (-B, -L), as gcc's own
  # driver links them. -pthread: libstdc++ of the posix thread model calls winpthreads, linked in
  # statically. CMake hands the compile flags to the link too, where -gcodeview has nothing to
  # do: the link alone is told not to say so.
  set(link_flags "-B${gcc_dir}/ -L${gcc_dir} -pthread -Wno-unused-command-line-argument")
elseif(OSTREL_MINGW_COMPILER STREQUAL "gcc")
  set(CMAKE_C_COMPILER ${triple}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
  set(CMAKE_C_FLAGS_INIT "${flags}")
  set(CMAKE_CXX_FLAGS_INIT "${flags}")
  # gcc's driver always runs GNU ld, whose PDB names every object by its absolute path (so two
  # build folders give two PDBs): the links go to clang's driver and lld, on gcc's objects and
  # runtime alike (mingw-w64-lld-link).
  set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-lld-link)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-lld-link)
  set(link_flags "")
else()
  message(FATAL_ERROR "OSTREL_MINGW_COMPILER must be clang or gcc, not '${OSTREL_MINGW_COMPILER}'")
endif()

# Every link is clang's with lld: the build's own test hosts that choose their C runtime at the link
# (the UCRT) say it as clang's driver takes it (tests/CMakeLists.txt).
set(OSTREL_MINGW_CLANG_LINK TRUE)

# lld in its MinGW mode. --pdb= writes <output>.pdb beside each program and DLL. /Brepro makes the
# PE time stamp a hash of the output, so that two builds of the same sources are the same bytes;
# lld takes the PDB's GUID from a hash of the PDB's contents anyway. /pdbaltpath: the CodeView
# record names the PDB by its file name alone, not by the build folder's path, which a debugger
# does not need: it finds the PDB beside the DLL or on a symbol path by that name and the GUID.
string(APPEND link_flags " -fuse-ld=lld -Wl,--pdb= -Wl,--Xlink=-brepro -Wl,--Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
