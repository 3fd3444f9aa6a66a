/*
 * Builds the tray menu for a service mode and runs the service actions behind it as coroutines.
 * Install, stop and uninstall first ask the user and end quietly unless the answer is Yes; start
 * goes straight to work. The result of the work is then shown in a dialog. Start, stop and
 * uninstall hand their installer call to run_blocking and await it, while install awaits the
 * installer's own coroutine and is the one action that restarts the application.
 */
#include "desktop/core/tray.h"

#include <fmt/format.h>

#include "desktop/core/commands.h"
#include "desktop/core/dialogs.h"
#include "zorvane/runtime/run_blocking.h"

namespace zorvane::desktop {
namespace {

// The id is the key of the menu event, so changing one here means changing whatever handles that
// event too.
TrayItem item(std::string id, std::string text, bool enabled = true) {
  return TrayItem{TrayItem::Kind::Item, std::move(id), std::move(text), enabled};
}
TrayItem separator() { return TrayItem{TrayItem::Kind::Separator, {}, {}, true}; }

Dialog info(std::string title, std::string text) {
  return Dialog{DialogKind::Info, std::move(title), std::move(text), DialogButtons::Ok};
}
Dialog error(std::string title, std::string text) {
  return Dialog{DialogKind::Error, std::move(title), std::move(text), DialogButtons::Ok};
}
// The kind is left to the caller: installing asks with Info, while stopping and uninstalling,
// which end running services, ask with Warning.
Dialog question(DialogKind kind, std::string title, std::string text) {
  return Dialog{kind, std::move(title), std::move(text), DialogButtons::YesNo};
}

}  // namespace

// External mode gives ten entries, with separators at indexes 1, 5 and 8; any other mode gives
// eight, with separators at 1, 3 and 6, since one install item replaces the three service items.
TrayMenu tray_menu(ServiceMode mode) {
  TrayMenu menu;
  menu.tooltip = fmt::format("Zorvane - {} mode", to_string(mode));
  const bool external = mode == ServiceMode::External;
  // Disabled because it is a label that shows the mode and has no action.
  menu.items.push_back(item("mode_indicator", external ? "Mode: External 🔗" : "Mode: Embedded ⚡", false));
  menu.items.push_back(separator());
  if (external) {
    menu.items.push_back(item("start_service", "Start Service"));
    menu.items.push_back(item("stop_service", "Stop Service"));
    menu.items.push_back(item("uninstall_service", "Uninstall Service"));
  } else {
    menu.items.push_back(item("install_service", "Install as Service"));
  }
  menu.items.push_back(separator());
  menu.items.push_back(item("show_window", "Show Window"));
  menu.items.push_back(item("check_updates", "Check for Updates"));
  menu.items.push_back(separator());
  // Carries no id: the window system handles quitting itself, so no menu event has to be told
  // apart.
  menu.items.push_back(TrayItem{TrayItem::Kind::Quit, {}, "Quit", true});
  return menu;
}

boost::asio::awaitable<void> tray_install_service(ServiceInstaller& installer, UiHost& ui) {
  const Dialog ask_install = question(DialogKind::Info, "Install Service",
                                      "Install Zorvane as a system service?\n\nThis will allow Zorvane to run "
                                      "automatically at login and continue running even when this app is closed.");
  // Comparing with Yes makes a dismissed dialog count as a refusal, just like No.
  if (co_await ask(ui, ask_install) != DialogAnswer::Yes) co_return;
  Result<void> done = co_await installer.setup_daemon_service_internal(ui);
  if (!done) {
    const Dialog failed =
        error("Installation Failed", fmt::format("Failed to install service: {}\n\nPlease check the logs for more details.",
                                                 error_text(done.error())));
    // Returning after this dialog skips the restart, so the application goes on in the mode it is
    // in.
    co_await ask(ui, failed);
    co_return;
  }
  const Dialog complete = info("Installation Complete",
                               "Zorvane service installed and started successfully!\n\nThe application will now "
                               "restart to switch to external service mode.");
  co_await ask(ui, complete);
  // Comes after the awaited dialog because restart ends the process; called earlier, it would take
  // the message away before the user has read it.
  ui.restart();
}

boost::asio::awaitable<void> tray_start_service(ServiceInstaller& installer, UiHost& ui) {
  // The job holds a reference to the installer, which must therefore outlive this coroutine.
  // Awaiting the result keeps the frame, and the job in it, alive until the work is done.
  auto job = [&installer] { return installer.start_daemon_service(); };
  Result<void> done = co_await runtime::run_blocking(job);
  const Dialog outcome = done ? info("Success", "Zorvane service started successfully!")
                              : error("Start Failed", fmt::format("Failed to start service: {}", error_text(done.error())));
  co_await ask(ui, outcome);
}

boost::asio::awaitable<void> tray_stop_service(ServiceInstaller& installer, UiHost& ui) {
  const Dialog ask_stop =
      question(DialogKind::Warning, "Stop Service", "Stop Zorvane service?\n\nAll managed services will be stopped.");
  if (co_await ask(ui, ask_stop) != DialogAnswer::Yes) co_return;
  auto job = [&installer] { return installer.stop_daemon_service(); };
  Result<void> done = co_await runtime::run_blocking(job);
  const Dialog outcome = done ? info("Success", "Zorvane service stopped successfully!")
                              : error("Stop Failed", fmt::format("Failed to stop service: {}", error_text(done.error())));
  co_await ask(ui, outcome);
}

boost::asio::awaitable<void> tray_uninstall_service(ServiceInstaller& installer, UiHost& ui) {
  const Dialog ask_uninstall =
      question(DialogKind::Warning, "Uninstall Service",
               "Uninstall Zorvane service?\n\nThis will stop and remove the service from your system.");
  if (co_await ask(ui, ask_uninstall) != DialogAnswer::Yes) co_return;
  // Goes through cleanup_daemon_service instead of a single installer call, since removal also
  // stops the service first.
  auto job = [&installer] { return cleanup_daemon_service(installer); };
  Result<void> done = co_await runtime::run_blocking(job);
  const Dialog outcome =
      done ? info("Success", "Zorvane service uninstalled successfully!")
           : error("Uninstall Failed", fmt::format("Failed to uninstall service: {}", error_text(done.error())));
  co_await ask(ui, outcome);
}

}  // namespace zorvane::desktop
