#include "zorvane/reconciler/controller/service_locks.h"

namespace zorvane::reconciler {

boost::asio::awaitable<Result<ServiceLock>> ServiceLocks::lock(std::string name) {
  std::shared_ptr<runtime::AsyncMutex> mutex;
  {
    std::lock_guard lock(mu_);
    // Locks that nobody holds or awaits any more (only the map refers to
    // them) are dropped, so the map stays as small as the work in flight.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
    auto& slot = locks_[name];
    if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
    mutex = slot;
  }
  ZORVANE_CO_TRY_ASSIGN(auto guard, co_await mutex->lock());
  co_return ServiceLock(std::move(mutex), std::move(guard));
}

std::size_t ServiceLocks::active() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [name, mutex] : locks_) n += mutex.use_count() > 1 ? 1 : 0;
  return n;
}

}  // namespace zorvane::reconciler
