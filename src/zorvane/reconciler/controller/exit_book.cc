#include "zorvane/reconciler/controller/exit_book.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zorvane/log/log.h"

namespace zorvane::reconciler {
namespace {
constexpr std::string_view kTarget = "zorvane::reconciler::controller";
}  // namespace

std::string describe_exit(const ProcessExit& exit, bool with_time) {
  std::string text;
  if (exit.exited) {
    text = fmt::format("exited with code {}", exit.code);
  } else if (const char* abbrev = ::sigabbrev_np(exit.signal); abbrev != nullptr) {
    text = fmt::format("killed by signal SIG{}", abbrev);
  } else {
    text = fmt::format("killed by signal {}", exit.signal);
  }
  if (with_time) text += " at " + format_rfc3339(exit.at);
  return text;
}

void ExitBook::expect(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  if (std::find(expected_.begin(), expected_.end(), pid) != expected_.end()) return;
  if (expected_.size() == kLimit) expected_.pop_front();
  expected_.push_back(pid);
}

void ExitBook::record(const std::string& name, const ProcessExit& exit) {
  bool expected = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(expected_.begin(), expected_.end(), exit.pid);
    if (it != expected_.end()) {
      expected = true;
      expected_.erase(it);
    }
    std::erase_if(exits_, [&](const Entry& e) { return e.name == name; });
    if (exits_.size() == kLimit) exits_.pop_front();
    exits_.push_back(Entry{name, exit});
    changes_.fetch_add(1, std::memory_order_release);
  }
  if (!expected) {
    log::warn(kTarget, fmt::format("Service '{}' process {} ended unexpectedly: {}", name, exit.pid,
                                   describe_exit(exit, false)));
  }
}

std::optional<ProcessExit> ExitBook::find(const std::string& name, std::uint32_t pid) const {
  std::lock_guard lock(mu_);
  for (const Entry& e : exits_) {
    if (e.name == name && e.exit.pid == pid) return e.exit;
  }
  return std::nullopt;
}

std::optional<ProcessExit> ExitBook::take(const std::string& name, std::uint32_t pid) {
  std::lock_guard lock(mu_);
  for (auto it = exits_.begin(); it != exits_.end(); ++it) {
    if (it->name == name && it->exit.pid == pid) {
      ProcessExit found = it->exit;
      exits_.erase(it);
      changes_.fetch_add(1, std::memory_order_release);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace zorvane::reconciler
