// The log-pattern probe: a regular expression searched in the last 1000
// lines of the instance's standard-output log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zorvane/log/log.h"
#include "zorvane/platform/unique_fd.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/reconciler/health/health_support.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace {

using health_detail::kTarget;

constexpr std::size_t kWindowLines = 1000;
constexpr std::size_t kReadBuffer = 8192;

// The I/O error of content that is not UTF-8.
class TextCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "text"; }
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

ZorvaneError invalid_utf8() {
  static const TextCategory category;
  return ZorvaneError::io(std::error_code(1, category));
}

ZorvaneError os_error(int err) { return ZorvaneError::io(std::error_code(err, std::generic_category())); }

// The newest kWindowLines lines in file order, each slot's storage reused.
class LineWindow {
 public:
  LineWindow() : slots_(kWindowLines) {}

  // The slot the next line goes into, which drops the oldest once full.
  std::string& next_slot() {
    std::string& slot = slots_[(first_ + size_) % kWindowLines];
    if (size_ == kWindowLines) {
      first_ = (first_ + 1) % kWindowLines;
    } else {
      ++size_;
    }
    return slot;
  }

  // Oldest to newest, stopping at the first line `match` accepts.
  template <class Match>
  bool any_of(Match&& match) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (match(slots_[(first_ + i) % kWindowLines])) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> slots_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

// Reads the file from its start to its current end as lines (ended by a line
// feed, a carriage return before it dropped; a last line without one counts)
// and tells whether one of the last kWindowLines contains a match. Blocking;
// gives up (cancelled_error) once `abandoned` is raised.
Result<bool> search_log_tail(const std::filesystem::path& path, const RE2& re, const std::atomic<bool>& abandoned) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);

  LineWindow window;
  std::string partial;  // the start of a line that continues in the next read
  bool has_partial = false;
  const auto add_line = [&](std::string_view rest, bool ended_by_feed) -> bool {
    std::string& slot = window.next_slot();
    if (has_partial) {
      slot.swap(partial);
      slot.append(rest);
      partial.clear();
      has_partial = false;
    } else {
      slot.assign(rest);
    }
    if (ended_by_feed && !slot.empty() && slot.back() == '\r') slot.pop_back();
    return is_valid_utf8(slot);
  };

  char buffer[kReadBuffer];
  for (;;) {
    if (abandoned.load(std::memory_order_relaxed)) return runtime::cancelled_error();
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    for (std::size_t feed; (feed = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(feed + 1)) {
      if (!add_line(chunk.substr(0, feed), true)) return invalid_utf8();
    }
    if (!chunk.empty()) {
      partial.append(chunk);
      has_partial = true;
    }
  }
  if (has_partial && !add_line({}, false)) return invalid_utf8();
  return window.any_of([&re](const std::string& line) { return RE2::PartialMatch(line, re); });
}

}  // namespace

boost::asio::awaitable<Result<HealthStatus>> HealthChecker::check_log_pattern(const ServiceInstance& instance,
                                                                              const std::string& pattern,
                                                                              bool indicates_health) const {
  const std::string& service = instance.service.name;
  log::debug(kTarget, "Performing log pattern health check",
             {{"service", service}, {"pattern", pattern}, {"indicates_health", indicates_health}});

  // Compiled afresh on every run. The engine matches in linear time and has
  // no backreferences or look-around, which therefore fail to compile.
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    log::error(kTarget, "Invalid regex pattern for log health check",
               {{"service", service}, {"pattern", pattern}, {"error", re->error()}});
    co_return HealthStatus::unhealthy("Invalid pattern: " + re->error());
  }

  if (!instance.status.stdout_path) {
    log::debug(kTarget, "No stdout log path configured for pattern health check", {{"service", service}});
    co_return HealthStatus::unhealthy("No log file configured");
  }
  const std::filesystem::path& log_path = *instance.status.stdout_path;
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) {
    log::debug(kTarget, "Log file not found for pattern health check", {{"service", service}, {"log_path", log_path}});
    co_return HealthStatus::unhealthy("Log file not found");
  }

  // Reading and searching run on the blocking pool: a 10 MiB log must not
  // hold a runtime thread.
  health_detail::AbandonFlag abandon;
  auto job = [path = log_path, re, flag = abandon.shared()] { return search_log_tail(path, *re, *flag); };
  Result<bool> found = co_await runtime::run_blocking(job);
  if (!found) co_return std::move(found).error();

  if (*found == indicates_health) {
    if (log::enabled(health_detail::passed_level(instance))) {
      log::emit(health_detail::passed_level(instance), kTarget, "Log pattern health check passed",
                {{"service", service}, {"pattern", pattern}, {"pattern_found", *found}});
    }
    co_return HealthStatus::healthy();
  }
  log::warn(kTarget, "Log pattern health check failed",
            {{"service", service}, {"pattern", pattern}, {"pattern_found", *found}, {"indicates_health", indicates_health}});
  co_return HealthStatus::unhealthy(*found ? fmt::format("Pattern '{}' found in logs (indicates failure)", pattern)
                                           : fmt::format("Pattern '{}' not found in logs", pattern));
}

}  // namespace zorvane::reconciler
