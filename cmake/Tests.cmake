find_package(GTest REQUIRED)
include(GoogleTest)

# Shared test helpers (temporary directories, loopback fixtures, coroutine runners).
file(GLOB ZORVANE_TEST_SUPPORT CONFIGURE_DEPENDS tests/support/*.cc)
add_library(zorvane_test_support STATIC ${ZORVANE_TEST_SUPPORT})
target_include_directories(zorvane_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(zorvane_test_support PUBLIC zorvane zorvane_platform_fake GTest::gtest GTest::gmock CURL::libcurl)
target_compile_definitions(zorvane_test_support PUBLIC
  ZORVANE_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
  ZORVANE_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
zorvane_warnings(zorvane_test_support)

# Every test of an executable becomes a ctest of its own, discovered after
# the build, with the TIMEOUT of its group: three times what the group's
# slowest test takes in the sanitizer build on an idle machine, and above
# every guard inside its tests (their hang guards, the limits of the code
# under test), so that a hung test is named by its own guard first.
# zorvane_test_group gives the tests a --gtest_filter selects (positive
# patterns only) a TIMEOUT, and a RESOURCE_LOCK where they hold fixed ports;
# zorvane_test_rest, called last for the executable, registers the others.
function(zorvane_test_group exe label timeout filter)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "RESOURCE_LOCK" "")
  set(properties TIMEOUT ${timeout} LABELS ${label})
  if(arg_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${arg_RESOURCE_LOCK})
  endif()
  get_property(grouped GLOBAL PROPERTY zorvane_grouped_${exe})
  list(LENGTH grouped n)
  gtest_discover_tests(${exe}
    TEST_FILTER ${filter}
    TEST_LIST ${exe}_group${n}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  set_property(GLOBAL APPEND PROPERTY zorvane_grouped_${exe} ${filter})
endfunction()

function(zorvane_test_rest exe label timeout)
  get_property(grouped GLOBAL PROPERTY zorvane_grouped_${exe})
  set(filter)
  if(grouped)
    list(JOIN grouped ":" joined)
    set(filter TEST_FILTER "-${joined}")
  endif()
  gtest_discover_tests(${exe}
    ${filter}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout} LABELS ${label})
endfunction()

# The suite as a user runs the agent. When ctest runs as root (CI does), each
# entry unprivileged_<group> runs the tests its filter selects again, in one
# process, as a system user of its own with a fresh HOME and TMPDIR and no
# capabilities (tests/support/as_user.sh); as a normal user the entries skip,
# the ordinary run being the unprivileged one already. Their filters cover the
# tests that start the real agent or real services (every test of the agent's
# executable among them), and every suite named *AsUser in the executables
# below: a test of what only a normal user meets
# (ZORVANE_SKIP_UNLESS_UNPRIVILEGED, tests/support/unprivileged.h) joins by
# that suffix, any other suite by being named in a group here. A group's
# TIMEOUT holds three times what its tests take together in the sanitizer
# build on an idle machine; groups are split so that none is long.
set(ZORVANE_AS_USER_SUITES "*AsUser.*:*AsUser/*")
function(zorvane_unprivileged_tests group exe timeout filter)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "RESOURCE_LOCK" "")
  add_test(NAME unprivileged_${group}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/as_user.sh $<TARGET_FILE:${exe}> --gtest_filter=${filter}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(unprivileged_${group} PROPERTIES
    TIMEOUT ${timeout} LABELS unprivileged SKIP_RETURN_CODE 77)
  if(arg_RESOURCE_LOCK)
    set_tests_properties(unprivileged_${group} PROPERTIES RESOURCE_LOCK ${arg_RESOURCE_LOCK})
  endif()
endfunction()

# One test executable per area of the library: src/zorvane/<area>/**/*_test.cc
# builds zorvane_<area>_tests. Tests sit beside the code they test.
file(GLOB ZORVANE_AREAS LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/zorvane/*)
foreach(area_dir ${ZORVANE_AREAS})
  if(NOT IS_DIRECTORY ${area_dir})
    continue()
  endif()
  get_filename_component(area ${area_dir} NAME)
  file(GLOB_RECURSE area_tests CONFIGURE_DEPENDS ${area_dir}/*_test.cc)
  if(NOT area_tests)
    continue()
  endif()
  set(exe zorvane_${area}_tests)
  add_executable(${exe} ${area_tests})
  target_link_libraries(${exe} PRIVATE zorvane_test_support GTest::gtest_main)
  zorvane_warnings(${exe})
  if(area STREQUAL "reconciler")
    # A marker of the size limit (64 MiB) written, read back and refused one
    # byte larger: 22 s under the sanitizers at load 23, 108 s beside stress-ng.
    # Saves killed at every moment: 116 s under the sanitizers on an idle machine.
    zorvane_test_group(${exe} ${area} 600 "InstanceStoreTest.SaveAndLoadAgreeOnTheLargestMarker:InstanceStoreTest.SaveKilledAtAnyMomentLeavesTheOldOrTheNewMarker")
  elseif(area STREQUAL "manifest")
    # Documents up to the size and depth limits, each parsed and refused:
    # 116 s under the sanitizers on an idle machine.
    zorvane_test_group(${exe} ${area} 600 "ManifestBadInput.HugeAndDeepDocumentsFailOrLoadWithoutCrashing")
  endif()
  zorvane_test_rest(${exe} ${area} 300)
endforeach()

zorvane_unprivileged_tests(controller zorvane_reconciler_tests 300
  "ControllerTest.*:ControllerStopTest.*:LaunchProcess.*:PrepareExecutable.*:StopProcess.*:CheckPortOwnership.*:WaitForPortRelease.*:UnknownHolderOnTheHost.*:OutputPipe.*:CopyOutput.*:RotatingLog.*:SourceCacheTest.*")
zorvane_unprivileged_tests(reconciler zorvane_reconciler_tests 300
  "ReconcilerProcessTest.*:DiscoveryWithController.*:HealthCheckTest.*:${ZORVANE_AS_USER_SUITES}")
zorvane_unprivileged_tests(orchestrator zorvane_orchestrator_tests 300
  "OrchestratorProcessTest.*:DataDirLock*.*:${ZORVANE_AS_USER_SUITES}")
zorvane_unprivileged_tests(orchestrator_concurrency zorvane_orchestrator_tests 300 "OrchestratorConcurrencyTest.*")
zorvane_unprivileged_tests(platform zorvane_platform_tests 300
  "Launcher.*:FindProgram.*:GatedChild.*:SpawnChild.*:KillGuard.*:LinuxSystemTest.*:UserDirs.*:${ZORVANE_AS_USER_SUITES}")

# The agent executable's own tests.
file(GLOB AGENT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/agent/*_test.cc)
if(AGENT_TESTS)
  # What the agent's tests with no descriptor left know of the sanitizer build.
  add_executable(zorvane_descriptor_blind_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/probes/descriptor_blind.cc)
  zorvane_warnings(zorvane_descriptor_blind_probe)
  add_executable(zorvane_agent_tests ${AGENT_TESTS})
  target_link_libraries(zorvane_agent_tests PRIVATE zorvane_test_support GTest::gtest_main)
  target_compile_definitions(zorvane_agent_tests PRIVATE ZORVANE_AGENT_PATH="$<TARGET_FILE:zorvane_agent>"
    ZORVANE_DESCRIPTOR_BLIND_PROBE="$<TARGET_FILE:zorvane_descriptor_blind_probe>")
  add_dependencies(zorvane_agent_tests zorvane_agent zorvane_example zorvane_descriptor_blind_probe)
  zorvane_warnings(zorvane_agent_tests)
  # Agents killed and started again, a service watched for 30 s after its
  # adoption, clients driving an agent for 15 s.
  zorvane_test_group(zorvane_agent_tests agent 300 "AgentAdoption.*:AgentReliability.*")
  # The example's services and archive server hold fixed ports (7390-7392).
  zorvane_test_group(zorvane_agent_tests agent 120 "Agent.TheExample*" RESOURCE_LOCK example_ports)
  # Agents given 60 services and more, started and stopped again.
  zorvane_test_group(zorvane_agent_tests agent 600 "*/AgentOpenFiles.*:AgentPipeQuotaAsUser.*")
  zorvane_test_rest(zorvane_agent_tests agent 120)

  zorvane_unprivileged_tests(agent_adoption zorvane_agent_tests 900 "AgentAdoption.*")
  zorvane_unprivileged_tests(agent_kills zorvane_agent_tests 900 "AgentReliability.*Kill*")
  zorvane_unprivileged_tests(agent_clients zorvane_agent_tests 900 "AgentReliability.*-AgentReliability.*Kill*")
  zorvane_unprivileged_tests(agent_api zorvane_agent_tests 900 "AgentApi.*")
  zorvane_unprivileged_tests(agent_manifests zorvane_agent_tests 900
    "*/AgentApiReset.*:ManifestInput.*:AgentReadsDuringPass.*")
  zorvane_unprivileged_tests(agent zorvane_agent_tests 900 "Agent.*:*/AgentSignal.*" RESOURCE_LOCK example_ports)
  zorvane_unprivileged_tests(agent_limits zorvane_agent_tests 900 "*/AgentOpenFiles.*:AgentPipeQuotaAsUser.*")
  # Every other test of the agent's executable: its command line, and any
  # suite added later, which starts the real agent too.
  zorvane_unprivileged_tests(agent_others zorvane_agent_tests 900
    "*-AgentAdoption.*:AgentReliability.*:AgentApi.*:*/AgentApiReset.*:ManifestInput.*:AgentReadsDuringPass.*:Agent.*:*/AgentSignal.*:*/AgentOpenFiles.*:AgentPipeQuotaAsUser.*")
endif()

# The desktop shell's core: its tests beside it, its fakes in
# tests/support/desktop. The stand-in tools and agent the installer tests put
# on PATH live in tests/fixtures/desktop.
file(GLOB ZORVANE_DESKTOP_TEST_SUPPORT CONFIGURE_DEPENDS tests/support/desktop/*.cc)
add_library(zorvane_desktop_test_support STATIC ${ZORVANE_DESKTOP_TEST_SUPPORT})
target_link_libraries(zorvane_desktop_test_support PUBLIC zorvane_desktop_core zorvane_test_support)
zorvane_warnings(zorvane_desktop_test_support)

file(GLOB_RECURSE DESKTOP_CORE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop/core/*_test.cc)
add_executable(zorvane_desktop_core_tests ${DESKTOP_CORE_TESTS})
target_link_libraries(zorvane_desktop_core_tests PRIVATE zorvane_desktop_test_support GTest::gtest_main)
target_compile_definitions(zorvane_desktop_core_tests PRIVATE ZORVANE_AGENT_PATH="$<TARGET_FILE:zorvane_agent>")
add_dependencies(zorvane_desktop_core_tests zorvane_agent)
zorvane_warnings(zorvane_desktop_core_tests)
# Real agents started by the stand-in service managers, and waits for them
# whose own limits go up to a minute each (their tests' hang guards).
zorvane_test_group(zorvane_desktop_core_tests desktop 300 "InstallerEndToEnd.*")
zorvane_test_rest(zorvane_desktop_core_tests desktop 120)
zorvane_unprivileged_tests(desktop_core zorvane_desktop_core_tests 300 "InstallerEndToEnd.*:${ZORVANE_AS_USER_SUITES}")

# The web interface: the embedded table against web/dist, the unit tests
# (vitest) and the browser tests (chromium against a loopback stand-in of the
# control API). The two npm suites run alone: the browser tests measure
# timings, and both are left out of the sanitizer build, which changes nothing
# for them.
if(ZORVANE_WEB)
  file(GLOB_RECURSE SHELL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop/*_test.cc)
  list(FILTER SHELL_TESTS EXCLUDE REGEX "/desktop/(core|app)/")
  add_executable(zorvane_shell_tests ${SHELL_TESTS})
  target_link_libraries(zorvane_shell_tests PRIVATE zorvane_web_assets zorvane_test_support GTest::gtest_main)
  target_compile_definitions(zorvane_shell_tests PRIVATE ZORVANE_WEB_DIST="${ZORVANE_WEB_DIR}/dist")
  zorvane_warnings(zorvane_shell_tests)
  gtest_discover_tests(zorvane_shell_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS shell)

  if(NOT ZORVANE_SANITIZE)
    add_test(NAME web_unit_tests COMMAND ${ZORVANE_NPM} run --silent test WORKING_DIRECTORY ${ZORVANE_WEB_DIR})
    add_test(NAME web_browser_tests COMMAND ${ZORVANE_NPM} run --silent test:browser WORKING_DIRECTORY ${ZORVANE_WEB_DIR})
    set_tests_properties(web_unit_tests web_browser_tests PROPERTIES RUN_SERIAL TRUE TIMEOUT 300 LABELS web)
    # 36 browser tests, most of whose time is the interface's own retry
    # delays and countdowns: 80 s here at load 20, 114 s beside stress-ng.
    set_tests_properties(web_browser_tests PROPERTIES TIMEOUT 600)
    # The browser tests keep their screenshots here, outside the source tree.
    # They also learn which encryption key file the interface was built with.
    set_tests_properties(web_browser_tests PROPERTIES ENVIRONMENT
      "ZORVANE_TEST_ARTEFACTS=${CMAKE_BINARY_DIR}/test-artefacts;ZORVANE_SYNC_ENCRYPTION_KEY_FILE=${ZORVANE_SYNC_ENCRYPTION_KEY_FILE}")

    # One run of the built interface against the real agent with the offline
    # example, on the API's fixed port 7333 in a loopback of its own (the
    # host's, one test at a time, where no private namespace is allowed).
    add_test(NAME web_agent_e2e
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/in_private_net.sh
              ${ZORVANE_NODE} --test browser-tests/agent.e2e.mjs
      WORKING_DIRECTORY ${ZORVANE_WEB_DIR})
    set_tests_properties(web_agent_e2e PROPERTIES RUN_SERIAL TRUE TIMEOUT 180 LABELS web ENVIRONMENT
      "ZORVANE_AGENT=$<TARGET_FILE:zorvane_agent>;ZORVANE_EXAMPLE_DIR=${ZORVANE_EXAMPLE_DIR};ZORVANE_TEST_ARTEFACTS=${CMAKE_BINARY_DIR}/test-artefacts")
  endif()
else()
  # Says in every test run that the web interface was left out, and why.
  add_test(NAME web_interface_not_built
    COMMAND sh -c "echo 'web interface not built: configured with -DZORVANE_WEB=OFF (no node >= 20 here)'; exit 77")
  set_tests_properties(web_interface_not_built PROPERTIES SKIP_RETURN_CODE 77 LABELS web)
endif()

# The OpenAPI document and its reference page, checked by node tools locked in
# tools/openapi (an OpenAPI 3.1 validator, a JSON Schema compiler and the
# reference viewer's package, whose script file gives the page's pinned
# digest); scripts/install-deps installs them with npm ci.
add_executable(zorvane_openapi_dump tools/openapi/dump.cc)
target_link_libraries(zorvane_openapi_dump PRIVATE zorvane)
zorvane_warnings(zorvane_openapi_dump)
find_program(ZORVANE_NODE node)
if(ZORVANE_NODE)
  add_test(NAME openapi_document_checks
    COMMAND ${CMAKE_COMMAND} -E env ZORVANE_OPENAPI_DUMP=$<TARGET_FILE:zorvane_openapi_dump>
            ${ZORVANE_NODE} --test check.test.mjs
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tools/openapi)
  set_tests_properties(openapi_document_checks PROPERTIES TIMEOUT 120 LABELS api)
  # Every answer of the real agent, driven through every documented
  # operation, against the document it serves.
  add_test(NAME openapi_answer_checks
    COMMAND ${CMAKE_COMMAND} -E env ZORVANE_AGENT=$<TARGET_FILE:zorvane_agent>
            ${ZORVANE_NODE} --test answers.test.mjs
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tools/openapi)
  set_tests_properties(openapi_answer_checks PROPERTIES TIMEOUT 300 LABELS api)
else()
  add_test(NAME openapi_document_checks_not_run
    COMMAND sh -c "echo 'OpenAPI document checks not run: no node on PATH (scripts/install-deps)'; exit 77")
  set_tests_properties(openapi_document_checks_not_run PROPERTIES SKIP_RETURN_CODE 77 LABELS api)
endif()

# The desktop application: unit tests of its rules beside it, and its
# end-to-end scripts (desktop/app/e2e/*_test.sh), each run under Xvfb with a
# window manager, a temporary HOME and a private network namespace; the
# screenshots stay in build/<preset>/test-artefacts.
if(ZORVANE_DESKTOP_APP)
  file(GLOB DESKTOP_APP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop/app/*_test.cc)
  add_executable(zorvane_desktop_app_tests ${DESKTOP_APP_TESTS})
  target_link_libraries(zorvane_desktop_app_tests PRIVATE zorvane_desktop_app zorvane_desktop_test_support GTest::gtest_main)
  target_compile_definitions(zorvane_desktop_app_tests PRIVATE ZORVANE_NODE="${ZORVANE_NODE}")
  zorvane_warnings(zorvane_desktop_app_tests)
  gtest_discover_tests(zorvane_desktop_app_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS desktop)

  # Not in the sanitizer build: the toolkit's own allocations would be
  # reported as leaks, which says nothing about this code.
  set(DESKTOP_E2E_TESTS)
  if(NOT ZORVANE_SANITIZE)
    file(GLOB DESKTOP_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop/app/e2e/*_test.sh)
  endif()
  # Without private network namespaces the scripts share the host's
  # loopback ports, so they run one at a time.
  execute_process(COMMAND unshare --user --map-root-user --net --pid --fork --kill-child --mount-proc true RESULT_VARIABLE no_namespaces
                  OUTPUT_QUIET ERROR_QUIET)
  set(e2e_serial FALSE)
  if(no_namespaces)
    set(e2e_serial TRUE)
  endif()
  foreach(script ${DESKTOP_E2E_TESTS})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME desktop_e2e_${name}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/desktop/run_e2e.sh ${script})
    set_tests_properties(desktop_e2e_${name} PROPERTIES
      TIMEOUT 180 LABELS desktop_e2e RUN_SERIAL ${e2e_serial}
      ENVIRONMENT "ZORVANE_DESKTOP=$<TARGET_FILE:zorvane_desktop>;ZORVANE_AGENT=$<TARGET_FILE:zorvane_agent>;ZORVANE_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR};ZORVANE_TEST_ARTEFACTS=${CMAKE_BINARY_DIR}/test-artefacts")
  endforeach()
endif()
