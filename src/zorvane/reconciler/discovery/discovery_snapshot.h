// What the verification of some markers reads of the system, read in one go
// (on the blocking pool) and then asked about without reading again.
//
// Its cost follows the markers, not the machine: each recorded process is
// read on its own, and the holder of a port is looked for first among the
// descriptors of the processes that may rightly hold it (the recorded
// process, then its children and its process group, for a static service
// this process, which serves it). Only a port that none of them holds makes
// the whole process table or the holders of every socket be read, each at
// most once per snapshot.
//
// A snapshot may also open a watch of each of some recorded processes
// (System::watch_process) just before it reads the process: a watch opened
// then names the process the reading describes, even if its pid is reused
// afterwards.
//
// A snapshot may be given what an earlier one found (holders()): a port whose
// socket is still the one the process it asks about held then (the same
// inode, and for a recorded process the same start time) is answered by that
// process without reading its descriptors again. A socket's holders can only
// be the process that made it and those that got it from one of them, so the
// same process still holding the same socket answers as before; any other
// answer (a child, a group member, a sharer with a lower pid, nobody) is read
// afresh each time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zorvane/platform/system.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

class SystemSnapshot {
 public:
  // The owner of `port` is asked for; `pid` is the recorded process of a
  // binary service, none for a static service (held by anyone).
  struct PortQuestion {
    uint16_t port = 0;
    std::optional<uint32_t> pid;
    auto operator<=>(const PortQuestion&) const = default;
  };

  // What a snapshot found of a port that the process asked about holds
  // itself: the socket's inode, that process (this process for a static
  // service) and, for a recorded process, its start time.
  struct KnownHolder {
    uint64_t inode = 0;
    uint32_t holder = 0;
    std::optional<platform::WallClock::time_point> start_time;
    bool operator==(const KnownHolder&) const = default;
  };
  using Holders = std::map<PortQuestion, KnownHolder>;

  // Nothing read: every recorded process gone, every port question an error.
  SystemSnapshot() = default;

  // Processes known to run as they were read before, by pid.
  using Processes = std::map<uint32_t, platform::ProcessEntry>;

  // Reads the recorded processes `pids` and answers `ports`. A binary
  // question whose process is gone is not answered (its port is not looked
  // at). `known`: what an earlier snapshot found (its holders()). `watch`:
  // the pids among `pids` to open a watch of, each before its reading; a
  // watch the system refuses is left out. `running`: processes among `pids`
  // that are known to be the ones read before (a watch of their end has not
  // fired), taken as read then instead of read again.
  static SystemSnapshot take(platform::System& system, const std::set<uint32_t>& pids,
                             const std::set<PortQuestion>& ports, const Holders* known = nullptr,
                             const std::set<uint32_t>& watch = {}, const Processes* running = nullptr);
  // A snapshot whose reading failed as a whole: every question answers `error`.
  static SystemSnapshot failed(const ZorvaneError& error);

  // The recorded processes, as a table of just those; null when the reading
  // failed as a whole (each process is then read on its own).
  const platform::ProcessTable* recorded() const { return failure_ ? nullptr : &recorded_; }
  // Whether recorded process `pid` exists (this process may signal it) but
  // could not be read, as when no descriptor is left: neither gone nor known
  // to be the process recorded.
  bool unreadable(uint32_t pid) const { return unreadable_.contains(pid); }
  // The whole process table when some question needed it and it could be read.
  const platform::ProcessTable* whole() const { return whole_ && whole_->ok() ? &whole_->value() : nullptr; }
  // The owner of a port asked at take(), by the rule of
  // SocketTable::port_owner (the first entry on the port that some process
  // holds decides). Error: Process "Failed to get sockets: {cause}".
  Result<std::optional<uint32_t>> owner(const PortQuestion& question) const;
  // Whether the port of a binary question that owner() answers with no owner
  // has a socket all the same, of another user than the recorded process's,
  // held by no process that can be seen (its descriptors cannot be read):
  // taken, not free.
  bool held_unseen(const PortQuestion& question) const { return unseen_.contains(question); }
  // The questions this snapshot answered by the process asked about, holding
  // the port itself: for the next snapshot's `known`.
  const Holders& holders() const { return holders_; }
  // The watch opened of `pid`, handed over once; none when none was opened.
  std::optional<platform::UniqueFd> take_watch(uint32_t pid);
  // Why watches could not be opened (the last refusal), empty when none was.
  const std::string& watch_refusal() const { return watch_refusal_; }

 private:
  class Reader;

  platform::ProcessTable recorded_;
  std::optional<Result<platform::ProcessTable>> whole_;
  std::map<PortQuestion, Result<std::optional<uint32_t>>> owners_;
  std::set<PortQuestion> unseen_;
  std::set<uint32_t> unreadable_;
  Holders holders_;
  std::map<uint32_t, platform::UniqueFd> watches_;
  std::string watch_refusal_;
  std::optional<ZorvaneError> failure_;
};

}  // namespace zorvane::reconciler
