#include "zorvane/reconciler/controller/process_termination.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/log_targets.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/sleep.h"
#include "zorvane/text.h"
#include "zorvane/utils/duration.h"

namespace zorvane::reconciler {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kProbeInterval = 500ms;
constexpr int kVerificationChecks = static_cast<int>(kKillWait / kProbeInterval);
constexpr std::chrono::milliseconds kPortCheckInterval = 100ms;

class RealPacer final : public Pacer {
 public:
  asio::awaitable<Result<void>> pause(std::chrono::nanoseconds duration) override {
    co_return co_await runtime::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

// What a signal-0 probe tells: the target exists, it does not (ESRCH, the only
// error that means so), or the probe failed otherwise (EPERM, say).
enum class Probe { Present, Gone, Failed };

Probe probe(platform::System& system, int64_t target) {
  const Result<void> sent = system.kill(target, 0);
  if (sent) return Probe::Present;
  return platform::is_no_such_process(sent.error()) ? Probe::Gone : Probe::Failed;
}

// The leader first; once it is gone, whatever is left of its group.
Probe probe_group(platform::System& system, uint32_t pid) {
  const Probe leader = probe(system, pid);
  return leader == Probe::Gone ? probe(system, -static_cast<int64_t>(pid)) : leader;
}

std::string errno_text(const ZorvaneError& error) {
  const int code = platform::signal_errno(error);
  return code != 0 ? platform::describe_errno(code) : error.to_string();
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// `ps -p PID -o stat=` names a zombie: it ran, exited 0 and printed a state
// beginning with "Z". The command runs on the blocking pool; the only error is
// the cancellation of the waiting task.
asio::awaitable<Result<bool>> ps_says_zombie(platform::System& system, uint32_t pid) {
  auto ask = [&system, pid] { return system.ps_stat(pid); };
  const Result<platform::CommandOutput> out = co_await runtime::run_blocking(ask);
  if (!out) {
    if (runtime::is_cancelled(out.error())) co_return out.error();
    co_return false;
  }
  co_return out->exit_code == 0 && trim(lossy_utf8(out->out)).starts_with("Z");
}

// True when every member of the group but its leader is a zombie (or none is left).
bool others_all_zombies(const platform::ProcessTable& table, uint32_t pid) {
  for (const uint32_t member : table.group_members(pid)) {
    const platform::ProcessEntry* entry = table.find(member);
    if (member != pid && entry != nullptr && !entry->zombie()) return false;
  }
  return true;
}

// One check of the verification after SIGKILL: true when the group counts as dead.
asio::awaitable<Result<bool>> verify_dead(platform::System& system, uint32_t pid, int k) {
  const Probe leader = probe(system, pid);
  if (leader == Probe::Failed) co_return false;
  if (leader == Probe::Gone) {
    bool dead = probe(system, -static_cast<int64_t>(pid)) == Probe::Gone;
    if (!dead) {
      // The leader is reaped; members of its group are dying or zombies.
      const Result<platform::ProcessTable> table = system.process_table();
      dead = table && others_all_zombies(*table, pid);
    }
    if (dead) log::debug(kControllerTarget, fmt::format("Process {} confirmed dead and reaped after SIGKILL (iteration {})", pid, k));
    co_return dead;
  }
  const Result<platform::ProcessTable> table = system.process_table();
  const platform::ProcessEntry* entry = table ? table->find(pid) : nullptr;
  bool zombie = entry != nullptr && entry->zombie();
  if (!zombie) {
    ZORVANE_CO_TRY_ASSIGN(zombie, co_await ps_says_zombie(system, pid));
  }
  if (zombie && table) zombie = others_all_zombies(*table, pid);
  if (zombie) {
    log::debug(kControllerTarget,
               fmt::format("Process {} is zombie (waiting to be reaped) - considered dead (iteration {})", pid, k));
  }
  co_return zombie;
}

}  // namespace

Pacer& real_pacer() {
  static RealPacer pacer;
  return pacer;
}

asio::awaitable<Result<void>> stop_process(platform::System& system, std::string_view service_name, uint32_t pid,
                                           std::chrono::nanoseconds grace, Pacer& pacer) {
  const int64_t group = -static_cast<int64_t>(pid);
  log::info(kControllerTarget, fmt::format("Stopping service '{}' (PID {}, PGID {}) with timeout {}", service_name, pid, pid,
                                 format_duration(grace)));
  // A pid that names no service's group (0, 1, beyond the signed range, this
  // process or its group) is refused before anything is sent.
  ZORVANE_CO_TRY(system.check_signal_target(group, SIGTERM));

  const Result<void> term = system.kill(group, SIGTERM);
  if (term) {
    log::debug(kControllerTarget, fmt::format("Sent SIGTERM to process group {}", pid));
  } else if (platform::is_no_such_process(term.error())) {
    log::debug(kControllerTarget, fmt::format("Process group {} already dead", pid));
    co_return ok();
  } else {
    log::warn(kControllerTarget, fmt::format("Failed to send SIGTERM to process group {}: {}", pid, errno_text(term.error())));
  }

  const int64_t grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
  const int64_t probes = std::max<int64_t>(1, grace_ms / kProbeInterval.count());
  for (int64_t k = 1; k <= probes; ++k) {
    ZORVANE_CO_TRY(co_await pacer.pause(kProbeInterval));
    if (probe_group(system, pid) == Probe::Gone) {
      log::debug(kControllerTarget, fmt::format("Process group {} terminated gracefully after {} iterations", pid, k));
      co_return ok();
    }
  }
  if (probe_group(system, pid) != Probe::Present) co_return ok();
  log::warn(kControllerTarget, fmt::format("Process group {} did not terminate gracefully, sending SIGKILL", pid));

  const Result<void> kill = system.kill(group, SIGKILL);
  if (!kill && !platform::is_no_such_process(kill.error())) {
    log::warn(kControllerTarget, fmt::format("Failed to SIGKILL process group {}: {}", pid, errno_text(kill.error())));
  }
  for (int k = 1; k <= kVerificationChecks; ++k) {
    ZORVANE_CO_TRY(co_await pacer.pause(kProbeInterval));
    ZORVANE_CO_TRY_ASSIGN(const bool dead, co_await verify_dead(system, pid, k));
    if (dead) co_return ok();
  }
  log::warn(kControllerTarget,
            fmt::format("Process {} survived SIGKILL after 10 seconds - may be in zombie/uninterruptible state", pid));
  co_return ZorvaneError::service_control(fmt::format(
      "Process {} failed to die after SIGKILL (10s timeout). Process may be in zombie/uninterruptible state.", pid));
}

Result<std::optional<uint32_t>> check_port_ownership(platform::System& system, uint16_t port) {
  // Mostly asked of a port that is free (a stopped service's): the list of
  // sockets, whose cost follows the sockets alone, tells so without reading
  // any process's descriptors. Every socket a process can hold is in it.
  if (const Result<platform::SocketTable> listed = system.socket_list()) {
    const auto& entries = listed->entries();
    const bool on_port = std::any_of(entries.begin(), entries.end(),
                                     [port](const platform::SocketEntry& e) { return e.local_port == port; });
    if (!on_port) return std::nullopt;
  }
  Result<platform::SocketTable> table = system.socket_table();
  if (!table) return ZorvaneError::process("Failed to get sockets: " + table.error().message());
  return table->port_owner(port);
}

asio::awaitable<Result<void>> wait_for_port_release(platform::System& system, uint16_t port,
                                                    std::chrono::nanoseconds timeout, Pacer& pacer) {
  const auto start = pacer.now();
  for (;;) {
    const Result<std::optional<uint32_t>> owner = check_port_ownership(system, port);
    const bool expired = pacer.now() - start > timeout;
    if (owner && !owner->has_value()) {
      log::debug(kControllerTarget, fmt::format("Port {} successfully released", port));
      co_return ok();
    }
    if (owner && expired) {
      co_return ZorvaneError::timeout(fmt::format("Port {} not released after {} (still owned by PID {})", port,
                                                  format_duration(timeout), **owner));
    }
    if (!owner) {
      log::warn(kControllerTarget, fmt::format("Error checking port {} ownership: {}", port, owner.error().to_string()));
      if (expired) {
        co_return ZorvaneError::timeout(
            fmt::format("Port {} release verification timed out after {}", port, format_duration(timeout)));
      }
    }
    ZORVANE_CO_TRY(co_await pacer.pause(kPortCheckInterval));
  }
}

}  // namespace zorvane::reconciler
