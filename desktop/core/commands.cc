/*
 * Maps a command name from the page to an installer call and turns the outcome into a JSON reply.
 * Setup and the status check are awaited directly, while start, stop and cleanup are synchronous
 * installer calls and go through run_blocking, so they don't hold up a runtime thread.
 */
#include "desktop/core/commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zorvane/runtime/run_blocking.h"

namespace zorvane::desktop {
namespace {

CommandReply reply(const Result<void>& r) {
  if (r) return CommandReply{true, "null"};
  // dump() adds the quotes and escapes the text, so an error containing quotes or newlines still
  // forms one valid JSON string.
  return CommandReply{false, nlohmann::json(error_text(r.error())).dump()};
}

}  // namespace

std::string AgentStatus::to_json() const {
  // Doubled braces are literal braces to fmt, and a bool prints as true or false, which is already
  // valid JSON.
  return fmt::format(R"({{"installed":{},"running":{}}})", installed, running);
}

boost::asio::awaitable<Result<AgentStatus>> check_service_status(ServiceInstaller& installer) {
  Result<bool> installed = co_await installer.is_service_installed();
  if (!installed) co_return std::move(installed).error();
  AgentStatus status;
  status.installed = *installed;
  if (status.installed) status.running = co_await installer.is_daemon_healthy();
  co_return status;
}

Result<void> cleanup_daemon_service(ServiceInstaller& installer) {
  (void)installer.stop_daemon_service();
  return installer.uninstall_daemon_service();
}

boost::asio::awaitable<CommandReply> invoke_command(ServiceInstaller& installer, UiHost& ui, std::string name) {
  if (name == "setup_daemon_service") co_return reply(co_await installer.setup_daemon_service_internal(ui));
  if (name == "check_service_status") {
    Result<AgentStatus> status = co_await check_service_status(installer);
    if (!status) co_return reply(std::move(status).error());
    co_return CommandReply{true, status->to_json()};
  }
  if (name == "start_daemon_service_cmd") {
    // The job borrows the installer by reference, so the installer must outlive it on the pool
    // thread.
    auto job = [&installer] { return installer.start_daemon_service(); };
    co_return reply(co_await runtime::run_blocking(job));
  }
  if (name == "stop_daemon_service_cmd") {
    auto job = [&installer] { return installer.stop_daemon_service(); };
    co_return reply(co_await runtime::run_blocking(job));
  }
  if (name == "cleanup_daemon_service") {
    auto job = [&installer] { return cleanup_daemon_service(installer); };
    co_return reply(co_await runtime::run_blocking(job));
  }
  co_return reply(shell_error("Unknown command: " + name));
}

}  // namespace zorvane::desktop
