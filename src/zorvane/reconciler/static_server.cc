/*
 * Runs a static HTTP server and hands its owner a handle to stop it and wait for it. Spawning
 * checks the directory, binds, starts the server and launches a task that waits for its end;
 * handle and task share one state object, so either may outlive the other. Each request is first
 * matched against the runtime configuration, then against the mount path, and what remains goes to
 * the file service chosen at construction.
 */
#include "zorvane/reconciler/static_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include <mutex>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/static_file_services.h"
#include "zorvane/utils/http/compression.h"
#include "zorvane/utils/http/done_signal.h"
#include "zorvane/utils/text.h"

namespace zorvane::reconciler {

namespace detail {
struct StaticServerState {
  std::shared_ptr<http::Server> server;
  std::string address;
  // Lets an explicit shutdown and the later one from the destructor send and log the signal just
  // once.
  std::once_flag signalled;
  http::detail::DoneSignal task_done;
};
}  // namespace detail

namespace {

constexpr std::string_view kTarget = "zorvane::reconciler::static_server";
// Static answers need no request body; a small one is read and ignored.
constexpr uint64_t kBodyLimit = 64 * 1024;

class StaticHandler final : public http::Handler {
 public:
  explicit StaticHandler(const StaticServerConfig& config)
      : mount_(mount_path(config.root_path)), spa_mode_(config.spa_mode) {
    // Only the service for the chosen mode is built; route tests the same flag before it
    // dereferences one.
    auto tree = std::make_shared<StaticTree>(config.serve_dir);
    if (spa_mode_) {
      spa_.emplace(tree);
    } else {
      dir_.emplace(tree);
    }
    if (!config.runtime_config.empty()) {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, value] : config.runtime_config) object[key] = value;
      // Serialized once and shared by the responses. With an empty configuration the pointer stays
      // null, and "/config.json" is treated like any other path.
      config_json_ = std::make_shared<http::SharedBytes>(object.dump());
    }
  }

  uint64_t body_limit(const http::Request&) const override { return kBodyLimit; }

  boost::asio::awaitable<http::Response> handle(http::Request& request) override {
    http::Response res = route(request);
    // Added only when absent, so a value set by a file service wins; the 404 and 405 answers get
    // it too.
    if (!res.headers.contains("cache-control")) res.headers.add("cache-control", std::string(kStaticCacheControl));
    http::compress_response(request.headers.get("accept-encoding"), res);
    co_return res;
  }

 private:
  http::Response route(const http::Request& request) const {
    const std::string_view path = request.path();
    // Compared with the full path before the mount is removed, so it answers at the top level
    // whatever the mount is.
    if (config_json_ && path == "/config.json") {
      if (request.method != "GET" && request.method != "HEAD") {
        http::Response res = http::Response::empty(405);
        res.headers.add("allow", "GET,HEAD");
        return res;
      }
      http::Response res;
      res.headers.add("content-type", "application/json");
      res.body = http::Body::shared(config_json_);
      return res;
    }
    std::string_view rest;
    if (mount_ == "/") {
      rest = path;
    } else if (mount_.back() == '/') {
      if (!path.starts_with(mount_)) return http::Response::empty(404);
      // Keeps the mount's final slash as the start of the rest: under "/app/", "/app/x.js" becomes
      // "/x.js".
      rest = path.substr(mount_.size() - 1);
    } else if (path == mount_) {
      rest = "/";
    } else if (path.starts_with(mount_) && path[mount_.size()] == '/') {
      // An equal path was handled above, so the index lies inside the path. The slash test accepts
      // "/app/x" under "/app" but not "/apple".
      rest = path.substr(mount_.size());
    } else {
      return http::Response::empty(404);
    }
    const ServedPath target{rest, path, request.query()};
    return spa_mode_ ? spa_->answer(request, target) : dir_->answer(request, target);
  }

  std::string mount_;
  bool spa_mode_;
  std::optional<SpaFileService> spa_;
  std::optional<DirFileService> dir_;
  std::shared_ptr<const http::SharedBytes> config_json_;
};

// The state is taken by value because the coroutine runs on after the spawning function has
// returned.
boost::asio::awaitable<void> server_task(std::shared_ptr<detail::StaticServerState> state) {
  co_await state->server->wait();
  log::info(kTarget, "Static server on " + state->address + " shut down");
  // Set last, so whoever joins resumes only after the server has ended and the log line is
  // written.
  state->task_done.set();
}

}  // namespace

// The result always begins with a slash and is never empty, which route relies on. A trailing
// slash is kept: "app/" gives "/app/", which does not match "/app".
std::string mount_path(std::string_view root_path) {
  if (root_path.empty() || root_path == "." || root_path == "./") return "/";
  if (root_path.front() == '/') return std::string(root_path);
  return "/" + std::string(root_path);
}

std::shared_ptr<http::Handler> make_static_handler(const StaticServerConfig& config) {
  return std::make_shared<StaticHandler>(config);
}

StaticServerHandle::StaticServerHandle(std::shared_ptr<detail::StaticServerState> state) : state_(std::move(state)) {}

StaticServerHandle::~StaticServerHandle() { shutdown(); }

StaticServerHandle& StaticServerHandle::operator=(StaticServerHandle&& other) noexcept {
  if (this != &other) {
    shutdown();  // the replaced sender is dropped: that server stops
    state_ = std::move(other.state_);
  }
  return *this;
}

// Only sends the signal; waiting is left to join. Repeated calls still return true, and false
// means the handle holds no state, as after being moved from.
bool StaticServerHandle::shutdown() {
  if (!state_) return false;
  std::call_once(state_->signalled, [&] {
    log::debug(kTarget, "Static server on " + state_->address + " received shutdown signal");
    state_->server->shutdown();
  });
  return true;
}

boost::asio::awaitable<void> StaticServerHandle::join() {
  if (state_) co_await state_->task_done.wait();
}

bool StaticServerHandle::join_for(std::chrono::milliseconds timeout) {
  return !state_ || state_->task_done.wait_for(timeout);
}

// Without a state there is nothing to wait for, so this counts as finished, as in join and
// join_for.
bool StaticServerHandle::finished() const { return !state_ || state_->task_done.is_set(); }

uint16_t StaticServerHandle::port() const { return state_ ? state_->server->port() : 0; }

std::string StaticServerHandle::address() const { return state_ ? state_->address : std::string(); }

Result<StaticServerHandle> spawn_static_server(boost::asio::any_io_executor executor, StaticServerConfig config) {
  std::error_code ec;
  const auto status = std::filesystem::status(config.serve_dir, ec);
  // An error while looking and a plain "not found" both end here, before a port is taken.
  if (ec || !std::filesystem::exists(status)) {
    return ZorvaneError::file_system(config.serve_dir, "Static serve directory does not exist");
  }
  auto handler = make_static_handler(config);
  const std::string wanted = config.bind_address + ":" + std::to_string(config.port);
  log::debug(kTarget, "Starting static server on " + wanted + " serving from " + display_path(config.serve_dir));

  auto bound = http::Server::bind(executor, config.bind_address, config.port, std::move(handler),
                                  config.server_options);
  if (!bound) {
    // Unlike a listener opened later by the task, a failed bind is reported
    // to the caller, so that the service is never recorded as running.
    const std::string reason = bound.error().message();
    log::warn(kTarget, "Failed to bind static server to " + wanted + ": " + reason);
    return ZorvaneError::service(config.service_name, "Failed to bind static server to " + wanted + ": " + reason);
  }
  auto state = std::make_shared<detail::StaticServerState>();
  state->server = std::move(bound).value();
  state->address = state->server->address();
  log::info(kTarget, "Static server listening on http://" + state->address);
  state->server->start();
  // The task gets its own copy of the pointer, so moving `state` into the handle below leaves it
  // intact. Being detached, it reports its end only through `task_done`.
  boost::asio::co_spawn(executor, server_task(state), boost::asio::detached);
  return StaticServerHandle(std::move(state));
}

}  // namespace zorvane::reconciler
