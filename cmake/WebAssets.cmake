# The web interface (web/): built with npm into web/dist, then turned by
# zorvane_web_embed into a C++ table {path, MIME type, Brotli body, size}
# that the shell serves (desktop/web_assets/). Without node the C++ tree
# builds only with -DZORVANE_WEB=OFF, and a skipped test then says so.
option(ZORVANE_WEB "Build the web interface and embed it into the shell" ON)

set(ZORVANE_WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)

if(NOT ZORVANE_WEB)
  message(STATUS "zorvane: web interface not built (ZORVANE_WEB=OFF)")
  return()
endif()

find_program(ZORVANE_NODE node)
find_program(ZORVANE_NPM npm)
if(NOT ZORVANE_NODE OR NOT ZORVANE_NPM)
  message(FATAL_ERROR "zorvane: node >= 20 and npm are needed to build the web interface; "
                      "run scripts/install-deps, or configure with -DZORVANE_WEB=OFF to build without it")
endif()

file(GLOB_RECURSE ZORVANE_WEB_INPUTS CONFIGURE_DEPENDS ${ZORVANE_WEB_DIR}/src/* ${ZORVANE_WEB_DIR}/public/*)
list(APPEND ZORVANE_WEB_INPUTS
  ${ZORVANE_WEB_DIR}/index.html ${ZORVANE_WEB_DIR}/package.json ${ZORVANE_WEB_DIR}/package-lock.json
  ${ZORVANE_WEB_DIR}/vite.config.ts ${ZORVANE_WEB_DIR}/tsconfig.json)

# The encryption key the sync set-up writes for the sync service. It is read
# from a file so that it never appears on a command line or in a build log;
# empty means the interface's built-in default.
set(ZORVANE_SYNC_ENCRYPTION_KEY_FILE "" CACHE FILEPATH
    "File holding the sync encryption key built into the web interface (empty: the built-in default)")
if(ZORVANE_SYNC_ENCRYPTION_KEY_FILE)
  set(ZORVANE_WEB_KEY_ENV ZORVANE_SYNC_ENCRYPTION_KEY_FILE=${ZORVANE_SYNC_ENCRYPTION_KEY_FILE})
  list(APPEND ZORVANE_WEB_INPUTS ${ZORVANE_SYNC_ENCRYPTION_KEY_FILE})
else()
  set(ZORVANE_WEB_KEY_ENV --unset=ZORVANE_SYNC_ENCRYPTION_KEY_FILE)
endif()

set(ZORVANE_WEB_STAMP ${CMAKE_CURRENT_BINARY_DIR}/web_build.stamp)
add_custom_command(
  OUTPUT ${ZORVANE_WEB_STAMP} ${ZORVANE_WEB_DIR}/dist/index.html
  COMMAND ${CMAKE_COMMAND} -E env ${ZORVANE_WEB_KEY_ENV} bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-web
  COMMAND ${CMAKE_COMMAND} -E touch ${ZORVANE_WEB_STAMP}
  DEPENDS ${ZORVANE_WEB_INPUTS} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-web
  WORKING_DIRECTORY ${ZORVANE_WEB_DIR}
  COMMENT "Building the web interface into web/dist"
  VERBATIM)

# The generator runs on the build machine; it uses the HTTP core's Brotli
# encoder and its table of media types.
add_executable(zorvane_web_embed desktop/web_assets/embed_tool.cc)
target_link_libraries(zorvane_web_embed PRIVATE zorvane_http)
zorvane_warnings(zorvane_web_embed)

set(ZORVANE_WEB_TABLE ${CMAKE_CURRENT_BINARY_DIR}/generated/web_asset_table.cc)
add_custom_command(
  OUTPUT ${ZORVANE_WEB_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND zorvane_web_embed ${ZORVANE_WEB_DIR}/dist ${ZORVANE_WEB_TABLE}
  DEPENDS zorvane_web_embed ${ZORVANE_WEB_STAMP}
  COMMENT "Embedding web/dist"
  VERBATIM)

add_library(zorvane_web_assets STATIC desktop/web_assets/web_assets.cc ${ZORVANE_WEB_TABLE})
target_include_directories(zorvane_web_assets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
zorvane_warnings(zorvane_web_assets)
