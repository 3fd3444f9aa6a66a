/*
 * Counts table reads and records signals under one mutex, then forwards the call to the real host
 * system. The lock is released before each forwarded call, so a slow read of the host does not
 * block a test that looks at the counters.
 */
#include "support/observed_host_system.h"

#include <cerrno>

namespace zorvane::testing {

int ObservedHostSystem::process_table_reads() const {
  std::lock_guard lock(mu_);
  return process_table_reads_;
}

int ObservedHostSystem::socket_table_reads() const {
  std::lock_guard lock(mu_);
  return socket_table_reads_;
}

int ObservedHostSystem::socket_list_reads() const {
  std::lock_guard lock(mu_);
  return socket_list_reads_;
}

std::vector<ObservedHostSystem::SentSignal> ObservedHostSystem::sent_signals() const {
  std::lock_guard lock(mu_);
  return sent_;
}

Result<platform::ProcessTable> ObservedHostSystem::process_table() {
  {
    std::lock_guard lock(mu_);
    // Counted before the read, so a read that fails is counted as well.
    ++process_table_reads_;
  }
  return host_->process_table();
}

Result<platform::SocketTable> ObservedHostSystem::socket_table() {
  {
    std::lock_guard lock(mu_);
    ++socket_table_reads_;
  }
  return host_->socket_table();
}

Result<platform::SocketTable> ObservedHostSystem::socket_list() {
  {
    std::lock_guard lock(mu_);
    ++socket_list_reads_;
  }
  return host_->socket_list();
}

int ObservedHostSystem::send_signal(int target, int signal) {
  {
    std::lock_guard lock(mu_);
    sent_.push_back({target, signal});
  }
  // In RecordOnly mode a SIGTERM is recorded above and then refused here. Signal 0 delivers
  // nothing and only checks the target, so it still gets the host's real answer.
  if (delivery_ == Delivery::RecordOnly && signal != 0) return EPERM;
  // The host's guard asks the same questions of the same process.
  const Result<void> sent = host_->kill(target, signal);
  // kill() reports a Result, while this hook returns 0 or an errno value, so the error is turned
  // back into its number.
  return sent ? 0 : platform::signal_errno(sent.error());
}

}  // namespace zorvane::testing
