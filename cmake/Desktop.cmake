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

# ---------------------------------------------------------------------------
# The desktop application (desktop/app/, executable zorvane-desktop): a thin
# adapter of the core above over GTK 3, WebKitGTK 4.1 and the ayatana
# indicator. It is built when their development packages and the embedded web
# interface are there; with ZORVANE_REQUIRE_DESKTOP_APP (set by `make build`
# and so by `make test`) their absence stops the configuration instead.
option(ZORVANE_REQUIRE_DESKTOP_APP "Fail when the desktop application cannot be built" OFF)
pkg_check_modules(DESKTOP_UI IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
set(ZORVANE_DESKTOP_APP OFF)
if(DESKTOP_UI_FOUND AND TARGET zorvane_web_assets)
  set(ZORVANE_DESKTOP_APP ON)
  file(GLOB ZORVANE_DESKTOP_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop/app/*.cc)
  list(FILTER ZORVANE_DESKTOP_APP_SOURCES EXCLUDE REGEX "(_test|/main)\\.cc$")
  add_library(zorvane_desktop_app STATIC ${ZORVANE_DESKTOP_APP_SOURCES})
  target_link_libraries(zorvane_desktop_app PUBLIC zorvane_desktop_core zorvane_web_assets PkgConfig::DESKTOP_UI)
  zorvane_warnings(zorvane_desktop_app)

  add_executable(zorvane_desktop desktop/app/main.cc)
  set_target_properties(zorvane_desktop PROPERTIES OUTPUT_NAME zorvane-desktop)
  target_link_libraries(zorvane_desktop PRIVATE zorvane_desktop_app)
  # The agent sits beside the shell, where the installer looks for it.
  add_dependencies(zorvane_desktop zorvane_agent)
  zorvane_warnings(zorvane_desktop)
elseif(ZORVANE_REQUIRE_DESKTOP_APP)
  message(FATAL_ERROR "zorvane: the desktop application needs libgtk-3-dev, libwebkit2gtk-4.1-dev, "
                      "libayatana-appindicator3-dev and the web interface; run scripts/install-deps")
else()
  message(STATUS "zorvane: desktop application not built (GTK 3, WebKitGTK 4.1 or the ayatana indicator missing)")
endif()
