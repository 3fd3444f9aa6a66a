// The request time-out whose inner work runs on to its end.
//
// The work is a coroutine of its own, so that it can outlive the answer,
// started on the caller's own thread (runtime::start_here), where it runs
// inline up to its first wait. Work that needs no wait (most probes
// and reads) has its answer before start() returns: no timer is armed and
// nothing is waited for. Only work that really waits gets a timer, which the
// work cancels when it ends.
//
// Connections run without a strand, so once the work has waited it may end
// on another thread while the caller arms its timer or gives up. What they
// share sits behind one small lock, never held across a wait: the outcome is
// set, and the timer armed, cancelled or given up on, only under it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "zorvane/api/layers.h"
#include "zorvane/api/log_targets.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/saturating_time.h"
#include "zorvane/runtime/start_here.h"

namespace zorvane::api {
namespace {

namespace asio = boost::asio;

}  // namespace

// What the caller and the work share. The work holds it to its end; the
// caller lets go after the answer or the time-out.
struct TimedWork::State {
  State(http::Request&& r, std::shared_ptr<const Router> routes) : request(std::move(r)), router(std::move(routes)) {}

  http::Request request;
  std::shared_ptr<const Router> router;  // the routes stay while the work runs on
  // The matched route's extra time: set before the work's first wait, so
  // read by the caller once start() has returned.
  std::chrono::milliseconds extra_time{0};
  // Written by the work before it sets the outcome, read by the caller only
  // once the outcome is set.
  std::optional<http::Response> response;
  std::string failure;

  std::mutex mu;  // the three below
  // Set once, under the lock; read without it once set (an ended work's
  // outcome never changes, and who abandoned it no longer matters).
  std::atomic<Outcome> outcome{Outcome::Running};
  bool abandoned = false;                   // the caller answered 408
  // When the caller began to wait: the work's first wait, microseconds after
  // its start. Read only once abandoned, which a wait always came before.
  std::chrono::steady_clock::time_point waited_from;
  std::optional<asio::steady_timer> timer;  // armed only when the caller waits
};

namespace {

using Outcome = TimedWork::Outcome;

asio::awaitable<void> run(std::shared_ptr<TimedWork::State> work) {
  Outcome outcome = Outcome::Answered;
  try {
    Router::Match match = work->router->resolve(work->request);
    work->extra_time = match.extra_time;
    if (match.handler == nullptr) {
      work->response = std::move(match.answer);
    } else {
      RouteRequest route{work->request, std::move(match.params)};
      work->response.emplace(co_await (*match.handler)(route));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      outcome = Outcome::Aborted;
    } else {
      outcome = Outcome::Failed;
      work->failure = runtime::exception_text(std::current_exception());
    }
  } catch (...) {
    outcome = Outcome::Failed;
    work->failure = runtime::exception_text(std::current_exception());
  }
  bool abandoned = false;
  {
    std::lock_guard lock(work->mu);
    work->outcome.store(outcome, std::memory_order_release);
    abandoned = work->abandoned;
    if (work->timer) work->timer->cancel();
  }
  if (abandoned && outcome == Outcome::Answered) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - work->waited_from);
    log::warn(kTimeoutTarget, "Request finished after its time-out",
              {{"method", work->request.method},
               {"path", std::string(work->request.path())},
               {"status", work->response->status},
               {"elapsed_ms", static_cast<int64_t>(ms.count())}});
  }
}

}  // namespace

TimedWork TimedWork::start(const asio::any_io_executor& executor, const std::shared_ptr<const Router>& router,
                           http::Request& request) {
  // Taken from the thread's recycled blocks, like the coroutine frames.
  auto state = std::allocate_shared<State>(asio::recycling_allocator<State>(), std::move(request), router);
  runtime::start_here(executor, run(state));
  return TimedWork(std::move(state));
}

std::chrono::milliseconds TimedWork::limit(std::chrono::milliseconds request_timeout) const {
  const std::chrono::milliseconds room = std::chrono::milliseconds::max() - request_timeout;
  return request_timeout + std::min(state_->extra_time, room);
}

bool TimedWork::ended() const { return state_->outcome.load(std::memory_order_acquire) != Outcome::Running; }

asio::awaitable<void> TimedWork::wait(std::chrono::milliseconds limit) {
  const std::shared_ptr<State> state = state_;
  // The timer runs on the caller's executor, the one the work started on.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto now = std::chrono::steady_clock::now();
  const auto until = runtime::add(now, limit);
  // The timer is made and its wait started under the lock, so that the work
  // either finds it to cancel or has ended before, in which case the timer
  // expires at once. Cancelled by the work when it ends; an error is no
  // failure here.
  auto arm = [state, executor, now, until](auto handler) {
    std::lock_guard lock(state->mu);
    state->waited_from = now;
    const bool ended = state->outcome.load(std::memory_order_relaxed) != Outcome::Running;
    state->timer.emplace(executor, ended ? now : until);
    state->timer->async_wait(std::move(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(arm), token);
}

http::Response TimedWork::answer(http::Request& request) {
  State& work = *state_;
  Outcome outcome = work.outcome.load(std::memory_order_acquire);
  if (outcome == Outcome::Running) {
    std::lock_guard lock(work.mu);
    outcome = work.outcome.load(std::memory_order_relaxed);
    if (outcome == Outcome::Running) work.abandoned = true;
  }
  switch (outcome) {
    case Outcome::Answered:
      request = std::move(work.request);
      return std::move(*work.response);
    case Outcome::Failed:
      request = std::move(work.request);
      log::error(kTimeoutTarget, "Request handler failed", {{"error", work.failure}});
      return http::Response::empty(500);
    case Outcome::Aborted:
      request = std::move(work.request);
      return http::Response::empty(500);
    case Outcome::Running:
      break;
  }
  // The time ran out (or the caller was cancelled): the work goes on alone.
  // It only reads these while it runs.
  request.method = work.request.method;
  request.target = work.request.target;
  request.headers = work.request.headers;
  return http::Response::empty(408);
}

}  // namespace zorvane::api
