# The include check of one room (cmake/Rooms.cmake), run as
#   cmake -DROOM=<name> -DREACH=<room,room,...> -DFILES=<list file>
#         -DSOURCE_DIR=<source tree> -DSTAMP=<file> -P CheckRoomIncludes.cmake
# Every #include "zorvane/..." of the listed files must name a header of a
# room in REACH (the room itself and the rooms it links). Each one that does
# not is reported as
#   <file>: includes zorvane/<header> of room <other>, which room <name> does not link (cmake/Rooms.cmake)
# and the check fails; otherwise it touches STAMP.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" reach "${REACH}")
file(STRINGS ${FILES} files)
set(failures 0)
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"zorvane/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"(zorvane/[^\"]+)\"")
      continue()
    endif()
    set(header ${CMAKE_MATCH_1})
    if(header MATCHES "^zorvane/[^/]+$")
      set(room core)
    elseif(header MATCHES "^zorvane/reconciler/([^/]+)/")
      set(room reconciler_${CMAKE_MATCH_1})
    elseif(header MATCHES "^zorvane/([^/]+)/")
      set(room ${CMAKE_MATCH_1})
    endif()
    if(NOT room IN_LIST reach)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      message("${shown}: includes ${header} of room ${room}, which room ${ROOM} does not link (cmake/Rooms.cmake)")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "room ${ROOM}: ${failures} include(s) against the layering")
endif()
file(TOUCH ${STAMP})
