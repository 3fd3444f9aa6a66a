// for_each_bounded: runs fn(item) for every item, at most `limit` at a time,
// and returns the results in the order they completed.
//
//   std::vector<ReconcileResult> results = co_await for_each_bounded(
//       std::move(work), 10, [&](WorkItem w) { return reconcile_one(std::move(w)); });
//
// fn takes an item by value and returns an awaitable. The items run as
// children of the calling coroutine on its executor when that is a strand
// (on a task's strand they interleave on that one task), else on a strand of
// their own; nothing is spawned that outlives the call. A
// new item starts as soon as one finishes. A limit of 0 is taken as 1.
//
// When the calling coroutine is cancelled (a time-out around the whole call),
// every item in flight is cancelled with it, no further item starts, and the
// call completes only after those items have ended, so every guard and permit
// they held has been released; it then throws operation_aborted like any
// cancelled coroutine. An exception escaping an item cancels the others and is
// rethrown once they have ended; report failures as values instead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

#include "zorvane/runtime/awaitable_traits.h"
#include "zorvane/runtime/strand.h"

namespace zorvane::runtime {

template <class Item, class Fn>
auto for_each_bounded(std::vector<Item> items, std::size_t limit, Fn fn)
    -> boost::asio::awaitable<std::vector<typename detail::awaitable_value<std::invoke_result_t<Fn&, Item>>::type>> {
  using R = typename detail::awaitable_value<std::invoke_result_t<Fn&, Item>>::type;
  std::vector<R> results;
  if (items.empty()) co_return results;
  results.reserve(items.size());

  // Shared by the workers; they all end before this frame does.
  std::atomic<std::size_t> next{0};
  std::mutex results_mu;

  auto worker = [&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = next++; i < items.size(); i = next++) {
      R r = co_await fn(std::move(items[i]));
      std::lock_guard lock(results_mu);
      results.push_back(std::move(r));
    }
  };

  // One at a time: a parallel group's cancellation of the other branches is
  // not safe from two threads at once.
  auto ex = serialized(co_await boost::asio::this_coro::executor);
  const std::size_t workers = std::min(std::max<std::size_t>(limit, 1), items.size());
  using Op = decltype(boost::asio::co_spawn(ex, worker(), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) ops.push_back(boost::asio::co_spawn(ex, worker(), boost::asio::deferred));

  auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(boost::asio::experimental::wait_for_one_error(), boost::asio::deferred);
  for (std::size_t i : order) {
    if (errors[i]) std::rethrow_exception(errors[i]);
  }
  co_return results;
}

}  // namespace zorvane::runtime
