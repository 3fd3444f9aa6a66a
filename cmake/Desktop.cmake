# The desktop shell's headless core (desktop/core/): every decision of the
# shell behind small interfaces (UI host, service manager, HTTP probe, update
# fetcher, orchestrator factory, clock), built as a library that the window
# adapter links and that the tests drive with fakes.
# The updater's build settings: the HTTPS host the release document is
# fetched from and the minisign public key (Base64 of the key file). Without a
# key the shell has no updater.
set(ZORVANE_UPDATE_HOST "" CACHE STRING "HTTPS origin of the desktop update endpoint")
set(ZORVANE_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file that signs desktop updates")

file(GLOB_RECURSE ZORVANE_DESKTOP_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop/core/*.cc)
list(FILTER ZORVANE_DESKTOP_CORE_SOURCES EXCLUDE REGEX "_test\\.cc$")
if(APPLE)
  list(FILTER ZORVANE_DESKTOP_CORE_SOURCES EXCLUDE REGEX "_linux\\.cc$")
else()
  list(FILTER ZORVANE_DESKTOP_CORE_SOURCES EXCLUDE REGEX "_darwin\\.cc$")
endif()

add_library(zorvane_desktop_core STATIC ${ZORVANE_DESKTOP_CORE_SOURCES})
target_include_directories(zorvane_desktop_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zorvane_desktop_core PUBLIC zorvane)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/desktop/core/updater/build_settings.cc APPEND PROPERTY
  COMPILE_DEFINITIONS ZORVANE_UPDATE_HOST="${ZORVANE_UPDATE_HOST}" ZORVANE_UPDATE_PUBKEY="${ZORVANE_UPDATE_PUBKEY}")
zorvane_warnings(zorvane_desktop_core)
