/*
 * Keeps, under one mutex, a map from service name to the last recorded end and the processes still
 * watched or expected to end. watch and expect each set a flag on a process; record removes that
 * process, stores its end and warns unless the expected flag was set. find and take then answer
 * only for the pid of that stored end. Changes to the stored ends bump changes_, which a reader
 * can compare without taking the lock.
 */
#include "zorvane/reconciler/controller/exit_book.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/log_targets.h"

namespace zorvane::reconciler {
std::string describe_exit(const ProcessExit& exit, bool with_time) {
  std::string text;
  if (exit.exited) {
    text = fmt::format("exited with code {}", exit.code);
  } else if (const char* abbrev = ::sigabbrev_np(exit.signal); abbrev != nullptr) {
    // The abbreviation comes without its prefix ("KILL" for SIGKILL), hence the SIG here; a number
    // without one, such as 200, gives null and falls to the branch below.
    text = fmt::format("killed by signal SIG{}", abbrev);
  } else {
    text = fmt::format("killed by signal {}", exit.signal);
  }
  if (with_time) text += " at " + format_rfc3339(exit.at);
  return text;
}

void ExitBook::watch(const std::string& name, std::uint32_t pid) {
  std::lock_guard lock(mu_);
  entries_[name].processes[pid].watched = true;
}

void ExitBook::expect(const std::string& name, std::uint32_t pid) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[name];
  // An expectation nobody here will meet (a process with no reaper here, an
  // adopted one) is kept for the latest stop only.
  std::erase_if(entry.processes, [pid](const auto& p) { return p.first != pid && !p.second.watched; });
  entry.processes[pid].expected = true;
}

// Returns a copy, so nothing of the map is used after the lock is released; an unknown name or pid
// reads as both flags false and adds no entry.
ExitBook::Process ExitBook::process_of(std::string_view name, std::uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return {};
  const auto process = it->second.processes.find(pid);
  return process == it->second.processes.end() ? Process{} : process->second;
}

bool ExitBook::expected(std::string_view name, std::uint32_t pid) const { return process_of(name, pid).expected; }

bool ExitBook::watching(std::string_view name, std::uint32_t pid) const { return process_of(name, pid).watched; }

void ExitBook::record(const std::string& name, const ProcessExit& exit) {
  bool expected = false;
  {
    // Reading the flag, erasing the process and storing the end share one lock, so an expectation
    // counts only if expect ran before this point, and it serves once.
    std::lock_guard lock(mu_);
    Entry& entry = entries_[name];
    if (auto it = entry.processes.find(exit.pid); it != entry.processes.end()) {
      expected = it->second.expected;
      entry.processes.erase(it);
    }
    entry.last = exit;
    changes_.fetch_add(1, std::memory_order_release);
  }
  if (!expected) {
    log::warn(kControllerTarget, fmt::format("Service '{}' process {} ended unexpectedly: {}", name, exit.pid,
                                   describe_exit(exit, false)));
  }
}

std::optional<ProcessExit> ExitBook::find(std::string_view name, std::uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.last || it->second.last->pid != pid) return std::nullopt;
  return it->second.last;
}

std::optional<ProcessExit> ExitBook::take(std::string_view name, std::uint32_t pid) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.last || it->second.last->pid != pid) return std::nullopt;
  // exchange empties the stored optional; a plain move would leave it engaged, and find would
  // still report an end.
  std::optional<ProcessExit> found = std::exchange(it->second.last, std::nullopt);
  if (it->second.processes.empty()) entries_.erase(it);
  changes_.fetch_add(1, std::memory_order_release);
  return found;
}

std::vector<std::pair<std::string, std::uint32_t>> ExitBook::watched() const {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, entry] : entries_) {
    for (const auto& [pid, process] : entry.processes) {
      if (process.watched) out.emplace_back(name, pid);
    }
  }
  return out;
}

// keep runs with the mutex held, so it must not call back into the book. If it turns down both
// names, a watched and expected "orphan" stays with both flags, while "gone", holding just an end,
// is erased. The count rises by one per call, however many ends go.
void ExitBook::prune(const std::function<bool(std::string_view)>& keep) {
  std::lock_guard lock(mu_);
  bool dropped_exit = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (keep(it->first)) {
      ++it;
      continue;
    }
    Entry& entry = it->second;
    dropped_exit = dropped_exit || entry.last.has_value();
    entry.last.reset();
    std::erase_if(entry.processes, [](const auto& p) { return !p.second.watched; });
    it = entry.processes.empty() ? entries_.erase(it) : std::next(it);
  }
  if (dropped_exit) changes_.fetch_add(1, std::memory_order_release);
}

std::size_t ExitBook::names() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zorvane::reconciler
