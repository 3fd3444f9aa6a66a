// The HTTP probe: one GET with libcurl, judged by the status code alone.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <string_view>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/reconciler/health/health_support.h"
#include "zorvane/reconciler/health/log_targets.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/utils/curl_library.h"

namespace zorvane::reconciler {
namespace {

using CurlHandle = std::shared_ptr<CURL>;

// A new client for one check: the failure to build one is the probe's only error.
Result<CurlHandle> new_client() {
  if (const std::optional<std::string> failure = curl::load()) return ZorvaneError::network(*failure);
  CurlHandle handle(curl::easy_init(), curl::easy_cleanup);
  if (!handle) return ZorvaneError::network("cannot create an HTTP client handle");
  return handle;
}

// The probe time-out as curl's total time-out: whole milliseconds rounded up
// (0 would mean "no limit" to curl), at most what a long holds.
long timeout_millis(std::chrono::nanoseconds timeout) {
  const std::int64_t ns = std::max<std::int64_t>(0, timeout.count());
  const std::int64_t ms = ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX));
}

struct GetOutcome {
  enum class Kind { Response, TimedOut, Failed };
  Kind kind = Kind::Failed;
  long status = 0;
  std::string error;  // the client's text, for Failed
};

struct Transfer {
  CURL* handle = nullptr;
  const std::atomic<bool>* abandoned = nullptr;
  bool response = false;  // the headers of a final response are complete
  long status = 0;
};

// Every header line, the blank one that ends a block included. At the end of
// a final (non-1xx) response's headers the status is kept and the transfer
// stopped: the body is never read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl::easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->status = code;
      t->response = true;
      return 0;
    }
  }
  return size * count;
}

size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

// Called by curl at least once a second while it waits: gives up once the
// check is abandoned.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abandoned->load() ? 1 : 0;
}

// The blocking GET, run on the blocking pool.
GetOutcome perform_get(CURL* h, const std::string& url, long timeout_ms, const std::atomic<bool>& abandoned) {
  Transfer t{h, &abandoned};
  char detail[CURL_ERROR_SIZE] = {0};
  curl::easy_setopt(h, CURLOPT_URL, url.c_str());
  curl::easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl::easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl::open_sockets_close_on_exec(h);
  curl::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl::easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl::easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl::easy_setopt(h, CURLOPT_WRITEFUNCTION, refuse_body);
  curl::easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl::easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl::easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl::easy_perform(h);
  GetOutcome out;
  if (t.response) {
    out.kind = GetOutcome::Kind::Response;
    out.status = t.status;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    out.kind = GetOutcome::Kind::TimedOut;
  } else {
    out.error = detail[0] != '\0' ? std::string(detail) : std::string(curl::easy_strerror(code));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<HealthStatus>> HealthChecker::check_http(const ServiceInstance& instance,
                                                                       const std::optional<std::string>& url,
                                                                       const std::vector<std::uint16_t>& expected,
                                                                       std::chrono::nanoseconds timeout) const {
  const std::string& service = instance.service.name;
  if (!url) {
    log::warn(kHealthTarget, "No HTTP endpoint configured for health check", {{"service", service}});
    co_return HealthStatus::unhealthy("No HTTP endpoint configured");
  }
  log::debug(kHealthTarget, "Performing HTTP health check", {{"service", service}, {"url", *url}});

  Result<CurlHandle> client = new_client();
  if (!client) co_return std::move(client).error();

  health_detail::AbandonFlag abandon;
  auto job = [handle = *client, target = *url, ms = timeout_millis(timeout), flag = abandon.shared()] {
    return perform_get(handle.get(), target, ms, *flag);
  };
  Result<GetOutcome> done = co_await runtime::run_blocking(job);
  if (!done && runtime::is_cancelled(done.error())) co_return std::move(done).error();
  if (!done) done = GetOutcome{GetOutcome::Kind::Failed, 0, done.error().to_string()};

  switch (done->kind) {
    case GetOutcome::Kind::TimedOut:
      log::error(kHealthTarget, "HTTP health check timed out",
                 {{"service", service}, {"url", *url}, {"timeout_ms", health_detail::whole_millis(timeout)}});
      co_return HealthStatus::unhealthy("Request timed out");
    case GetOutcome::Kind::Failed:
      log::error(kHealthTarget, "HTTP health check failed", {{"service", service}, {"url", *url}, {"error", done->error}});
      co_return HealthStatus::unhealthy("Request failed: " + done->error);
    case GetOutcome::Kind::Response: break;
  }
  const long code = done->status;
  if (std::find(expected.begin(), expected.end(), code) != expected.end()) {
    if (log::enabled(health_detail::passed_level(instance))) {
      log::emit(health_detail::passed_level(instance), kHealthTarget, "HTTP health check passed",
                {{"service", service}, {"status_code", code}});
    }
    co_return HealthStatus::healthy();
  }
  log::warn(kHealthTarget, "HTTP health check failed: unexpected status code",
            {{"service", service}, {"status_code", code}, {"expected", fmt::format("[{}]", fmt::join(expected, ", "))}});
  co_return HealthStatus::unhealthy(fmt::format("Unexpected HTTP status: {}", code));
}

}  // namespace zorvane::reconciler
