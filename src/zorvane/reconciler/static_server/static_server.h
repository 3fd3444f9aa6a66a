// The HTTP file server of a static service: "/config.json" from the
// service's runtime configuration, the unpacked tree under the mount path
// derived from the root path (single-page or plain directory service), the
// year-long cache header on every answer, and gzip/Brotli compression.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zorvane/http/server.h"
#include "zorvane/result.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::reconciler {

inline constexpr std::string_view kStaticCacheControl = "public, max-age=31536000, immutable";

struct StaticServerConfig {
  std::string service_name;           // named in the error of a failed bind
  std::string bind_address = "0.0.0.0";
  uint16_t port = 0;                  // 0 picks a free port (tests)
  std::filesystem::path serve_dir;    // the unpacked tree
  std::string root_path = "/";        // URL prefix, as written in the manifest
  std::map<std::string, std::string> runtime_config;
  bool spa_mode = false;
  http::ServerOptions server_options{};
};

// The mount path of a root path: "" "." "./" -> "/"; "/x" unchanged; "x" -> "/x".
std::string mount_path(std::string_view root_path);

// The request handler of a static server (routes, file service, layers),
// without a listener: what spawn_static_server serves.
std::shared_ptr<http::Handler> make_static_handler(const StaticServerConfig& config);

// The sending end of a static server's one-shot shutdown channel: send(),
// or dropping the sender, is the server's shutdown signal. Move-only.
class ShutdownSender {
 public:
  ShutdownSender() = default;
  explicit ShutdownSender(runtime::CancelToken channel) : channel_(std::move(channel)) {}
  ~ShutdownSender() { send(); }
  ShutdownSender(ShutdownSender&& other) noexcept : channel_(std::exchange(other.channel_, std::nullopt)) {}
  // The replaced sender is dropped, which signals its server.
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;

  // Idempotent; false when this sender is empty (moved from, default).
  bool send();

 private:
  std::optional<runtime::CancelToken> channel_;
};

// A running static server: the join handle of its task and the sender of its
// shutdown signal. Dropping the task handle neither waits for nor cancels the
// task; dropping the sender stops the server gracefully. The task ends once
// every open connection has finished.
struct StaticServerHandle {
  runtime::TaskHandle<void> task;
  ShutdownSender shutdown;
  uint16_t port = 0;    // as bound
  std::string address;  // "a.b.c.d:port" as bound
};

// Checks the serve directory, builds the handler, binds the listener and
// starts serving on the executor. Returns at once.
// Errors: FileSystem "Static serve directory does not exist" (path = the
// directory); Service "Failed to bind static server to {address}: {reason}"
// when the port cannot be bound.
Result<StaticServerHandle> spawn_static_server(boost::asio::any_io_executor executor, StaticServerConfig config);

}  // namespace zorvane::reconciler
