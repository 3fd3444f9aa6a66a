#include "zorvane/platform/system.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace zorvane::platform {
namespace {

std::atomic<System*> g_override{nullptr};

}  // namespace

std::unique_ptr<NetworkWatch> System::watch_network() { return nullptr; }

bool System::is_zombie(uint32_t pid) {
  auto p = process(pid);
  return p && p->zombie();
}

std::optional<WallClock::time_point> System::start_time(uint32_t pid) {
  auto p = process(pid);
  if (!p) return std::nullopt;
  return p->start_time;
}

std::optional<StartStamp> System::start_stamp(uint32_t pid) {
  const std::optional<ProcessEntry> p = process(pid);
  if (!p || !p->start_ticks) return std::nullopt;
  std::string boot = boot_id();
  if (boot.empty()) return std::nullopt;
  return StartStamp{*p->start_ticks, std::move(boot)};
}

std::vector<ProcessEntry> System::ancestors() {
  // The depth bound only stops a cycle that a table read mid-change could show.
  constexpr int kMaxDepth = 256;
  std::vector<ProcessEntry> chain;
  std::optional<ProcessEntry> current = process(self_pid());
  for (int depth = 0; current && current->ppid > 1 && depth < kMaxDepth; ++depth) {
    current = process(current->ppid);
    if (current) chain.push_back(*current);
  }
  return chain;
}

void System::forget_ancestors() {
  std::lock_guard lock(ancestors_mu_);
  remembered_ancestors_.reset();
}

bool System::is_live_ancestor(uint32_t pid) {
  std::optional<ProcessEntry> remembered;
  const uint32_t self = self_pid();
  {
    std::lock_guard lock(ancestors_mu_);
    // A forked copy of this process has ancestors of its own.
    if (!remembered_ancestors_ || remembered_for_ != self) {
      remembered_for_ = self;
      remembered_ancestors_ = ancestors();
    }
    const auto& list = *remembered_ancestors_;
    const auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& a) { return a.pid == pid; });
    if (it == list.end()) return false;
    remembered = *it;
  }
  const std::optional<ProcessEntry> now = process(pid);
  return now && now->same_process(*remembered);
}

bool System::is_self_or_ancestor(uint32_t pid) {
  if (pid == self_pid()) return true;
  const uint32_t leader = thread_group(pid).value_or(pid);
  return leader == self_pid() || is_live_ancestor(leader);
}

const char* System::refusal(int64_t target, uint64_t id) {
  if (id <= 1 || id > static_cast<uint64_t>(kMaxPid)) {
    // 0 is the caller's own group, -1 every process it may signal, and an id
    // beyond the signed range would wrap into one of those forms.
    return "not the id of a service process";
  }
  const auto pid = static_cast<uint32_t>(id);
  if (pid == self_pid()) return "it is this process";
  if (pid == self_pgid()) return "it is this process's own group";
  // kill(2) takes the id of any thread for its whole process. A thread's id
  // names no group, but a marker naming one is ours all the same: refused
  // as a group too, as this process's own pid is.
  const uint32_t leader = thread_group(pid).value_or(pid);
  if (leader == self_pid()) return "it is a thread of this process";
  if (target > 0) {
    if (is_live_ancestor(leader)) {
      return leader == pid ? "it is an ancestor of this process" : "it is a thread of an ancestor of this process";
    }
    return nullptr;
  }
  if (leader != pid && is_live_ancestor(leader)) return "it is a thread of an ancestor of this process";
  // Groups change hands rarely and are signalled rarely: read afresh.
  for (const ProcessEntry& a : ancestors()) {
    if (a.pid == pid || a.pgid == pid) return "it is the process group of an ancestor of this process";
  }
  return nullptr;
}

Identity System::identity(uint32_t pid, const RecordedStart& recorded, WallClock::duration tolerance) {
  if (!check_signal_target(pid, 0).ok()) return Identity::Different;
  auto p = process(pid);
  if (!p) return Identity::Gone;
  return is_recorded_process(*p, recorded, boot_id(), boot_time(), tolerance) ? Identity::Same : Identity::Different;
}

Identity System::identity(const ProcessTable& table, uint32_t pid, const RecordedStart& recorded,
                          WallClock::duration tolerance) {
  if (!check_signal_target(pid, 0).ok()) return Identity::Different;
  return table.identity(pid, recorded, tolerance);
}

Result<void> System::check_signal_target(int64_t target, int signal) {
  // The magnitude without overflow, even for INT64_MIN.
  const uint64_t id = target < 0 ? 0 - static_cast<uint64_t>(target) : static_cast<uint64_t>(target);
  const char* reason = refusal(target, id);
  if (reason == nullptr) return ok();
  return ZorvaneError::process(fmt::format("Refusing to send signal {} to {} {}: {}", signal,
                                           target < 0 ? "process group" : "process", id, reason));
}

Result<void> System::kill(int64_t target, int signal) {
  ZORVANE_TRY(check_signal_target(target, signal));
  const int err = send_signal(static_cast<int>(target), signal);
  if (err != 0) return ZorvaneError::io(std::error_code(err, std::system_category()));
  return ok();
}

Result<CommandOutput> System::ps_stat(uint32_t pid) {
  return run_command({"ps", "-p", std::to_string(pid), "-o", "stat="});
}

System& default_system() {
  if (System* s = g_override.load(std::memory_order_acquire)) return *s;
  static const std::unique_ptr<System> os = make_os_system();
  return *os;
}

ScopedDefaultSystem::ScopedDefaultSystem(System& system)
    : previous_(g_override.exchange(&system, std::memory_order_acq_rel)) {}

ScopedDefaultSystem::~ScopedDefaultSystem() { g_override.store(previous_, std::memory_order_release); }

int signal_errno(const ZorvaneError& error) {
  if (error.kind() != ErrorKind::Io || error.io_error().category() != std::system_category()) return 0;
  return error.io_error().value();
}

bool is_no_such_process(const ZorvaneError& error) { return signal_errno(error) == ESRCH; }

std::string describe_errno(int errnum) {
  std::string description = std::error_code(errnum, std::system_category()).message();
#if defined(__GLIBC__)
  const char* name = strerrorname_np(errnum);  // null for an unknown errno
#else
  const char* name = nullptr;
#endif
  if (name == nullptr) return description;
  return fmt::format("{}: {}", name, description);
}

}  // namespace zorvane::platform
