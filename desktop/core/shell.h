// The desktop shell's core: set-up, the service start (mode detection, then
// the embedded start or the external path), the signal task, the close
// confirmation, the graceful shutdown, the tray's actions and the commands.
// The window adapter calls these from the window system's callbacks; every
// effect on the outside goes through UiHost, Console, the installer and the
// orchestrator factory.
//
// Shared by: the window adapter (one Shell for the application's life).
// Tasks: spawned on the given executor; each has its own strand. Handles of
// spawned tasks are kept so that tests (and an orderly exit) can join them.
//
// Lines on standard output (out) and standard error (err), in order:
//   service start    out "🚀 Detecting Zorvane service mode...\n", the
//                    detection lines (service_mode.h), "📍 Service mode: {}\n"
//   embedded start   out "Starting embedded Zorvane orchestrator...\n",
//                    "✅ Embedded Zorvane orchestrator started successfully\n",
//                    "✅ API server started on port {}\n" (once bound);
//                    err "❌ Failed to create embedded Zorvane: {}\n",
//                    "❌ Failed to start embedded Zorvane: {}\n",
//                    "❌ Failed to start API server: {}\n" (bind failed),
//                    "API server error: {}\n" (serving failed after the bind)
//   external path    out "Using external Zorvane service\n", "✅ External Zorvane is healthy\n";
//                    err "External Zorvane service not healthy: {}\n"
//   signals          out "Received Ctrl+C signal\n" / "Received terminate signal\n"
//   shutdown         out "Graceful shutdown initiated: {}\n",
//                    "Stopping embedded Zorvane orchestrator...\n",
//                    "API server shutdown signal sent\n";
//                    err "Error stopping orchestrator: {}\n"
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/core/clock.h"
#include "desktop/core/commands.h"
#include "desktop/core/embedded_orchestrator.h"
#include "desktop/core/service_installer.h"
#include "desktop/core/service_mode.h"
#include "desktop/core/shell_slots.h"
#include "desktop/core/ui_host.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::desktop {

class UpdateCheck;

struct ShellConfig {
  std::string api_address = "127.0.0.1";
  std::uint16_t api_port = 7333;
  std::chrono::milliseconds detection_delay{200};
  std::chrono::milliseconds error_dialog_delay{3000};
};

struct ShellDeps {
  UiHost& ui;
  Console& console;
  Clock& clock;
  ServiceInstaller& installer;
  OrchestratorFactory& orchestrators;
  UpdateCheck* updates = nullptr;  // none: no update checks
};

enum class TrayIconEvent { LeftClickReleased, LeftClickPressed, RightClick, DoubleClick, Other };

class Shell {
 public:
  Shell(boost::asio::any_io_executor executor, ShellDeps deps, ShellConfig config = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The set-up hook: spawns the service start task and the signal task,
  // puts the tray up for the initial mode and spawns the start-up update
  // check. Fails (as "Failed to setup app: " should report it) when the tray
  // cannot be built.
  Result<void> setup();

  // The pieces setup() spawns, also callable on their own.
  boost::asio::awaitable<void> service_start_task();
  boost::asio::awaitable<void> signal_task();
  boost::asio::awaitable<void> embedded_start();
  boost::asio::awaitable<void> external_path();
  // Ends the process with code 0 through UiHost::exit.
  boost::asio::awaitable<void> graceful_shutdown(std::string reason, std::shared_ptr<EmbeddedOrchestrator> orchestrator,
                                                 std::shared_ptr<ApiShutdownSlot> api_shutdown);

  // A close request of the window: it stays open; a confirmation task asks
  // "Confirm Exit" and on Yes shuts down gracefully.
  runtime::TaskHandle<void> on_close_requested();
  // A second launch: shows, focuses and restores the main window.
  void on_second_instance();
  // A tray menu item by its identifier; unknown ones do nothing.
  void on_tray_menu(const std::string& id);
  // A left click released on the icon shows and focuses the window.
  void on_tray_icon(TrayIconEvent event);
  // One of the five commands.
  boost::asio::awaitable<CommandReply> invoke(std::string command);

  ShellSlots& slots() { return slots_; }
  // Waits until every task spawned so far (and those they spawn) has ended.
  boost::asio::awaitable<void> join_spawned();

 private:
  void spawn(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> close_confirmation();
  boost::asio::awaitable<void> serve_api(std::unique_ptr<BoundApiServer> server, runtime::CancelToken shutdown);
  boost::asio::awaitable<void> fail_start(std::string stderr_line, std::string event, std::string title,
                                          std::string text, std::string reason);

  boost::asio::any_io_executor executor_;
  ShellDeps deps_;
  ShellConfig config_;
  ShellSlots slots_;
  std::mutex tasks_mu_;
  std::vector<runtime::TaskHandle<void>> tasks_;
};

}  // namespace zorvane::desktop
