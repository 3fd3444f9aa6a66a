// The ends of the processes discovery found live, learnt from the kernel
// instead of asked for at every pass: one descriptor per process that turns
// readable when the process ends (System::watch_process, a pidfd on Linux),
// waited on by the runtime's reactor. While a watch has not fired, its
// process is still the one that was watched: a pidfd names one process, not
// a pid that may be reused.
//
//   ProcessWatches watches;
//   watches.watch("api", pid, std::move(handle), executor);   // handle opened before the process was verified
//   ...
//   if (watches.armed("api", pid)) { still running, nothing read }
//
// One per discovery; thread-safe behind one short mutex. A watch lives until
// it is replaced, forgotten or the object goes; its descriptor is closed then
// and its wait ends without effect. The executor must outlive the object.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zorvane/platform/unique_fd.h"

namespace zorvane::reconciler {

class ProcessWatches {
 public:
  ProcessWatches();
  ~ProcessWatches();
  ProcessWatches(const ProcessWatches&) = delete;
  ProcessWatches& operator=(const ProcessWatches&) = delete;

  // From now on `name`'s process `pid` is watched through `handle`, whose
  // readiness the reactor of `executor` reports; a watch the name had is
  // dropped.
  void watch(const std::string& name, std::uint32_t pid, platform::UniqueFd handle,
             const boost::asio::any_io_executor& executor);
  // Whether `name` has a watch of `pid` that has not fired.
  bool armed(std::string_view name, std::uint32_t pid) const;
  // Drops the watches of the names `keep` turns down.
  void keep_only(const std::function<bool(std::string_view)>& keep);
  // How many watches there are (for tests of their bounds).
  std::size_t size() const;
  // How many watches have fired so far: while it stays the same, every
  // watch armed before still is.
  std::uint64_t fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::reconciler
