// Clients that pipeline requests and never read an answer, for the tests
// and the benchmark of the HTTP core's back-pressure: each connects to
// 127.0.0.1:port and sends its whole pipeline at once; the connections stay
// open, unread, until the object dies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::testing {

class StalledClients {
 public:
  // `count` connections, each sending `request` `pipelined` times.
  StalledClients(uint16_t port, int count, const std::string& request, int pipelined);
  ~StalledClients();
  StalledClients(const StalledClients&) = delete;
  StalledClients& operator=(const StalledClients&) = delete;

  // The connections whose pipeline went out whole.
  int sent() const { return sent_; }

 private:
  std::vector<int> fds_;
  int sent_ = 0;
};

}  // namespace zorvane::testing
