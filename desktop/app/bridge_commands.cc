/*
 * Turns the text a page posts into a checked call and routes it to one of two targets.
 * parse_bridge_call rejects messages of the wrong shape, then BridgeCommands::call sends a URL
 * request to the opener and hands other commands to the shell. Failures on the URL path become
 * replies through rejection, so the awaiting caller gets a CommandReply there too.
 */
#include "desktop/app/bridge_commands.h"

#include "desktop/core/service_installer.h"

namespace zorvane::desktop::app {

CommandReply rejection(std::string_view text) {
  return CommandReply{false, nlohmann::json(std::string(text)).dump()};
}

Result<BridgeCall> parse_bridge_call(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // check below catches it as well.
  nlohmann::json message = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return shell_error("Invalid shell call: not an object");
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return shell_error("Invalid shell call: no command");
  BridgeCall call;
  call.command = command->get<std::string>();
  // Missing and null args both leave the empty object BridgeCall starts with, so call() can look
  // up keys without checking the type again.
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return shell_error("Invalid shell call: args is not an object");
    call.args = *args;
  }
  return call;
}

boost::asio::awaitable<CommandReply> BridgeCommands::call(BridgeCall call) {
  // Only the command's name goes to the shell; args are dropped on this path.
  if (call.command != kOpenUrlCommand) co_return co_await shell_(std::move(call.command));
  const auto url = call.args.find("url");
  if (url == call.args.end() || !url->is_string()) co_return rejection("Failed to open URL: no url given");
  Result<void> opened = opener_.open(url->get_ref<const std::string&>());
  if (!opened) co_return rejection(error_text(opened.error()));
  co_return CommandReply{true, "null"};
}

}  // namespace zorvane::desktop::app
