# Unmounts the small file system of Fixture.cmake after the area's tests.
#   cmake -DFIXTURE_DIR=<directory> -P tests/engine/FixtureCleanup.cmake
if(NOT DEFINED ENV{WINEPREFIX})
  return()
endif()
set(small "$ENV{WINEPREFIX}/drive_c/kvlo-fixtures/engine/small")
execute_process(COMMAND mountpoint -q "${small}" RESULT_VARIABLE mounted
                OUTPUT_QUIET ERROR_QUIET)
if(mounted EQUAL 0)
  execute_process(COMMAND umount "${small}" OUTPUT_QUIET ERROR_QUIET)
endif()
