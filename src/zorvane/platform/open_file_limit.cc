/*
 * Raises the soft open-file limit to the hard one and keeps the soft limit found before the first
 * raise, from which a child's limit is made.
 */
#include "zorvane/platform/open_file_limit.h"

#include <atomic>
#include <cerrno>

namespace zorvane::platform {
namespace {

// The inherited soft limit once the raise changed it; RLIM_INFINITY before.
std::atomic<rlim_t> children_soft{RLIM_INFINITY};
std::atomic<bool> raised{false};

}  // namespace

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit limit;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) {
    limit.error = errno;
    return limit;
  }
  limit.inherited = raised.load() ? children_soft.load() : now.rlim_cur;
  limit.soft = now.rlim_cur;
  limit.hard = now.rlim_max;
  // With no room to raise, `raised` stays as it was.
  if (now.rlim_cur >= now.rlim_max) return limit;
  const rlimit wanted{now.rlim_max, now.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    limit.error = errno;
    return limit;
  }
  // The first successful raise alone sets the children's limit. From soft 1024 and hard 4096,
  // children get 1024 and 4096, even if a later call raises from another value.
  if (!raised.exchange(true)) children_soft.store(now.rlim_cur);
  limit.soft = now.rlim_max;
  return limit;
}

std::optional<rlimit> child_open_file_limit() {
  if (!raised.load()) return std::nullopt;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
  const rlim_t soft = children_soft.load();
  // A child's soft limit is only ever lowered here.
  if (soft >= now.rlim_cur) return std::nullopt;
  return rlimit{soft, now.rlim_max};
}

}  // namespace zorvane::platform
