// A CleanupControl for tests: a per-name lock the test can hold itself, and a
// record of every stop asked for. Stops go through stop_process on the given
// system, or are only recorded when there is none; while stops are held they
// wait, once recorded, until the test releases them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/platform/system.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/runtime/async_mutex.h"
#include "zorvane/runtime/cancel_token.h"

namespace zorvane::testing {

class RecordingCleanupControl final : public reconciler::CleanupControl {
 public:
  struct Stop {
    std::string name;
    uint32_t pid;
    std::chrono::nanoseconds grace;
    bool operator==(const Stop&) const = default;
  };

  explicit RecordingCleanupControl(platform::System* system = nullptr) : system_(system) {}

  // Every later stop of `name` fails with ZorvaneError::service_control(message),
  // sending nothing.
  void fail_stops(std::string name, std::string message);
  // The lock of one name, for a test that holds it itself.
  runtime::AsyncMutex& mutex(const std::string& name);
  // Every later stop waits after it was recorded until release_stops().
  void hold_stops();
  void release_stops();
  // Stops waiting now, and the most that ever waited at once.
  size_t stops_held() const;
  size_t most_stops_held() const;
  // The most stops that ran at once, each from its record to its end.
  size_t most_stops_at_once() const;

  // `name`'s process `pid` is waited for by a reaper here (as the
  // controller's exit book would say), or, with false, its end was recorded.
  void reap_here(const std::string& name, uint32_t pid, bool waiting = true);

  std::vector<Stop> stops() const;
  // Names whose lock was granted, in order.
  std::vector<std::string> locked() const;

  boost::asio::awaitable<Result<std::unique_ptr<Lock>>> lock_service(std::string name) override;
  boost::asio::awaitable<Result<void>> stop_process_group(std::string name, uint32_t pid,
                                                          std::chrono::nanoseconds grace) override;
  bool reaped_here(std::string_view name, uint32_t pid) const override;
  std::uint64_t reaped_ends() const override;

 private:
  platform::System* system_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<runtime::AsyncMutex>> mutexes_;
  std::map<std::string, std::string> stop_failures_;
  std::vector<Stop> stops_;
  std::vector<std::string> locked_;
  std::optional<runtime::CancelToken> gate_;  // released when cancelled
  size_t held_ = 0;
  size_t most_held_ = 0;
  size_t running_ = 0;
  size_t most_running_ = 0;
  std::map<std::string, uint32_t, std::less<>> reaped_;
  std::uint64_t ends_ = 0;
};

}  // namespace zorvane::testing
