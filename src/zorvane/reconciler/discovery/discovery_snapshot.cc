#include "zorvane/reconciler/discovery/discovery_snapshot.h"

#include <algorithm>

namespace zorvane::reconciler {
namespace {

ZorvaneError sockets_error(const std::string& cause) {
  return ZorvaneError::process("Failed to get sockets: " + cause);
}

}  // namespace

// Answers the port questions of one snapshot, reading each table at most once.
class SystemSnapshot::Reader {
 public:
  Reader(platform::System& system, SystemSnapshot& out, const Holders* known)
      : system_(system), out_(out), known_(known) {}

  Result<std::optional<uint32_t>> answer(const PortQuestion& question) {
    // A socket that no process holds (TIME_WAIT, for one) has no inode, so
    // the first entry on the port with one is the first that can decide.
    const auto first_on_port = [&](const platform::SocketTable& table) -> const platform::SocketEntry* {
      for (const platform::SocketEntry& e : table.entries()) {
        if (e.local_port == question.port && e.inode != 0) return &e;
      }
      return nullptr;
    };
    // The tables list IPv4 TCP listeners before any other socket: a port
    // with one is answered without the list of every connection.
    if (!listeners_) listeners_ = system_.tcp_listeners();
    const platform::SocketEntry* first = nullptr;
    if (*listeners_) {
      first = first_on_port(**listeners_);
      if (first != nullptr && first->family != platform::Family::V4) first = nullptr;
    }
    if (first == nullptr) {
      if (!list_) list_ = system_.socket_list();
      if (!*list_) return sockets_error(list_->error().message());
      first = first_on_port(**list_);
    }
    if (first == nullptr) return std::optional<uint32_t>();

    const uint64_t inode = first->inode;
    const uint32_t socket_uid = first->uid;
    const uint32_t direct = question.pid ? *question.pid : system_.self_pid();
    // A recorded process is known by its start time; this process stays itself.
    std::optional<platform::WallClock::time_point> started;
    if (question.pid) {
      const platform::ProcessEntry* recorded = out_.recorded_.find(*question.pid);
      if (recorded == nullptr || !recorded->start_time) return answer_afresh(question, inode, socket_uid, direct);
      started = recorded->start_time;
    }
    const KnownHolder same{inode, direct, started};
    if (known_ != nullptr) {
      const auto it = known_->find(question);
      if (it != known_->end() && it->second == same) {
        out_.holders_.emplace(question, same);
        return std::optional<uint32_t>(direct);
      }
    }
    Result<std::optional<uint32_t>> found = answer_afresh(question, inode, socket_uid, direct);
    if (found && found->has_value() && **found == direct && holds(direct, inode)) out_.holders_.emplace(question, same);
    return found;
  }

 private:
  // The holder of socket `inode` (of user `socket_uid`), first on the
  // question's port, read from the descriptors of the processes that may
  // rightly hold it.
  Result<std::optional<uint32_t>> answer_afresh(const PortQuestion& question, uint64_t inode, uint32_t socket_uid,
                                                uint32_t direct) {
    // The whole table names the lowest pid holding the socket, and a socket
    // can be shared: a descriptor handed down by a fork. Whoever handed it
    // down to a candidate (this process, or the recorded process's parent)
    // is looked at as well, and answers when its pid is lower.
    const auto lowest_sharer = [&](uint32_t holder) {
      std::vector<uint32_t> sharers = {system_.self_pid()};
      if (question.pid) {
        if (const platform::ProcessEntry* recorded = out_.recorded_.find(*question.pid)) sharers.push_back(recorded->ppid);
      }
      uint32_t lowest = holder;
      for (uint32_t sharer : sharers) {
        if (sharer != 0 && sharer < lowest && holds(sharer, inode)) lowest = sharer;
      }
      return std::optional<uint32_t>(lowest);
    };
    if (holds(direct, inode)) return lowest_sharer(direct);
    if (question.pid) {
      if (const platform::ProcessTable* table = whole()) {
        // Ascending, so that the lowest holder answers as in the whole table.
        std::vector<uint32_t> candidates = table->children_of(direct);
        if (const platform::ProcessEntry* leader = table->find(direct)) {
          const std::vector<uint32_t> members = table->group_members(leader->pgid);
          candidates.insert(candidates.end(), members.begin(), members.end());
        }
        std::sort(candidates.begin(), candidates.end());
        for (uint32_t candidate : candidates) {
          if (candidate != direct && holds(candidate, inode)) return lowest_sharer(candidate);
        }
      }
    }
    // Held by someone else, or by nobody that can be seen: the holders of
    // every socket decide.
    if (!all_) all_ = system_.socket_table();
    if (!*all_) return sockets_error(all_->error().message());
    std::optional<uint32_t> owner = (*all_)->port_owner(question.port);
    if (!owner && question.pid) {
      // A socket is there that no process we can see holds: another user's,
      // unless it is the recorded process's own user's (one of its processes
      // that hides its descriptors), which tells nothing either way.
      const platform::ProcessEntry* recorded = out_.recorded_.find(*question.pid);
      if (recorded == nullptr || recorded->uid != socket_uid) out_.unseen_.insert(question);
    }
    return owner;
  }

  bool holds(uint32_t pid, uint64_t inode) {
    auto it = inodes_.find(pid);
    if (it == inodes_.end()) it = inodes_.emplace(pid, system_.socket_inodes(pid)).first;
    return std::find(it->second.begin(), it->second.end(), inode) != it->second.end();
  }

  const platform::ProcessTable* whole() {
    if (!out_.whole_) out_.whole_ = system_.process_table();
    return out_.whole();
  }

  platform::System& system_;
  SystemSnapshot& out_;
  const Holders* known_;
  std::optional<Result<platform::SocketTable>> listeners_;
  std::optional<Result<platform::SocketTable>> list_;
  std::optional<Result<platform::SocketTable>> all_;
  std::map<uint32_t, std::vector<uint64_t>> inodes_;
};

SystemSnapshot SystemSnapshot::take(platform::System& system, const std::set<uint32_t>& pids,
                                    const std::set<PortQuestion>& ports, const Holders* known,
                                    const std::set<uint32_t>& watch, const Processes* running) {
  SystemSnapshot snapshot;
  std::vector<platform::ProcessEntry> entries;
  for (uint32_t pid : pids) {
    if (running != nullptr) {
      if (const auto it = running->find(pid); it != running->end()) {
        entries.push_back(it->second);
        continue;
      }
    }
    // First the watch, then the reading: the reading describes the process
    // the watch names, whatever becomes of the pid.
    std::optional<platform::UniqueFd> watched;
    if (watch.contains(pid)) {
      Result<platform::UniqueFd> opened = system.watch_process(pid);
      if (opened) {
        watched = std::move(opened).value();
      } else {
        snapshot.watch_refusal_ = opened.error().message();
      }
    }
    std::optional<platform::ProcessEntry> e = system.process(pid);
    if (!e) {
      if (system.signallable(pid)) snapshot.unreadable_.insert(pid);
      continue;
    }
    entries.push_back(std::move(*e));
    if (watched) snapshot.watches_.emplace(pid, std::move(*watched));
  }
  snapshot.recorded_ = platform::ProcessTable(std::move(entries), system.boot_time(), system.boot_id());
  Reader reader(system, snapshot, known);
  for (const PortQuestion& question : ports) {
    if (question.pid && snapshot.recorded_.find(*question.pid) == nullptr) continue;  // gone: no port to judge
    snapshot.owners_.emplace(question, reader.answer(question));
  }
  return snapshot;
}

std::optional<platform::UniqueFd> SystemSnapshot::take_watch(uint32_t pid) {
  const auto it = watches_.find(pid);
  if (it == watches_.end()) return std::nullopt;
  platform::UniqueFd watch = std::move(it->second);
  watches_.erase(it);
  return watch;
}

SystemSnapshot SystemSnapshot::failed(const ZorvaneError& error) {
  SystemSnapshot snapshot;
  snapshot.failure_ = error;
  return snapshot;
}

Result<std::optional<uint32_t>> SystemSnapshot::owner(const PortQuestion& question) const {
  if (failure_) return sockets_error(failure_->message());
  const auto it = owners_.find(question);
  if (it == owners_.end()) return sockets_error("socket table not read");
  return it->second;
}

}  // namespace zorvane::reconciler
