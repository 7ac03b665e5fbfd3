# Holds the floors of src/: a file may include headers of its own folder and
# of the folders it stands on, never of one above it or beside it.
#   core                  services every floor uses
#   storage   on core     native paths, files and volumes
#   history   on storage  the history file and its event texts
#   devices   on history  the operating system's device, disk, shadow-copy
#                         and task services
#   files     on devices  the pass's file processing
#   engine    on files    the job, the worker and the pass
#   ui        on core     the window layer: no backup floor, no program
#   app       on engine and ui   the program
#   cli       on engine          the command-line runner
# resources/ (resource.h) is not a folder of src/ and any floor may use it.
#   cmake -DSOURCE_DIR=<repository root> -P cmake/LayerCheck.cmake
cmake_minimum_required(VERSION 3.25)
set(uses_core core)
set(uses_storage core storage)
set(uses_history core storage history)
set(uses_devices core storage history devices)
set(uses_files core storage history devices files)
set(uses_engine core storage history devices files engine)
set(uses_ui core ui)
set(uses_app core storage history devices files engine ui app)
set(uses_cli core storage history devices files engine cli)
set(violations "")
file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
foreach(source IN LISTS sources)
  file(RELATIVE_PATH relative "${SOURCE_DIR}/src" "${source}")
  string(REGEX MATCH "^[^/]+" floor "${relative}")
  if(NOT DEFINED uses_${floor})
    list(APPEND violations "src/${relative} is in no known floor (${floor}/)")
    continue()
  endif()
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"/]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"/]+)/.*$" "\\1" used "${line}")
    if(NOT used IN_LIST uses_${floor})
      list(APPEND violations "src/${relative} includes ${used}/")
    endif()
  endforeach()
endforeach()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes across the floors:\n  ${text}")
endif()
message(STATUS "Layer check: every include is of its own floor or one below")
