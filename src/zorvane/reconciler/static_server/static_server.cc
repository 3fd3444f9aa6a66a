#include "zorvane/reconciler/static_server/static_server.h"

#include <nlohmann/json.hpp>

#include "zorvane/http/compression.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/static_server/log_targets.h"
#include "zorvane/reconciler/static_server/static_file_services.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {

namespace {

// Static answers need no request body; a small one is read and ignored.
constexpr uint64_t kBodyLimit = 64 * 1024;

// Routes, file service and runtime configuration of one server; read-only
// after construction and shared with the answers made on the blocking pool.
class StaticSite {
 public:
  explicit StaticSite(const StaticServerConfig& config)
      : mount_(mount_path(config.root_path)),
        spa_mode_(config.spa_mode),
        tree_(std::make_shared<StaticTree>(config.serve_dir)) {
    if (!config.runtime_config.empty()) {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, value] : config.runtime_config) object[key] = value;
      config_json_ = std::make_shared<http::SharedBytes>(object.dump());
    }
  }

  // The answer before the layers. With `disk` false nothing blocks, and
  // `missed` tells that the answer needs the disk and must be made again.
  http::Response route(const http::Request& request, bool disk, bool& missed) const {
    const std::string_view path = request.path();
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
      rest = path.substr(mount_.size() - 1);
    } else if (path == mount_) {
      rest = "/";
    } else if (path.starts_with(mount_) && path[mount_.size()] == '/') {
      rest = path.substr(mount_.size());
    } else {
      return http::Response::empty(404);
    }
    const ServedPath target{rest, path, request.query()};
    TreeView view(*tree_, disk);
    http::Response res = spa_mode_ ? SpaFileService::answer(request, target, view)
                                   : DirFileService::answer(request, target, view);
    missed = view.missed();
    return res;
  }

 private:
  std::string mount_;
  bool spa_mode_;
  std::shared_ptr<StaticTree> tree_;
  std::shared_ptr<const http::SharedBytes> config_json_;
};

class StaticHandler final : public http::Handler {
 public:
  explicit StaticHandler(const StaticServerConfig& config) : site_(std::make_shared<StaticSite>(config)) {}

  uint64_t body_limit(const http::Request&) const override { return kBodyLimit; }
  // One wait at a time (the blocking pool), on a site that locks for itself.
  bool needs_strand() const override { return false; }

  // Answers from the kept lookups and bytes, whose compressed form (when one
  // is sent) is kept too, come at once, without a coroutine; the rest is
  // made by handle().
  std::optional<http::Response> answer_now(http::Request& request) override {
    bool missed = false;
    http::Response res = site_->route(request, false, missed);
    if (missed) return std::nullopt;
    add_cache_control(res);
    const std::string_view accept = request.headers.get("accept-encoding");
    if (http::compression_is_costly(accept, res)) return std::nullopt;
    http::compress_response(accept, res);
    return res;
  }

  boost::asio::awaitable<http::Response> handle(http::Request& request) override {
    // Answers from the kept lookups and bytes come at once; the rest is in
    // a coroutine of its own, so that this one's frame stays small.
    bool missed = false;
    http::Response res = site_->route(request, false, missed);
    if (missed) {
      http::Response unmade;
      co_return co_await answer_slowly(request, true, std::move(unmade));
    }
    add_cache_control(res);
    const std::string_view accept = request.headers.get("accept-encoding");
    if (http::compression_is_costly(accept, res)) co_return co_await answer_slowly(request, false, std::move(res));
    http::compress_response(accept, res);
    co_return res;
  }

 private:
  static void add_cache_control(http::Response& res) {
    if (!res.headers.contains("cache-control")) res.headers.add("cache-control", std::string(kStaticCacheControl));
  }

  // On the blocking pool: the answer made again when it needs the disk
  // (`from_disk`), and the first compression of a large kept body (kept
  // afterwards).
  boost::asio::awaitable<http::Response> answer_slowly(const http::Request& request, bool from_disk,
                                                       http::Response res) {
    if (from_disk) {
      auto job = [site = site_, copy = request] {
        bool unused = false;
        return site->route(copy, true, unused);
      };
      auto answered = co_await runtime::run_blocking(job);
      res = answered.ok() ? std::move(answered).value() : http::Response::empty(500);
      add_cache_control(res);
    }
    const std::string_view accept = request.headers.get("accept-encoding");
    if (!http::compression_is_costly(accept, res)) {
      http::compress_response(accept, res);
      co_return res;
    }
    auto compress = [accept = std::string(accept), shared = std::make_shared<http::Response>(std::move(res))] {
      http::compress_response(accept, *shared);
      return std::move(*shared);
    };
    auto compressed = co_await runtime::run_blocking(compress);
    co_return compressed.ok() ? std::move(compressed).value() : http::Response::empty(500);
  }

  std::shared_ptr<const StaticSite> site_;
};

// The server task: serves until the shutdown signal, then drains.
boost::asio::awaitable<void> server_task(std::shared_ptr<http::Server> server, runtime::CancelToken signal) {
  const std::string address = server->address();
  const auto received = co_await signal.async_wait();
  if (!received.ok()) {  // the task itself was aborted
    server->shutdown();
    co_return;
  }
  log::debug(kStaticServerTarget, "Static server on " + address + " received shutdown signal");
  server->shutdown();
  co_await server->wait();
  log::info(kStaticServerTarget, "Static server on " + address + " shut down");
}

}  // namespace

std::string mount_path(std::string_view root_path) {
  if (root_path.empty() || root_path == "." || root_path == "./") return "/";
  if (root_path.front() == '/') return std::string(root_path);
  return "/" + std::string(root_path);
}

std::shared_ptr<http::Handler> make_static_handler(const StaticServerConfig& config) {
  return std::make_shared<StaticHandler>(config);
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    send();
    channel_ = std::exchange(other.channel_, std::nullopt);
  }
  return *this;
}

bool ShutdownSender::send() {
  if (!channel_) return false;
  channel_->cancel();
  return true;
}

Result<StaticServerHandle> spawn_static_server(boost::asio::any_io_executor executor, StaticServerConfig config) {
  std::error_code ec;
  const auto status = std::filesystem::status(config.serve_dir, ec);
  if (ec || !std::filesystem::exists(status)) {
    return ZorvaneError::file_system(config.serve_dir, "Static serve directory does not exist");
  }
  auto handler = make_static_handler(config);
  const std::string wanted = config.bind_address + ":" + std::to_string(config.port);
  log::debug(kStaticServerTarget, "Starting static server on " + wanted + " serving from " + display_path(config.serve_dir));

  auto bound = http::Server::bind(executor, config.bind_address, config.port, std::move(handler),
                                  config.server_options);
  if (!bound) {
    // Unlike a listener opened later by the task, a failed bind is reported
    // to the caller, so that the service is never recorded as running.
    const std::string reason = bound.error().message();
    log::warn(kStaticServerTarget, "Failed to bind static server to " + wanted + ": " + reason);
    return ZorvaneError::service(config.service_name, "Failed to bind static server to " + wanted + ": " + reason);
  }
  std::shared_ptr<http::Server> server = std::move(bound).value();
  StaticServerHandle handle;
  handle.port = server->port();
  handle.address = server->address();
  log::info(kStaticServerTarget, "Static server listening on http://" + handle.address);
  server->start();
  runtime::CancelToken channel;
  handle.task = runtime::spawn(executor, server_task(server, channel));
  handle.shutdown = ShutdownSender(channel);
  return handle;
}

}  // namespace zorvane::reconciler
