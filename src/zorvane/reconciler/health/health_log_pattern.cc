// The log-pattern probe: a regular expression searched in the last 1000
// lines of the instance's standard-output log, read back from its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zorvane/log/log.h"
#include "zorvane/platform/unique_fd.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/reconciler/health/health_support.h"
#include "zorvane/reconciler/health/log_targets.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace {

constexpr std::size_t kWindowLines = 1000;
// Read back from the end in blocks of this size.
constexpr std::size_t kReadBlock = 64 * 1024;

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

// Where the window starts: the offset just after the line feed that ends the
// line before the last kWindowLines lines (a line feed that is the file's
// last byte ends its last line and opens none), or 0 when the file holds no
// more lines than that. Read back from `end` in blocks, so the cost follows
// the window, not the file; the blocks read are kept in `blocks` (the last
// one first) for the search to use.
Result<off_t> window_start(int fd, off_t end, std::vector<std::string>& blocks, const std::atomic<bool>& abandoned) {
  std::size_t feeds = 0;
  off_t pos = end;
  bool last_byte = true;
  while (pos > 0) {
    if (abandoned.load(std::memory_order_relaxed)) return runtime::cancelled_error();
    const off_t from = pos > static_cast<off_t>(kReadBlock) ? pos - static_cast<off_t>(kReadBlock) : 0;
    std::string& block = blocks.emplace_back(static_cast<std::size_t>(pos - from), '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      const ssize_t n = ::pread(fd, block.data() + got, block.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      if (n == 0) return os_error(EIO);  // shorter than its size a moment ago: read what was there
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = block.size(); i-- > 0;) {
      if (block[i] != '\n') {
        last_byte = false;
        continue;
      }
      if (std::exchange(last_byte, false)) continue;
      if (++feeds == kWindowLines) return from + static_cast<off_t>(i) + 1;
    }
    pos = from;
  }
  return off_t{0};
}

// Reads the last kWindowLines lines of the file (ended by a line feed, a
// carriage return before it dropped; a last line without one counts) and
// tells whether one of them contains a match, searching them oldest first
// up to the first match; a line met on the way that is not UTF-8 is the
// I/O error of invalid text. Blocking; gives up (cancelled_error) once
// `abandoned` is raised.
Result<bool> search_log_tail(const std::filesystem::path& path, const RE2& re, const std::atomic<bool>& abandoned) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  // What the file holds now; what the service writes meanwhile is for the next check.
  const off_t end = st.st_size;

  std::vector<std::string> blocks;
  ZORVANE_TRY_ASSIGN(const off_t start, window_start(fd.get(), end, blocks, abandoned));
  // The blocks, oldest first, joined from the window's start.
  std::string window;
  window.reserve(static_cast<std::size_t>(end - start));
  std::size_t skip = 0;
  for (const std::string& block : blocks) skip += block.size();
  skip -= static_cast<std::size_t>(end - start);
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    window.append(std::string_view(*block).substr(std::min(skip, block->size())));
    skip -= std::min(skip, block->size());
    std::string().swap(*block);
  }

  std::string_view rest = window;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return invalid_utf8();
    if (RE2::PartialMatch(line, re)) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<Result<HealthStatus>> HealthChecker::check_log_pattern(const ServiceInstance& instance,
                                                                              const std::string& pattern,
                                                                              bool indicates_health) const {
  const std::string& service = instance.service.name;
  log::debug(kHealthTarget, "Performing log pattern health check",
             {{"service", service}, {"pattern", pattern}, {"indicates_health", indicates_health}});

  // Compiled afresh on every run. The engine matches in linear time and has
  // no backreferences or look-around, which therefore fail to compile.
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    log::error(kHealthTarget, "Invalid regex pattern for log health check",
               {{"service", service}, {"pattern", pattern}, {"error", re->error()}});
    co_return HealthStatus::unhealthy("Invalid pattern: " + re->error());
  }

  if (!instance.status.stdout_path) {
    log::debug(kHealthTarget, "No stdout log path configured for pattern health check", {{"service", service}});
    co_return HealthStatus::unhealthy("No log file configured");
  }
  const std::filesystem::path& log_path = *instance.status.stdout_path;
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) {
    log::debug(kHealthTarget, "Log file not found for pattern health check", {{"service", service}, {"log_path", log_path}});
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
      log::emit(health_detail::passed_level(instance), kHealthTarget, "Log pattern health check passed",
                {{"service", service}, {"pattern", pattern}, {"pattern_found", *found}});
    }
    co_return HealthStatus::healthy();
  }
  log::warn(kHealthTarget, "Log pattern health check failed",
            {{"service", service}, {"pattern", pattern}, {"pattern_found", *found}, {"indicates_health", indicates_health}});
  co_return HealthStatus::unhealthy(*found ? fmt::format("Pattern '{}' found in logs (indicates failure)", pattern)
                                           : fmt::format("Pattern '{}' not found in logs", pattern));
}

}  // namespace zorvane::reconciler
