// The HTTP file server of a static service: "/config.json" from the
// service's runtime configuration, the unpacked tree under the mount path
// derived from the root path (single-page or plain directory service), the
// year-long cache header on every answer, and gzip/Brotli compression.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "zorvane/result.h"
#include "zorvane/utils/http/server.h"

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

namespace detail {
struct StaticServerState;
}

// A running static server: the join handle of its task together with the
// sender of its shutdown signal. Sending the signal (shutdown()) or dropping
// the handle stops the server gracefully; the task ends once every open
// connection has finished.
class StaticServerHandle {
 public:
  StaticServerHandle() = default;
  explicit StaticServerHandle(std::shared_ptr<detail::StaticServerState> state);
  ~StaticServerHandle();
  StaticServerHandle(StaticServerHandle&&) noexcept = default;
  StaticServerHandle& operator=(StaticServerHandle&& other) noexcept;
  StaticServerHandle(const StaticServerHandle&) = delete;
  StaticServerHandle& operator=(const StaticServerHandle&) = delete;

  // The shutdown signal; idempotent. False when there is no server.
  bool shutdown();
  // Completes when the server task has ended (returns early if the awaiting
  // coroutine is cancelled; check finished()).
  boost::asio::awaitable<void> join();
  // Blocking form of join for plain threads; true when the task ended in time.
  bool join_for(std::chrono::milliseconds timeout);
  bool finished() const;

  bool valid() const { return state_ != nullptr; }
  uint16_t port() const;
  // "a.b.c.d:port" as bound.
  std::string address() const;

 private:
  std::shared_ptr<detail::StaticServerState> state_;
};

// Checks the serve directory, builds the handler, binds the listener and
// starts serving on the executor. Returns at once.
// Errors: FileSystem "Static serve directory does not exist" (path = the
// directory); Service "Failed to bind static server to {address}: {reason}"
// when the port cannot be bound.
Result<StaticServerHandle> spawn_static_server(boost::asio::any_io_executor executor, StaticServerConfig config);

}  // namespace zorvane::reconciler
