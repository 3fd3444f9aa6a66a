// A Runtime is not destroyed while another thread is still handing a
// completion to one of its executors: that thread's copy of the executor (a
// strand) would otherwise outlive the io_context's services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "zorvane/runtime/one_shot.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTeardown, WaitsForACompletionStillBeingHandedOver) {
  std::optional<detail::InFlightCompletion> in_flight(std::in_place);
  auto runtime = std::make_unique<Runtime>(2);
  runtime->start();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    runtime.reset();
    destroyed = true;
  });
  // A destructor that did not wait would be done long before this.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());
  in_flight.reset();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace zorvane::runtime
