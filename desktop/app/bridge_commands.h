// What a call of window.__ZORVANE_SHELL__.invoke(command, args) from the
// page does. The page posts {"command": text, "args": object}; the answer is
// a CommandReply (a JSON value, or the error text as a JSON string that
// rejects the page's promise):
//   "plugin:opener|open_url" {url}   the URL opener (http and https only) -> null
//   any other command                the shell's commands (commands.h), which
//                                    reject an unknown one
// Calls run independently and may overlap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/app/url_opener.h"
#include "desktop/core/commands.h"
#include "desktop/core/service_installer.h"
#include "zorvane/result.h"

namespace zorvane::desktop::app {

inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

struct BridgeCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// Reads the page's message; fails for anything but an object with a text
// "command" and, when present, an object "args".
Result<BridgeCall> parse_bridge_call(std::string_view json);

using ShellCommands = std::function<boost::asio::awaitable<CommandReply>(std::string command)>;

class BridgeCommands {
 public:
  BridgeCommands(ShellCommands shell, UrlOpener& opener) : shell_(std::move(shell)), opener_(opener) {}

  boost::asio::awaitable<CommandReply> call(BridgeCall call);

 private:
  ShellCommands shell_;
  UrlOpener& opener_;
};

// A rejection with `text` as a JSON string.
CommandReply rejection(std::string_view text);

}  // namespace zorvane::desktop::app
