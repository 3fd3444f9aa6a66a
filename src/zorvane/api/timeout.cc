// The request time-out whose inner work runs on to its end.
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "zorvane/api/layers.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/strand.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::api {
namespace {

constexpr std::string_view kTarget = "zorvane::api::timeout";

// Runs the inner service as a task of its own; it holds the request and the
// service itself, so it can outlive the connection that asked.
boost::asio::awaitable<http::Response> run_inner(Service next, std::shared_ptr<http::Request> request,
                                                 std::shared_ptr<std::atomic<bool>> abandoned) {
  const auto start = std::chrono::steady_clock::now();
  http::Response response = co_await (*next)(*request);
  if (abandoned->load()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::warn(kTarget, "Request finished after its time-out",
              {{"method", request->method}, {"path", std::string(request->path())}, {"status", response.status},
               {"elapsed_ms", static_cast<int64_t>(ms.count())}});
  }
  co_return response;
}

}  // namespace

Service with_timeout(std::chrono::milliseconds limit, Service next) {
  return make_service([limit, next = std::move(next)](http::Request& request) -> boost::asio::awaitable<http::Response> {
    // The request moves into the task and comes back when the task ends in
    // time; after a time-out the caller keeps only what it needs to write
    // the 408 (version and flags are plain values and stay).
    std::string method = request.method;
    auto owned = std::make_shared<http::Request>(std::move(request));
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    const auto executor = co_await boost::asio::this_coro::executor;
    // The inner task runs on a strand of its own beside the connection's, not
    // inside it: it shares nothing with the connection but the request, which
    // it owns until it is handed back.
    const auto beside = runtime::strand_base(executor);
    runtime::TaskHandle<http::Response> task = runtime::spawn(beside, run_inner(next, owned, abandoned));
    runtime::JoinResult<http::Response> done = co_await task.join(limit);
    switch (done.status) {
      case runtime::JoinStatus::Completed:
        request = std::move(*owned);
        co_return std::move(*done.value);
      case runtime::JoinStatus::Panicked:
        request = std::move(*owned);
        log::error(kTarget, "Request handler failed", {{"error", done.panic}});
        co_return http::Response::empty(500);
      case runtime::JoinStatus::Aborted:
        request = std::move(*owned);
        co_return http::Response::empty(500);
      case runtime::JoinStatus::NotFinished:
        break;
    }
    abandoned->store(true);
    request.method = std::move(method);
    co_return http::Response::empty(408);
  });
}

}  // namespace zorvane::api
