// The probe routes GET /livez and GET /readyz, for supervisors.
//
//   /livez   200 "ok\n" while the reconciliation loop runs and is not hung
//            (ProbeSource::reconciler_running), else 503 "not alive\n".
//   /readyz  503 "orchestrator not running\n" when the orchestrator does not
//            count as running; 503 "no successful reconciliation in {N}s\n"
//            when the last pass started more than 120 s ago (N its whole
//            seconds; a start ahead of the clock counts as
//            18446744073709551615 s); else 200 "ok\n" (also before any pass).
//
// Both answer "text/plain; charset=utf-8". Liveness follows the reconciler's
// own running check, which detects a hung loop, rather than the
// orchestrator's, which an idle refresh loop keeps true. It is read at once
// (a plain call, no coroutine and no lock to wait for), so /livez is an
// instant route (router.h): a supervisor's probe costs what answering it
// costs, and it is answered whatever the rest of the agent is waiting for.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "zorvane/api/router.h"
#include "zorvane/http/message.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::api {

// What the probes read; the orchestrator provides it. None of these fail.
class ProbeSource {
 public:
  virtual ~ProbeSource() = default;
  // The orchestrator counts as running (its refresh loop or its reconciler).
  virtual boost::asio::awaitable<bool> orchestrator_running() = 0;
  // The reconciliation loop runs and its heartbeat is fresh. Never waits.
  virtual bool reconciler_running() = 0;
  // When the most recent reconciliation pass started, whatever its outcome.
  virtual boost::asio::awaitable<std::optional<Timestamp>> last_reconciliation_at() = 0;
};

// The readiness verdict on a last pass start at `now`: nothing when ready,
// else the 503 text.
std::optional<std::string> readiness_failure(Timestamp now, std::optional<Timestamp> last_pass_start);

http::Response livez(ProbeSource& source);
boost::asio::awaitable<http::Response> readyz(ProbeSource& source);

// Registers GET /livez and GET /readyz, in this order.
void add_probe_routes(Router& router, std::shared_ptr<ProbeSource> source);

}  // namespace zorvane::api
