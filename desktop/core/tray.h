// The tray: its menu for each service mode, and what its items do.
//
// Menu, in order: the disabled mode item ("Mode: Embedded ⚡" / "Mode:
// External 🔗"), a separator, then "Start Service", "Stop Service",
// "Uninstall Service" in external mode or "Install as Service" in embedded
// mode, a separator, "Show Window", "Check for Updates", a separator, and
// the quit item. Tooltip "Zorvane - {mode} mode". The shell puts the embedded
// menu up during set-up and the detected mode's menu once detection is done.
//
// The agent actions talk to the user only through dialogs; every failure is
// shown and changes nothing else.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "desktop/core/service_installer.h"
#include "desktop/core/service_mode.h"
#include "desktop/core/ui_host.h"

namespace zorvane::desktop {

TrayMenu tray_menu(ServiceMode mode);

// Asks, runs the setup sequence, and on success tells the user and restarts
// the application (no graceful shutdown).
boost::asio::awaitable<void> tray_install_service(ServiceInstaller& installer, UiHost& ui);
// No question; reports success or "Start Failed".
boost::asio::awaitable<void> tray_start_service(ServiceInstaller& installer, UiHost& ui);
boost::asio::awaitable<void> tray_stop_service(ServiceInstaller& installer, UiHost& ui);
// Asks; stop (its failure ignored), then uninstall.
boost::asio::awaitable<void> tray_uninstall_service(ServiceInstaller& installer, UiHost& ui);

}  // namespace zorvane::desktop
