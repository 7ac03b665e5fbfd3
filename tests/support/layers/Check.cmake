# Runs the layer check on the small tree beside this file and checks that it
# fails, naming every include across the floors and nothing that is allowed.
#   cmake -DCHECK=<cmake/LayerCheck.cmake> -P Check.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR} -P ${CHECK}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with includes across the floors:\n${output}")
endif()
set(expected
  "src/ui/Reaches.h includes engine/"
  "src/ui/Reaches.h includes app/"
  "src/cli/Beside.cpp includes ui/"
  "src/cli/Beside.cpp includes app/"
  "src/history/Up.h includes devices/"
  "src/tools/Stray.h is in no known floor")
foreach(line IN LISTS expected)
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the layer check did not name \"${line}\":\n${output}")
  endif()
endforeach()
foreach(allowed "src/engine/Fine.h" "src/app/Fine.cpp" "includes core/" "includes ui/Window"
        "Reaches.h includes ui/" "Beside.cpp includes engine/" "Up.h includes storage/")
  string(FIND "${output}" "${allowed}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the layer check named an allowed include (${allowed}):\n${output}")
  endif()
endforeach()
message(STATUS "the layer check names every include across the floors")
