/*
 * Each operation is a coroutine that first awaits the lock and hands a failed wait back to its
 * caller before it touches the map. The two that change the map take the write side, the others
 * the read side. Handles move in and out whole, so whoever ends up holding one decides when its
 * server is signalled.
 */
#include "zorvane/reconciler/static_server/static_server_table.h"

#include <utility>

namespace zorvane::reconciler {

boost::asio::awaitable<Result<void>> StaticServerTable::insert(std::string name, StaticServerHandle handle) {
  // Declared before the guard so that it dies after the lock is released:
  // a replaced entry's sender is dropped outside the lock.
  std::optional<StaticServerHandle> replaced;
  ZORVANE_CO_TRY_ASSIGN(auto guard, co_await lock_.write());
  // When the name is already present, try_emplace leaves its arguments unmoved, so `handle` still
  // holds the new server for the assignment below; plain emplace gives no such promise.
  auto [at, inserted] = servers_.try_emplace(std::move(name), std::move(handle));
  if (!inserted) {
    replaced.emplace(std::move(at->second));
    at->second = std::move(handle);
  }
  co_return ok();
}

boost::asio::awaitable<Result<std::optional<StaticServerHandle>>> StaticServerTable::remove(std::string name) {
  std::optional<StaticServerHandle> taken;
  ZORVANE_CO_TRY_ASSIGN(auto guard, co_await lock_.write());
  if (auto it = servers_.find(name); it != servers_.end()) {
    taken.emplace(std::move(it->second));
    servers_.erase(it);
  }
  guard.release();
  co_return taken;
}

boost::asio::awaitable<Result<bool>> StaticServerTable::contains(std::string name) {
  ZORVANE_CO_TRY_ASSIGN(auto guard, co_await lock_.read());
  co_return servers_.contains(name);
}

boost::asio::awaitable<Result<std::size_t>> StaticServerTable::size() {
  ZORVANE_CO_TRY_ASSIGN(auto guard, co_await lock_.read());
  co_return servers_.size();
}

boost::asio::awaitable<Result<std::vector<std::string>>> StaticServerTable::names() {
  ZORVANE_CO_TRY_ASSIGN(auto guard, co_await lock_.read());
  std::vector<std::string> out;
  out.reserve(servers_.size());
  for (const auto& [name, handle] : servers_) out.push_back(name);
  co_return out;
}

}  // namespace zorvane::reconciler
