/*
 * Runs the shell's life from start-up to exit. setup() spawns the start task and the signal task;
 * the start task detects the mode, then either brings up the embedded orchestrator with its API
 * server or waits for the external agent. The orchestrator and the API's shutdown sender are
 * placed in mutex-guarded slots, where the signal and close handlers find them. Both handlers, and
 * a failed embedded start, end in graceful_shutdown(), which asks the interface to exit. Tasks
 * started through spawn() are kept in a list for join_spawned().
 */
#include "desktop/core/shell.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <csignal>

#include "desktop/core/dialogs.h"
#include "desktop/core/events.h"
#include "desktop/core/start_failure.h"
#include "desktop/core/tray.h"
#include "desktop/core/updater/update_check.h"

namespace zorvane::desktop {

Shell::Shell(boost::asio::any_io_executor executor, ShellDeps deps, ShellConfig config)
    : executor_(std::move(executor)), deps_(deps), config_(std::move(config)) {}

Shell::~Shell() = default;

// Keeps the handle so that join_spawned() can wait for the task. The mutex guards only the list;
// the task may already be running when its handle is added.
void Shell::spawn(boost::asio::awaitable<void> task) {
  auto handle = runtime::spawn(executor_, std::move(task));
  std::lock_guard lock(tasks_mu_);
  tasks_.push_back(std::move(handle));
}

// Joined tasks may spawn others, as embedded_start() does with serve_api(), so it repeats until a
// pass finds the list empty. The list is swapped out first so that the mutex is not held while
// waiting, which would block spawn().
boost::asio::awaitable<void> Shell::join_spawned() {
  while (true) {
    std::vector<runtime::TaskHandle<void>> batch;
    {
      std::lock_guard lock(tasks_mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) co_return;
    for (auto& task : batch) (void)co_await task.join();
  }
}

// The mode is not known yet, so the tray starts with the embedded menu, and service_start_task()
// replaces it later. If the tray cannot be set, the error is returned while the two tasks above
// are already spawned, and no update check is started.
Result<void> Shell::setup() {
  spawn(service_start_task());
  spawn(signal_task());
  const TrayMenu initial = tray_menu(ServiceMode::Embedded);
  ZORVANE_TRY(deps_.ui.set_tray(initial));
  if (deps_.updates) spawn(deps_.updates->check_for_updates(false));
  return ok();
}

boost::asio::awaitable<void> Shell::service_start_task() {
  (void)co_await deps_.clock.sleep(config_.detection_delay);
  deps_.console.out("🚀 Detecting Zorvane service mode...\n");
  const ServiceMode mode = co_await detect_service_mode(deps_.installer, deps_.console);
  {
    // The guard's scope ends before the event and the tray call, so the slot is not locked during
    // them. The value is stored first, so whoever reads the slot on hearing the event finds the
    // new mode.
    auto guard = co_await slots_.mode->mu.lock();
    if (!guard) co_return;
    slots_.mode->value = mode;
  }
  deps_.console.out(fmt::format("📍 Service mode: {}\n", to_string(mode)));
  emit_service_event(deps_.ui, events::kMode, to_string(mode));
  // The tray follows the mode once it is known; a failure leaves the old menu.
  const TrayMenu menu = tray_menu(mode);
  (void)deps_.ui.set_tray(menu);
  if (mode == ServiceMode::Embedded) {
    co_await embedded_start();
  } else {
    co_await external_path();
  }
}

// Reports a failed start on the console, as an event and in a dialog, then exits. The strings are
// taken by value so that the coroutine frame owns them across its suspensions. The results of the
// sleep and the dialog are ignored: whatever they return, the shutdown follows.
boost::asio::awaitable<void> Shell::fail_start(std::string stderr_line, std::string event, std::string title,
                                               std::string text, std::string reason) {
  deps_.console.err(stderr_line);
  emit_service_event(deps_.ui, events::kError, event);
  (void)co_await deps_.clock.sleep(config_.error_dialog_delay);
  const Dialog dialog{DialogKind::Error, std::move(title), std::move(text), DialogButtons::Ok};
  (void)co_await ask(deps_.ui, dialog);
  // With null for both arguments, graceful_shutdown() only prints the reason and asks the
  // interface to exit.
  co_await graceful_shutdown(std::move(reason), nullptr, nullptr);
}

// The order is create, store, start, bind, store the shutdown sender, serve. Each failing step
// ends in fail_start() and returns, so the ready event is sent only when all of them succeeded.
boost::asio::awaitable<void> Shell::embedded_start() {
  deps_.console.out("Starting embedded Zorvane orchestrator...\n");
  emit_service_event(deps_.ui, events::kStarting, "Starting embedded Zorvane...");

  Result<std::shared_ptr<EmbeddedOrchestrator>> created = co_await deps_.orchestrators.create();
  if (!created) {
    const std::string e = error_text(created.error());
    co_await fail_start(fmt::format("❌ Failed to create embedded Zorvane: {}\n", e),
                        fmt::format("Failed to create embedded Zorvane: {}", e), "Orchestrator Initialization Failed",
                        initialization_failure_text(e), "orchestrator initialization failed");
    co_return;
  }
  std::shared_ptr<EmbeddedOrchestrator> orchestrator = std::move(created).value();
  {
    // Stored before start() is awaited, so a signal or a confirmed close during start-up already
    // finds the orchestrator and can stop it.
    auto guard = co_await slots_.orchestrator->mu.lock();
    if (!guard) co_return;
    slots_.orchestrator->value = orchestrator;
  }

  Result<void> started = co_await orchestrator->start();
  if (!started) {
    const std::string e = error_text(started.error());
    co_await fail_start(fmt::format("❌ Failed to start embedded Zorvane: {}\n", e),
                        fmt::format("Failed to start embedded Zorvane: {}", e), "Orchestrator Startup Failed",
                        fmt::format("Failed to start Zorvane orchestrator.\n\nError: {}\n\nThe application will now "
                                    "exit. Please restart to try again.",
                                    e),
                        "orchestrator startup failed");
    co_return;
  }
  deps_.console.out("✅ Embedded Zorvane orchestrator started successfully\n");

  // "Ready" only once the listener is bound: a port held by someone else
  // (an agent that did not answer in time, say) must not leave the interface
  // waiting, nor two orchestrators running over one data directory.
  Result<std::unique_ptr<BoundApiServer>> bound =
      co_await deps_.orchestrators.bind_api(orchestrator, config_.api_address, config_.api_port);
  if (!bound) {
    const std::string e = error_text(bound.error());
    co_await fail_start(fmt::format("❌ Failed to start API server: {}\n", e),
                        fmt::format("Failed to start API server: {}", e), "API Server Startup Failed",
                        fmt::format("Failed to start the Zorvane API server on port {}.\n\nError: {}\n\nThe "
                                    "application will now exit. Please restart to try again.",
                                    config_.api_port, e),
                        "API server startup failed");
    co_return;
  }
  // One token goes to the sender in the slot and to serve_api(), which links a later send() to the
  // running server. The sender is stored before the server task is spawned, so a shutdown can
  // reach the server from its first moment.
  runtime::CancelToken shutdown;
  {
    auto guard = co_await slots_.api_shutdown->mu.lock();
    if (!guard) co_return;
    slots_.api_shutdown->sender.emplace(shutdown);
  }
  // Serving runs as its own task, because awaiting it here would hold back the ready event until
  // the server ended.
  spawn(serve_api(std::move(bound).value(), shutdown));
  deps_.console.out(fmt::format("✅ API server started on port {}\n", config_.api_port));
  emit_service_event(deps_.ui, events::kReady, "Embedded Zorvane is ready!");
}

// Owns the server for as long as it serves. An error at this stage is only printed; it does not
// close the shell.
boost::asio::awaitable<void> Shell::serve_api(std::unique_ptr<BoundApiServer> server, runtime::CancelToken shutdown) {
  Result<void> served = co_await server->serve(shutdown);
  if (!served) deps_.console.err(fmt::format("API server error: {}\n", error_text(served.error())));
}

// Waits for health again, although detection has just seen a healthy agent, and passes the
// interface so that the wait is announced. A failure is reported, but the shell stays open and
// does not switch to the embedded mode.
boost::asio::awaitable<void> Shell::external_path() {
  deps_.console.out("Using external Zorvane service\n");
  emit_service_event(deps_.ui, events::kStarting, "Connecting to external Zorvane...");
  Result<void> healthy = co_await deps_.installer.wait_for_daemon_healthy(&deps_.ui);
  if (healthy) {
    deps_.console.out("✅ External Zorvane is healthy\n");
    emit_service_event(deps_.ui, events::kReady, "External Zorvane is ready!");
    co_return;
  }
  const std::string e = error_text(healthy.error());
  deps_.console.err(fmt::format("External Zorvane service not healthy: {}\n", e));
  emit_service_event(deps_.ui, events::kError, fmt::format("External service not healthy: {}", e));
}

// Stops the orchestrator first and then signals the API server. A failed stop is printed and does
// not hold up the rest; ui.exit(0) is called in each case, so the exit code is 0 even after a
// failed start.
boost::asio::awaitable<void> Shell::graceful_shutdown(std::string reason,
                                                      std::shared_ptr<EmbeddedOrchestrator> orchestrator,
                                                      std::shared_ptr<ApiShutdownSlot> api_shutdown) {
  deps_.console.out(fmt::format("Graceful shutdown initiated: {}\n", reason));
  if (orchestrator) {
    deps_.console.out("Stopping embedded Zorvane orchestrator...\n");
    Result<void> stopped = co_await orchestrator->stop();
    if (!stopped) deps_.console.err(fmt::format("Error stopping orchestrator: {}\n", error_text(stopped.error())));
  }
  if (api_shutdown) {
    auto guard = co_await api_shutdown->mu.lock();
    if (guard) {
      // Moving from an optional leaves it engaged, so the reset() below is what empties the slot.
      // If a signal and a confirmed close both lead here, the second finds no sender and sends
      // nothing.
      std::optional<ApiShutdownSender> sender = std::move(api_shutdown->sender);
      api_shutdown->sender.reset();
      if (sender) {
        sender->send();
        deps_.console.out("API server shutdown signal sent\n");
      }
    }
  }
  deps_.ui.exit(0);
}

// Handles one signal and ends. If a handler cannot be installed, the task prints the reason and
// returns, and the rest of the shell goes on without it.
boost::asio::awaitable<void> Shell::signal_task() {
  boost::asio::signal_set signals(executor_);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    deps_.console.err(fmt::format("failed to install Ctrl+C handler: {}\n", ec.message()));
    co_return;
  }
  signals.add(SIGTERM, ec);
  if (ec) {
    deps_.console.err(fmt::format("failed to install signal handler: {}\n", ec.message()));
    co_return;
  }
  // as_tuple delivers the error as a value instead of an exception, so a cancelled wait ends the
  // task quietly.
  auto [wait_ec, signal] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (wait_ec) co_return;
  deps_.console.out(signal == SIGINT ? "Received Ctrl+C signal\n" : "Received terminate signal\n");
  std::shared_ptr<EmbeddedOrchestrator> orchestrator;
  {
    auto guard = co_await slots_.orchestrator->mu.lock();
    if (!guard) co_return;
    // Copies the shared pointer so that the lock is released before the stop, which may take long.
    // It is null in external mode, or when embedded_start() has not stored one yet.
    orchestrator = slots_.orchestrator->value;
  }
  co_await graceful_shutdown("system signal", std::move(orchestrator), slots_.api_shutdown);
}

// Returns without waiting for the user's answer. The handle goes to the caller and into the list,
// so both the caller and join_spawned() can wait for the dialog and the shutdown after it.
runtime::TaskHandle<void> Shell::on_close_requested() {
  auto handle = runtime::spawn(executor_, close_confirmation());
  std::lock_guard lock(tasks_mu_);
  tasks_.push_back(handle);
  return handle;
}

boost::asio::awaitable<void> Shell::close_confirmation() {
  const Dialog confirm{DialogKind::Warning, "Confirm Exit",
                       "Are you sure you want to close Zorvane? This will stop all running services.",
                       DialogButtons::YesNo};
  // Only Yes goes on; any other answer leaves the shell running. The slot is read after the
  // answer, so an orchestrator stored while the dialog was open is stopped too.
  if (co_await ask(deps_.ui, confirm) != DialogAnswer::Yes) co_return;
  std::shared_ptr<EmbeddedOrchestrator> orchestrator;
  {
    auto guard = co_await slots_.orchestrator->mu.lock();
    if (!guard) co_return;
    orchestrator = slots_.orchestrator->value;
  }
  co_await graceful_shutdown("user confirmation", std::move(orchestrator), slots_.api_shutdown);
}

void Shell::on_second_instance() { deps_.ui.show_main_window(true); }

void Shell::on_tray_icon(TrayIconEvent event) {
  if (event == TrayIconEvent::LeftClickReleased) deps_.ui.show_main_window(false);
}

// The service actions and the update check run as spawned tasks, so the tray handler returns at
// once. An id that matches none of the branches does nothing, as does "check_updates" when no
// updater was supplied.
void Shell::on_tray_menu(const std::string& id) {
  if (id == "show_window") {
    deps_.ui.show_main_window(false);
  } else if (id == "install_service") {
    spawn(tray_install_service(deps_.installer, deps_.ui));
  } else if (id == "start_service") {
    spawn(tray_start_service(deps_.installer, deps_.ui));
  } else if (id == "stop_service") {
    spawn(tray_stop_service(deps_.installer, deps_.ui));
  } else if (id == "uninstall_service") {
    spawn(tray_uninstall_service(deps_.installer, deps_.ui));
  } else if (id == "check_updates") {
    if (deps_.updates) spawn(deps_.updates->check_for_updates(true));
  }
}

// The command is taken by value, so the text belongs to this coroutine until it is moved on to
// invoke_command().
boost::asio::awaitable<CommandReply> Shell::invoke(std::string command) {
  co_return co_await invoke_command(deps_.installer, deps_.ui, std::move(command));
}

}  // namespace zorvane::desktop
