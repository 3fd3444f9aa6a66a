find_package(benchmark REQUIRED)

# The benches' scratch directories and socket-holding processes come from the
# tests' helpers; built on their own so that benches need neither GoogleTest
# nor the tests.
add_library(zorvane_bench_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/temp_dir.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/socket_holder.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/bench/support/bench_peers.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/proc_file.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/stalled_clients.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/bench/support/proc_usage.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/bench/support/fleet.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/loopback_http_server.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/agent_process.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/reaper.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/http_client.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/ports.cc)
target_include_directories(zorvane_bench_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/bench ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(zorvane_bench_support PUBLIC zorvane CURL::libcurl)
target_compile_definitions(zorvane_bench_support PRIVATE ZORVANE_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
zorvane_warnings(zorvane_bench_support)

# Every bench/*_bench.cc is a Google Benchmark executable of its own.
file(GLOB ZORVANE_BENCHES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cc)
foreach(src ${ZORVANE_BENCHES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE zorvane zorvane_platform_fake zorvane_bench_support benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ZORVANE_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  zorvane_warnings(${name})
endforeach()

# The agent bench runs the agent executable over many copies of a small
# service program of its own, and has its measuring sessions beside it.
add_executable(zorvane_fleet_service ${CMAKE_CURRENT_SOURCE_DIR}/bench/fleet_service.cc)
zorvane_warnings(zorvane_fleet_service)
target_sources(agent_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench/agent_sessions.cc)
target_compile_definitions(agent_bench PRIVATE ZORVANE_AGENT_DEFAULT="$<TARGET_FILE:zorvane_agent>"
  ZORVANE_FLEET_SERVICE="$<TARGET_FILE:zorvane_fleet_service>")
add_dependencies(agent_bench zorvane_agent zorvane_fleet_service)
