/*
 * Passes the wait straight to the runtime's timer and returns its result unchanged.
 */
#include "desktop/core/clock.h"

#include "zorvane/runtime/sleep.h"

namespace zorvane::desktop {

boost::asio::awaitable<Result<void>> RuntimeClock::sleep(std::chrono::milliseconds duration) {
  co_return co_await runtime::sleep_for(duration);
}

}  // namespace zorvane::desktop
