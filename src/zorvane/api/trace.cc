// Request tracing.
#include <chrono>

#include "zorvane/api/layers.h"
#include "zorvane/log/log.h"

namespace zorvane::api {
namespace {

constexpr std::string_view kTarget = "zorvane::api::trace";

std::string version_text(unsigned version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    default: return "HTTP/1.1";
  }
}

}  // namespace

Service with_tracing(Service next) {
  return make_service([next = std::move(next)](http::Request& request) -> boost::asio::awaitable<http::Response> {
    const auto start = std::chrono::steady_clock::now();
    // Fields are built only when someone listens: this runs for every request.
    const bool debug = log::enabled(log::Level::Debug);
    std::string method, uri, version;
    if (debug) {
      method = request.method;
      uri = request.target;
      version = version_text(request.version);
      log::debug(kTarget, "Request started", {{"method", method}, {"uri", uri}, {"version", version}});
    }
    http::Response response = co_await (*next)(request);
    const double latency_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (debug) {
      log::debug(kTarget, "Request finished",
                 {{"method", method}, {"uri", uri}, {"latency_ms", latency_ms}, {"status", response.status}});
    }
    if (response.status >= 500) {
      log::error(kTarget, "Request failed", {{"latency_ms", latency_ms}, {"status", response.status}});
    }
    co_return response;
  });
}

}  // namespace zorvane::api
