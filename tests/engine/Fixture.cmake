# What the pass tests cannot make under Wine, made on the build machine:
# - A nearly full target: a small file system (4 MiB of memory) at
#   C:\kvlo-fixtures\engine\small of the build's Wine prefix, so that a copy
#   runs out of room as on a full disk. Mounting needs root; without it
#   nothing is mounted and the test that needs it skips. FixtureCleanup.cmake
#   unmounts it.
# - Drive letters for folders of drive C: (T: for ...\engine\vanishing, U: for
#   ...\engine\lock), as links in the prefix's dosdevices folder: under Wine a
#   letter made with DefineDosDeviceW names no files. A test makes T: vanish
#   by renaming its folder away for a moment.
#   cmake -DFIXTURE_DIR=<directory> -P tests/engine/Fixture.cmake
if(NOT DEFINED ENV{WINEPREFIX} OR NOT IS_DIRECTORY "$ENV{WINEPREFIX}/drive_c")
  return()
endif()
set(engine "$ENV{WINEPREFIX}/drive_c/kvlo-fixtures/engine")

foreach(pair "t:;vanishing" "u:;lock")
  list(GET pair 0 letter)
  list(GET pair 1 folder)
  # A run that was cut off may have left the folder renamed away.
  if(IS_DIRECTORY "${engine}/${folder}-away" AND NOT IS_DIRECTORY "${engine}/${folder}")
    file(RENAME "${engine}/${folder}-away" "${engine}/${folder}")
  endif()
  file(MAKE_DIRECTORY "${engine}/${folder}")
  set(link "$ENV{WINEPREFIX}/dosdevices/${letter}")
  if(NOT EXISTS "${link}" AND NOT IS_SYMLINK "${link}")
    file(CREATE_LINK "${engine}/${folder}" "${link}" SYMBOLIC)
  endif()
endforeach()

# - Two names that differ only in case in one folder (a case-sensitive
#   folder as Linux and Windows' per-folder case sensitivity make them),
#   which Wine lists but cannot create.
file(MAKE_DIRECTORY "${engine}/case")
file(WRITE "${engine}/case/Name.txt" "first")
file(WRITE "${engine}/case/NAME.txt" "second")

set(small "${engine}/small")
file(MAKE_DIRECTORY "${small}")
execute_process(COMMAND mountpoint -q "${small}" RESULT_VARIABLE mounted
                OUTPUT_QUIET ERROR_QUIET)
if(NOT mounted EQUAL 0)
  execute_process(COMMAND mount -t tmpfs -o size=4m,mode=0777 kvlo-small "${small}"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(STATUS "no small file system at ${small} (mount needs root): its test skips")
    return()
  endif()
endif()
# Every run starts empty.
file(GLOB leftovers "${small}/*")
if(leftovers)
  file(REMOVE_RECURSE ${leftovers})
endif()
