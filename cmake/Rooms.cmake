# The library: one static library per room of src/zorvane, linked in layer
# order. Each room links only the rooms below it (DEPENDS), and its files may
# include only the headers of itself and of the rooms it links, directly or
# through them: a check that runs before the room's library is built reads
# every #include "zorvane/..." of the room's headers and sources and fails
# the build on one that runs against the layering, naming the file, the
# header and the room it belongs to.
#
# The layers, bottom first (a room uses only rooms of lower lines):
#   core                  error.h, result.h, text.h
#   runtime log platform  the asynchronous kit, logging, the operating system
#   http schema archive   the HTTP core, the OpenAPI schema builder, extraction
#   utils                 durations, timestamps, document readers, downloader
#   manifest              the manifest model
#   reconciler/state      markers, the instance store, status records
#   reconciler/static_server
#   reconciler/output     a service's output: its pipes, their copiers, the rotating logs
#   reconciler/controller
#   reconciler/discovery reconciler/health
#   reconciler/loop       the Reconciler
#   orchestrator
#   api                   the control API
# `zorvane` is all of them, for the executables, tools and tests.
set(ZORVANE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src/zorvane)
set(ZORVANE_ROOMS_DIR ${CMAKE_CURRENT_BINARY_DIR}/rooms)

# The rooms `room` may include: itself and every room it links, transitively.
function(zorvane_room_reach room out)
  set(reach ${room})
  set(todo ${room})
  while(todo)
    list(POP_FRONT todo current)
    get_property(deps GLOBAL PROPERTY ZORVANE_ROOM_DEPENDS_${current})
    foreach(dep ${deps})
      if(NOT dep IN_LIST reach)
        list(APPEND reach ${dep})
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# zorvane_room(<name> [FOLDER <folder below src/zorvane>] [FILES <top-level files>...]
#              [DEPENDS <rooms>...]) defines the library zorvane_<name>: the
# folder's .cc files (tests, fakes and the other platform's files left out)
# and the given top-level files, with the include check of its files.
function(zorvane_room name)
  cmake_parse_arguments(PARSE_ARGV 1 ROOM "" "FOLDER" "FILES;DEPENDS")
  set(files)
  if(ROOM_FOLDER)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ZORVANE_SRC}/${ROOM_FOLDER}/*.cc ${ZORVANE_SRC}/${ROOM_FOLDER}/*.h)
    list(FILTER files EXCLUDE REGEX "(_test|/fake_[a-z_]+)\\.(cc|h)$")
  endif()
  foreach(file ${ROOM_FILES})
    list(APPEND files ${ZORVANE_SRC}/${file})
  endforeach()
  if(APPLE)
    list(FILTER files EXCLUDE REGEX "_linux\\.cc$")
  else()
    list(FILTER files EXCLUDE REGEX "_darwin\\.cc$")
  endif()
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cc$")

  add_library(zorvane_${name} STATIC ${sources})
  target_include_directories(zorvane_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(zorvane_${name} PUBLIC zorvane_deps)
  foreach(dep ${ROOM_DEPENDS})
    target_link_libraries(zorvane_${name} PUBLIC zorvane_${dep})
  endforeach()
  zorvane_warnings(zorvane_${name})

  set_property(GLOBAL PROPERTY ZORVANE_ROOM_DEPENDS_${name} ${ROOM_DEPENDS})
  zorvane_room_reach(${name} reach)
  set(list_file ${ZORVANE_ROOMS_DIR}/${name}.files)
  set(stamp ${ZORVANE_ROOMS_DIR}/${name}.checked)
  string(REPLACE ";" "\n" file_lines "${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${file_lines}\n")
  string(REPLACE ";" "," reach_arg "${reach}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOM=${name} -DREACH=${reach_arg} -DFILES=${list_file}
            -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CheckRoomIncludes.cmake
    DEPENDS ${files} ${list_file} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CheckRoomIncludes.cmake
    COMMENT "Checking the includes of room ${name}"
    VERBATIM)
  add_custom_target(zorvane_${name}_includes DEPENDS ${stamp})
  add_dependencies(zorvane_${name} zorvane_${name}_includes)
endfunction()

zorvane_room(core FILES error.h error.cc result.h text.h text.cc)
zorvane_room(runtime FOLDER runtime DEPENDS core)
zorvane_room(log FOLDER log DEPENDS core)
zorvane_room(platform FOLDER platform DEPENDS core)
zorvane_room(http FOLDER http DEPENDS core log runtime)
zorvane_room(schema FOLDER schema)
zorvane_room(archive FOLDER archive DEPENDS core platform runtime)
zorvane_room(utils FOLDER utils DEPENDS core http platform runtime)
zorvane_room(manifest FOLDER manifest DEPENDS core log schema utils)
zorvane_room(reconciler_state FOLDER reconciler/state DEPENDS core log manifest platform runtime schema utils)
zorvane_room(reconciler_static_server FOLDER reconciler/static_server DEPENDS core http log runtime)
zorvane_room(reconciler_output FOLDER reconciler/output
  DEPENDS core log platform reconciler_state runtime utils)
zorvane_room(reconciler_controller FOLDER reconciler/controller
  DEPENDS core archive log manifest platform reconciler_output reconciler_state reconciler_static_server runtime utils)
zorvane_room(reconciler_discovery FOLDER reconciler/discovery
  DEPENDS core log platform reconciler_controller reconciler_output reconciler_state runtime utils)
zorvane_room(reconciler_health FOLDER reconciler/health
  DEPENDS core log manifest platform reconciler_state runtime utils)
zorvane_room(reconciler_loop FOLDER reconciler/loop
  DEPENDS core log manifest reconciler_controller reconciler_discovery reconciler_health reconciler_state runtime utils)
zorvane_room(orchestrator FOLDER orchestrator
  DEPENDS core log manifest platform reconciler_loop reconciler_state runtime schema utils)
zorvane_room(api FOLDER api
  DEPENDS core http log manifest orchestrator reconciler_loop reconciler_state runtime schema utils)

add_library(zorvane INTERFACE)
target_link_libraries(zorvane INTERFACE zorvane_api)

# The test double of the platform layer, for tests and benches only.
add_library(zorvane_platform_fake STATIC ${ZORVANE_SRC}/platform/fake_system.cc)
target_link_libraries(zorvane_platform_fake PUBLIC zorvane_platform)
zorvane_warnings(zorvane_platform_fake)
