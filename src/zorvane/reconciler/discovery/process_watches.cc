/*
 * Turns the readiness of a process handle into a flag that can be asked for without reading the
 * process table. Each watch arms one wait on the reactor, and its completion marks the entry of
 * that name as fired and raises a counter. Waits reach the shared state through a weak pointer, so
 * one that completes after the owner has gone does nothing. Entries are guarded by one mutex,
 * while the counter can be read without it.
 */
#include "zorvane/reconciler/discovery/process_watches.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <utility>

namespace zorvane::reconciler {
namespace asio = boost::asio;

struct ProcessWatches::State {
  struct Entry {
    std::uint32_t pid = 0;
    std::uint64_t id = 0;  // tells a later watch of the name from this one
    // A fired entry stays in the map, and in size(), until it is replaced or dropped.
    bool fired = false;
    std::unique_ptr<asio::posix::stream_descriptor> handle;
  };
  mutable std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
  std::uint64_t next_id = 0;
  std::atomic<std::uint64_t> fired{0};
};

ProcessWatches::ProcessWatches() : state_(std::make_shared<State>()) {}

ProcessWatches::~ProcessWatches() {
  // Closed here: their waits end aborted and find nothing to mark.
  std::map<std::string, State::Entry, std::less<>> entries;
  {
    std::lock_guard lock(state_->mu);
    entries.swap(state_->entries);
  }
}

void ProcessWatches::watch(const std::string& name, std::uint32_t pid, platform::UniqueFd handle,
                           const asio::any_io_executor& executor) {
  auto descriptor = std::make_unique<asio::posix::stream_descriptor>(executor, handle.release());
  asio::posix::stream_descriptor* waiting = descriptor.get();
  // Declared outside the locked block, so the old descriptor is closed after the mutex is
  // released.
  std::unique_ptr<asio::posix::stream_descriptor> replaced;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    // Ids start at 1, so the 0 of a default entry matches no wait.
    id = ++state_->next_id;
    State::Entry& entry = state_->entries[name];
    replaced = std::exchange(entry.handle, std::move(descriptor));
    entry.pid = pid;
    entry.id = id;
    entry.fired = false;
    // Armed under the lock: no replacement can close the descriptor first.
    std::weak_ptr<State> weak = state_;
    waiting->async_wait(asio::posix::stream_descriptor::wait_read,
                        [weak, name, id](const boost::system::error_code& ec) {
                          // Any other error falls through and marks the watch as fired, so armed()
                          // stops vouching for the process.
                          if (ec == asio::error::operation_aborted) return;
                          const std::shared_ptr<State> state = weak.lock();
                          if (!state) return;
                          std::lock_guard relock(state->mu);
                          const auto it = state->entries.find(name);
                          // Closing a descriptor cannot call back a completion already queued. If
                          // watch 1 is replaced by watch 2 at that moment, the late completion
                          // carries id 1 and is ignored.
                          if (it != state->entries.end() && it->second.id == id) {
                            it->second.fired = true;
                            state->fired.fetch_add(1, std::memory_order_release);
                          }
                        });
  }
}

bool ProcessWatches::armed(std::string_view name, std::uint32_t pid) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->entries.find(name);
  return it != state_->entries.end() && it->second.pid == pid && !it->second.fired;
}

// `keep` runs with the mutex held, so it must not call back into this object.
void ProcessWatches::keep_only(const std::function<bool(std::string_view)>& keep) {
  std::map<std::string, State::Entry, std::less<>> dropped;  // closed after the lock
  std::lock_guard lock(state_->mu);
  for (auto it = state_->entries.begin(); it != state_->entries.end();) {
    if (keep(it->first)) {
      ++it;
    } else {
      // The iterator moves on before its node is taken out, which keeps it valid for the next
      // round.
      dropped.insert(state_->entries.extract(it++));
    }
  }
}

std::uint64_t ProcessWatches::fired() const { return state_->fired.load(std::memory_order_acquire); }

std::size_t ProcessWatches::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace zorvane::reconciler
