# The Windows build's programs run under Wine here: CTest, test discovery and the example host
# all go through ${CMAKE_BINARY_DIR}/wine-run, which the toolchain file names as the emulator.
# The script carries this build's Wine prefix, so a run needs nothing from the environment.
find_program(OSTREL_WINE wine)
find_program(OSTREL_WINESERVER wineserver PATHS /usr/lib/wine)
find_program(OSTREL_FLOCK flock)
if(NOT OSTREL_WINE OR NOT OSTREL_WINESERVER OR NOT OSTREL_FLOCK)
  message(WARNING "wine, wineserver or flock not found: the Windows build's tests cannot run here")
  return()
endif()

set(OSTREL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(OSTREL_WINE_RUNS ${CMAKE_BINARY_DIR}/wineruns)
# Where the runner records each run that it made again because Wine, not the program, failed.
set(OSTREL_WINE_RERUNS ${CMAKE_BINARY_DIR}/wine-reruns.log)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
