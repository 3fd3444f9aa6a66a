# The offline example of `make run` (examples/): the binary service, the
# archives of both services and the manifest that names them, all under
# ${CMAKE_BINARY_DIR}/example. The agent serves example/archives itself on
# 127.0.0.1 (agent/example.h) when run with --example.
set(ZORVANE_EXAMPLE_ARCHIVE_PORT 7390)
set(ZORVANE_EXAMPLE_DIR ${CMAKE_BINARY_DIR}/example)
set(ZORVANE_EXAMPLE_STAGE ${CMAKE_BINARY_DIR}/example-stage)

add_executable(zorvane_example_hello ${CMAKE_CURRENT_LIST_DIR}/hello/hello.cc)
set_target_properties(zorvane_example_hello PROPERTIES OUTPUT_NAME hello RUNTIME_OUTPUT_DIRECTORY ${ZORVANE_EXAMPLE_STAGE}/hello/bin)
zorvane_warnings(zorvane_example_hello)

configure_file(${CMAKE_CURRENT_LIST_DIR}/manifest.json.in ${ZORVANE_EXAMPLE_DIR}/manifest.json @ONLY)

set(ZORVANE_EXAMPLE_SITE_FILES index.html style.css)
add_custom_command(
  OUTPUT ${ZORVANE_EXAMPLE_DIR}/archives/hello.tar.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZORVANE_EXAMPLE_DIR}/archives
  COMMAND ${CMAKE_COMMAND} -E tar czf ${ZORVANE_EXAMPLE_DIR}/archives/hello.tar.gz bin/hello
  WORKING_DIRECTORY ${ZORVANE_EXAMPLE_STAGE}/hello
  DEPENDS zorvane_example_hello
  COMMENT "Example: hello.tar.gz")
add_custom_command(
  OUTPUT ${ZORVANE_EXAMPLE_DIR}/archives/site.tar.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZORVANE_EXAMPLE_DIR}/archives
  COMMAND ${CMAKE_COMMAND} -E tar czf ${ZORVANE_EXAMPLE_DIR}/archives/site.tar.gz ${ZORVANE_EXAMPLE_SITE_FILES}
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/site
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/site/index.html ${CMAKE_CURRENT_LIST_DIR}/site/style.css
  COMMENT "Example: site.tar.gz")
add_custom_target(zorvane_example ALL
  DEPENDS ${ZORVANE_EXAMPLE_DIR}/archives/hello.tar.gz ${ZORVANE_EXAMPLE_DIR}/archives/site.tar.gz)
