// The five commands the shell offers to code in its web view. Each takes no
// arguments and answers a JSON value, or rejects with its error text as a
// JSON string:
//   setup_daemon_service      the setup sequence with its events -> null
//   check_service_status      {"installed":b,"running":b}; no probe when not installed
//   start_daemon_service_cmd  -> null
//   stop_daemon_service_cmd   -> null
//   cleanup_daemon_service    stop (its failure ignored), then uninstall -> null
// Invocations run independently and may overlap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "desktop/core/service_installer.h"
#include "desktop/core/ui_host.h"

namespace zorvane::desktop {

// The agent's registration and health as check_service_status reports it.
struct AgentStatus {
  bool installed = false;
  bool running = false;  // false whenever installed is false
  // {"installed":..,"running":..}, keys in this order.
  std::string to_json() const;
};

struct CommandReply {
  bool ok = false;
  std::string json;  // the value, or the error text as a JSON string
};

boost::asio::awaitable<Result<AgentStatus>> check_service_status(ServiceInstaller& installer);
// stop_daemon_service with its failure ignored, then uninstall_daemon_service.
Result<void> cleanup_daemon_service(ServiceInstaller& installer);

// Runs the command `name`; an unknown name rejects with "Unknown command: {name}".
boost::asio::awaitable<CommandReply> invoke_command(ServiceInstaller& installer, UiHost& ui, std::string name);

}  // namespace zorvane::desktop
