/*
 * Turns service requests into orchestrator calls and their results into HTTP answers. Start, stop
 * and restart share one coroutine, which looks the service up and then runs the member function
 * its caller chose. The health check makes the same lookup itself, while the logs route goes by
 * the error alone. Refused operations and log reads get their status from words in the error text,
 * so rewording an orchestrator error can change a status. The full list and the single service are
 * sent from JSON that the response shares ownership of.
 */
#include "zorvane/api/handlers/service_control.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "zorvane/api/extractors.h"
#include "zorvane/api/models.h"
#include "zorvane/orchestrator/orchestrator.h"

namespace zorvane::api {
namespace {

using orchestrator::Orchestrator;
using ServiceOperation = boost::asio::awaitable<Result<void>> (Orchestrator::*)(std::string);

// Matches substrings, not whole words, so "state" is also found inside "my-state". Case counts.
bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

http::Response answer(const Failure& failure) { return error_response(failure.status, failure.error); }

http::Response not_found(std::string_view name) {
  return error_response(404, fmt::format("Service '{}' not found", name));
}

// A 200 JSON answer of kept bytes, sent from where `owner` keeps them.
http::Response kept_json(std::shared_ptr<const void> owner, std::string_view bytes) {
  // `bytes` must point into memory that `owner` keeps alive. A view of a handler's local string
  // would dangle once the handler returns.
  http::Response response;
  response.headers.add("content-type", "application/json");
  response.body = http::Body::view(std::move(owner), bytes);
  return response;
}

// The existence check, then the operation; 204 or the failure's answer.
boost::asio::awaitable<http::Response> execute_service_operation(OrchestratorHandle orchestrator,
                                                                 std::string name, ServiceAction action,
                                                                 ServiceOperation operation) {
  // The lookup is what gives an unknown service its 404. Without it, the operation's own "not
  // found" error would reach operation_failure and become 422.
  Result<std::optional<reconciler::ServiceInstance>> found = co_await orchestrator->get_service(name);
  if (!found) co_return error_response(500, fmt::format("Failed to check service '{}': {}", name, found.error().to_string()));
  if (!found.value()) co_return not_found(name);
  // A service can disappear between the lookup and this call, and a "not found" error from here is
  // then answered 422. `name` is passed as a copy because the failure text below still needs it.
  Result<void> done = co_await ((*orchestrator).*operation)(name);
  if (done) co_return http::Response::empty(204);
  co_return answer(operation_failure(name, action, done.error()));
}

}  // namespace

Failure operation_failure(std::string_view name, const ServiceAction& action, const ZorvaneError& e) {
  const std::string text = e.to_string();
  // This rule must stay first: a text holding both "not found" and "state" is a conflict and gets
  // 409, not 422.
  if (has_any(text, {"already", "state", "transition"})) {
    return {409, fmt::format("Service '{}' cannot be {}: {}", name, action.participle, text)};
  }
  // The status equals that of the fallback below, so this rule only decides the wording.
  if (has_any(text, {"No manifest", "not found", "not configured"})) {
    return {422, fmt::format("Service '{}' cannot be {}: {}", name, action.participle, text)};
  }
  return {422, fmt::format("Failed to {} service '{}': {}", action.verb, name, text)};
}

Failure health_check_failure(std::string_view name, const ZorvaneError& e) {
  const std::string text = e.to_string();
  if (has_any(text, {"not running"})) return {422, fmt::format("Service '{}' is not running", name)};
  return {422, fmt::format("Health check failed for service '{}': {}", name, text)};
}

Failure logs_failure(std::string_view name, const ZorvaneError& e) {
  const std::string text = e.to_string();
  // No lookup comes before a log read, so an unknown service can be told from a failed read only
  // by these words.
  const unsigned status = has_any(text, {"not found", "No manifest"}) ? 404 : 500;
  return {status, fmt::format("Failed to get logs for service '{}': {}", name, text)};
}

namespace handlers {

boost::asio::awaitable<http::Response> list_services(OrchestratorHandle orchestrator, RouteRequest& request) {
  auto counts = query_counts(request.http.query(), {"limit", "offset"});
  if (!counts.ok()) co_return std::move(counts.rejection());
  // The counts come in the order the names were given: index 0 is the limit, index 1 the offset.
  const PaginationQuery query{counts.value()[0], counts.value()[1]};
  auto all = co_await orchestrator->list_services_json();
  if (!all) co_return error_response(500, fmt::format("Failed to list services: {}", all.error().to_string()));
  const std::shared_ptr<const reconciler::ServiceListJson>& list = all.value();
  const std::size_t offset = query.offset.value_or(0);
  const std::size_t limit = query.limit.value_or(list->size());
  // With 5 services, limit=4 or offset=1 builds a new page, while limit=5, limit=50 or no limit at
  // offset 0 falls through to the kept one.
  if (offset != 0 || limit < list->size()) {
    co_return http::Response::with_text(200, "application/json", list->page(offset, limit));
  }
  // The whole list: the page kept with it.
  co_return kept_json(list, list->whole_page());
}

boost::asio::awaitable<http::Response> get_service(OrchestratorHandle orchestrator, RouteRequest& request) {
  std::string name(request.param("name"));
  Result<std::shared_ptr<const std::string>> found = co_await orchestrator->get_service_json(name);
  if (!found) co_return error_response(500, fmt::format("Failed to get service '{}': {}", name, found.error().to_string()));
  if (!found.value()) co_return not_found(name);
  // The pointer is copied, not moved: the other argument dereferences it, and the order in which
  // arguments are evaluated is not fixed.
  co_return kept_json(found.value(), *found.value());
}

boost::asio::awaitable<http::Response> start_service(OrchestratorHandle orchestrator, RouteRequest& request) {
  // Not a coroutine itself: it copies the name out of the request and returns the shared
  // coroutine, which owns its arguments and never touches the request.
  return execute_service_operation(std::move(orchestrator), std::string(request.param("name")), kStartAction,
                                   &Orchestrator::start_service);
}

boost::asio::awaitable<http::Response> stop_service(OrchestratorHandle orchestrator, RouteRequest& request) {
  return execute_service_operation(std::move(orchestrator), std::string(request.param("name")), kStopAction,
                                   &Orchestrator::stop_service);
}

boost::asio::awaitable<http::Response> restart_service(OrchestratorHandle orchestrator, RouteRequest& request) {
  return execute_service_operation(std::move(orchestrator), std::string(request.param("name")), kRestartAction,
                                   &Orchestrator::restart_service);
}

boost::asio::awaitable<http::Response> check_service_health(OrchestratorHandle orchestrator, RouteRequest& request) {
  std::string name(request.param("name"));
  Result<std::optional<reconciler::ServiceInstance>> found = co_await orchestrator->get_service(name);
  if (!found) co_return error_response(500, fmt::format("Failed to get service '{}': {}", name, found.error().to_string()));
  if (!found.value()) co_return not_found(name);
  Result<reconciler::HealthInfo> health = co_await orchestrator->check_health_service(name);
  if (!health) co_return answer(health_check_failure(name, health.error()));
  co_return json_response(200, reconciler::to_json(health.value()));
}

boost::asio::awaitable<http::Response> list_service_logs(OrchestratorHandle orchestrator, RouteRequest& request) {
  auto counts = query_counts(request.http.query(), {"lines"});
  if (!counts.ok()) co_return std::move(counts.rejection());
  const std::optional<std::size_t> lines = counts.value()[0];
  std::string name(request.param("name"));
  Result<std::vector<reconciler::LogEntry>> entries = co_await orchestrator->list_service_logs(name, lines);
  if (!entries) co_return answer(logs_failure(name, entries.error()));
  PaginatedResponse<reconciler::LogEntry> body;
  // Counted before the next line moves the entries away. The total is the number of entries
  // returned, not of all that were ever logged.
  body.total = entries.value().size();
  body.data = std::move(entries).value();
  co_return json_response(200, body.to_json());
}

}  // namespace handlers
}  // namespace zorvane::api
