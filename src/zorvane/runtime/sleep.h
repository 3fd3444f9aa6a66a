// sleep_for: suspends the coroutine for a duration (saturating: any duration,
// however large, is valid; zero or negative completes at once after a trip
// through the executor).
//
//   auto slept = co_await runtime::sleep_for(std::chrono::milliseconds(100));
//   if (!slept) co_return;   // cancelled_error(): we were cancelled meanwhile
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "zorvane/result.h"

namespace zorvane::runtime {

boost::asio::awaitable<Result<void>> sleep_for(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<Result<void>> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace zorvane::runtime
