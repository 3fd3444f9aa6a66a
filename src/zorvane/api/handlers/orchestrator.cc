/*
 * Maps the orchestrator's status, lifecycle and reset routes to its operations. Apart from the
 * status, each handler picks a member function and a text, and hands both to one of two shared
 * coroutines, which await the operation and turn its result into 204 or an error body.
 */
#include "zorvane/api/handlers/orchestrator.h"

#include <string>
#include <string_view>

#include "zorvane/api/models.h"
#include "zorvane/orchestrator/orchestrator.h"

namespace zorvane::api::handlers {
namespace {

using orchestrator::Orchestrator;
using Operation = boost::asio::awaitable<Result<void>> (Orchestrator::*)();

// 204, or 500 with the prefix and the error's text.
boost::asio::awaitable<http::Response> run(OrchestratorHandle orchestrator, Operation operation,
                                           std::string_view prefix) {
  // The handle is a by-value parameter, so the coroutine's frame keeps its share of the
  // orchestrator while the operation is suspended. The prefix is only a view read after the wait,
  // so callers must pass text that outlives it, such as a literal.
  Result<void> done = co_await ((*orchestrator).*operation)();
  if (done) co_return http::Response::empty(204);
  co_return error_response(500, std::string(prefix) + done.error().to_string());
}

// 204, or 409 when the text holds `guard` (the reset was refused because the
// orchestrator runs), else 500.
boost::asio::awaitable<http::Response> reset(OrchestratorHandle orchestrator, Operation operation,
                                             std::string_view what) {
  Result<void> done = co_await ((*orchestrator).*operation)();
  if (done) co_return http::Response::empty(204);
  const std::string text = done.error().to_string();
  const std::string guard = "Cannot reset " + std::string(what) + " while orchestrator is running";
  // The conflict is recognised by its wording alone. For "cache" the text must contain "Cannot
  // reset cache while orchestrator is running"; if the orchestrator's message changes, the answer
  // becomes 500.
  const unsigned status = text.find(guard) != std::string::npos ? 409 : 500;
  co_return error_response(status, "Failed to reset " + std::string(what) + ": " + text);
}

}  // namespace

boost::asio::awaitable<http::Response> get_orchestrator_status(OrchestratorHandle orchestrator, RouteRequest&) {
  // get_status returns a plain status and not a Result, so there is no error to map.
  orchestrator::OrchestratorStatus status = co_await orchestrator->get_status();
  co_return json_response(200, orchestrator::to_json(status));
}

// Not a coroutine itself: it returns the awaitable of run, which takes over the handle.
boost::asio::awaitable<http::Response> start_orchestrator(OrchestratorHandle orchestrator, RouteRequest&) {
  return run(std::move(orchestrator), &Orchestrator::start, "Failed to start orchestrator: ");
}

boost::asio::awaitable<http::Response> stop_orchestrator(OrchestratorHandle orchestrator, RouteRequest&) {
  return run(std::move(orchestrator), &Orchestrator::stop, "Failed to stop orchestrator: ");
}

boost::asio::awaitable<http::Response> restart_orchestrator(OrchestratorHandle orchestrator, RouteRequest&) {
  return run(std::move(orchestrator), &Orchestrator::restart, "Failed to restart orchestrator: ");
}

boost::asio::awaitable<http::Response> reset_database(OrchestratorHandle orchestrator, RouteRequest&) {
  // This word goes into both the guard text and the error prefix, so it must match the
  // orchestrator's own message.
  return reset(std::move(orchestrator), &Orchestrator::reset_database, "database");
}

boost::asio::awaitable<http::Response> reset_cache(OrchestratorHandle orchestrator, RouteRequest&) {
  return reset(std::move(orchestrator), &Orchestrator::reset_cache, "cache");
}

boost::asio::awaitable<http::Response> reset_data(OrchestratorHandle orchestrator, RouteRequest&) {
  return reset(std::move(orchestrator), &Orchestrator::reset_data, "data");
}

}  // namespace zorvane::api::handlers
