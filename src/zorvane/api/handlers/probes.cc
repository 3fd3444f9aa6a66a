/*
 * Answers the two probe routes in plain text from one shared ProbeSource. Readiness asks whether
 * the orchestrator runs, then passes the last pass start and the current time to a pure function,
 * whose text, if it gives one, becomes the 503 body.
 */
#include "zorvane/api/handlers/probes.h"

#include <cstdint>
#include <limits>

#include "zorvane/api/models.h"

namespace zorvane::api {
namespace {

constexpr auto kMaxPassAge = std::chrono::seconds(120);

}  // namespace

std::optional<std::string> readiness_failure(Timestamp now, std::optional<Timestamp> last_pass_start) {
  if (!last_pass_start) return std::nullopt;
  // A start later than now keeps this maximum. Its age would be negative, which would pass the
  // limit check and count as ready.
  uint64_t whole_seconds = std::numeric_limits<uint64_t>::max();
  if (*last_pass_start <= now) {
    const auto age = now - *last_pass_start;
    if (age <= kMaxPassAge) return std::nullopt;
    whole_seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  }
  return "no successful reconciliation in " + std::to_string(whole_seconds) + "s\n";
}

http::Response livez(ProbeSource& source) {
  return source.reconciler_running() ? text_response(200, "ok\n") : text_response(503, "not alive\n");
}

boost::asio::awaitable<http::Response> readyz(ProbeSource& source) {
  const bool running = co_await source.orchestrator_running();
  if (!running) co_return text_response(503, "orchestrator not running\n");
  const std::optional<Timestamp> last = co_await source.last_reconciliation_at();
  // The clock is read after both waits, so a pass that starts during them is not taken for one
  // ahead of the clock.
  const Timestamp now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (auto failure = readiness_failure(now, last)) co_return text_response(503, std::move(*failure));
  co_return text_response(200, "ok\n");
}

void add_probe_routes(Router& router, std::shared_ptr<ProbeSource> source) {
  router.add("GET", "/livez", [source](RouteRequest&) { return livez(*source); });
  router.add("GET", "/readyz", [source](RouteRequest&) { return readyz(*source); });
}

}  // namespace zorvane::api
