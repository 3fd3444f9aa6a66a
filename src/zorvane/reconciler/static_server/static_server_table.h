// The controller's table of running static servers: service name to
// StaticServerHandle, behind an asynchronous reader-writer lock whose write
// lock is held only to put in or take out one entry, never across a wait, a
// file or a network operation. At most one entry per name: an entry put in
// under a name already present replaces the earlier one, whose dropped
// sender signals that server to shut down.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/reconciler/static_server/static_server.h"
#include "zorvane/result.h"
#include "zorvane/runtime/async_rw_lock.h"

namespace zorvane::reconciler {

class StaticServerTable {
 public:
  // The locks fail only when the awaiting coroutine is cancelled while it
  // waits (the runtime's cancelled error); nothing changes then.
  boost::asio::awaitable<Result<void>> insert(std::string name, StaticServerHandle handle);
  // The entry, taken out of the table, or none.
  boost::asio::awaitable<Result<std::optional<StaticServerHandle>>> remove(std::string name);
  // Whether an entry for the name is present (shared lock).
  boost::asio::awaitable<Result<bool>> contains(std::string name);
  boost::asio::awaitable<Result<std::size_t>> size();
  // The names of the servers in the table (shared lock).
  boost::asio::awaitable<Result<std::vector<std::string>>> names();

 private:
  runtime::AsyncRwLock lock_;
  std::map<std::string, StaticServerHandle, std::less<>> servers_;
};

}  // namespace zorvane::reconciler
