/*
 * Reads the listening ports when first asked and answers from that sorted list afterwards.
 */
#include "zorvane/reconciler/health/listener_reading.h"

#include <algorithm>

#include "zorvane/platform/sock_diag.h"

namespace zorvane::reconciler {

ListenerReading::ListenerReading() : ListenerReading(&platform::sock_diag::loopback_listener_ports) {}

ListenerReading::ListenerReading(Reader reader) : reader_(std::move(reader)) {}

bool ListenerReading::reachable(std::uint16_t port) {
  // Held during the read as well, so checks asking together wait for one reading.
  std::lock_guard lock(mu_);
  if (!ports_) {
    ++readings_;
    std::vector<std::uint16_t> read;
    // The emptied list still counts as read, so a failure is not retried.
    if (reader_(read) != 0) read.clear();
    std::sort(read.begin(), read.end());
    ports_ = std::move(read);
  }
  return std::binary_search(ports_->begin(), ports_->end(), port);
}

int ListenerReading::readings() const {
  std::lock_guard lock(mu_);
  return readings_;
}

}  // namespace zorvane::reconciler
