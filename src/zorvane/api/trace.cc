// Request tracing.
#include <chrono>

#include "zorvane/api/layers.h"
#include "zorvane/api/log_targets.h"
#include "zorvane/log/log.h"

namespace zorvane::api {
namespace {

// The number is ten times the major version plus the minor: 10 gives "HTTP/1.0", while 11 and any
// number not listed fall to "HTTP/1.1".
std::string_view version_text(unsigned version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    default: return "HTTP/1.1";
  }
}

}  // namespace

// The level is read once, so the start and finish lines appear together even if it changes in
// between.
RequestTrace::RequestTrace(const http::Request& request)
    : start_(std::chrono::steady_clock::now()), debug_(log::enabled(log::Level::Debug)) {
  if (!debug_) return;
  method_ = request.method;
  uri_ = request.target;
  log::debug(kTraceTarget, "Request started", {{"method", method_}, {"uri", uri_}, {"version", version_text(request.version)}});
}

void RequestTrace::finish(unsigned status) const {
  // Without debug logging, a 404 ends here, while a 503 goes on to the error line.
  if (!debug_ && status < 500) return;
  const double latency_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  if (debug_) {
    log::debug(kTraceTarget, "Request finished",
               {{"method", method_}, {"uri", uri_}, {"latency_ms", latency_ms}, {"status", status}});
  }
  // With debug on, a 503 logs both lines. Method and URI are left out here because they are copied
  // only under debug.
  if (status >= 500) log::error(kTraceTarget, "Request failed", {{"latency_ms", latency_ms}, {"status", status}});
}

}  // namespace zorvane::api
