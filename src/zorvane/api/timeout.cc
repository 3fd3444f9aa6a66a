// The request time-out whose inner work runs on to its end.
//
// The work is a coroutine of its own (co_spawn), so that it can outlive the
// answer, but it is started on the caller's own strand, where co_spawn runs
// it inline up to its first wait. Work that needs no wait (most probes and
// reads) has its answer before co_spawn returns: no timer is armed and
// nothing is waited for. Only work that really waits gets a timer, which the
// work cancels when it ends. Both sides run on the one strand, so the state
// they share needs no lock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

#include "zorvane/api/layers.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/saturating_time.h"

namespace zorvane::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zorvane::api::timeout";

enum class Outcome { Running, Answered, Failed, Aborted };

// What the caller and the work share. The work holds it to its end; the
// caller lets go after the answer or the time-out.
struct Work {
  http::Request request;
  std::shared_ptr<const Router> router;  // the routes stay while the work runs on
  Outcome outcome = Outcome::Running;
  std::optional<http::Response> response;
  std::string failure;
  bool abandoned = false;                 // the caller answered 408
  std::optional<asio::steady_timer> timer;  // armed only when the caller waits
};

asio::awaitable<void> run(std::shared_ptr<Work> work) {
  const auto start = std::chrono::steady_clock::now();
  try {
    Router::Match match = work->router->resolve(work->request);
    if (match.handler == nullptr) {
      work->response = std::move(match.answer);
    } else {
      RouteRequest route{work->request, std::move(match.params)};
      http::Response response = co_await (*match.handler)(route);
      work->response = std::move(response);
    }
    work->outcome = Outcome::Answered;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      work->outcome = Outcome::Aborted;
    } else {
      work->outcome = Outcome::Failed;
      work->failure = runtime::exception_text(std::current_exception());
    }
  } catch (...) {
    work->outcome = Outcome::Failed;
    work->failure = runtime::exception_text(std::current_exception());
  }
  if (work->timer) work->timer->cancel();
  // co_spawn ends a task that never waited with a post, so that its
  // completion handler does not run inside co_spawn itself. Ours is
  // `detached` and does nothing; marking the task as having switched skips
  // that round trip through the scheduler for every request answered inline.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
  if (work->abandoned && work->outcome == Outcome::Answered) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::warn(kTarget, "Request finished after its time-out",
              {{"method", work->request.method},
               {"path", std::string(work->request.path())},
               {"status", work->response->status},
               {"elapsed_ms", static_cast<int64_t>(ms.count())}});
  }
}

}  // namespace

asio::awaitable<http::Response> answer_in_time(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
                                               const std::shared_ptr<const Router>& router, http::Request& request) {
  auto work = std::make_shared<Work>();
  work->request = std::move(request);
  work->router = router;
  asio::co_spawn(executor, run(work), asio::detached);
  if (work->outcome == Outcome::Running) {
    work->timer.emplace(executor, runtime::add(std::chrono::steady_clock::now(), limit));
    boost::system::error_code ec;
    co_await work->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  switch (work->outcome) {
    case Outcome::Answered:
      request = std::move(work->request);
      co_return std::move(*work->response);
    case Outcome::Failed:
      request = std::move(work->request);
      log::error(kTarget, "Request handler failed", {{"error", work->failure}});
      co_return http::Response::empty(500);
    case Outcome::Aborted:
      request = std::move(work->request);
      co_return http::Response::empty(500);
    case Outcome::Running:
      break;
  }
  // The time ran out (or this caller was cancelled): the work goes on alone.
  work->abandoned = true;
  request.method = work->request.method;
  request.target = work->request.target;
  request.headers = work->request.headers;
  co_return http::Response::empty(408);
}

}  // namespace zorvane::api
