// The cost of the platform snapshots a discovery pass takes: the process
// table and the socket table with about 200 extra processes and 200 extra
// sockets on the host, and 200 port-owner and child questions answered from
// one snapshot.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zorvane/platform/system.h"

// Declared outside the unnamed namespace so that it names the C library's own variable, which is
// handed to the spawned children as their environment.
extern char** environ;

namespace {

using zorvane::platform::System;

constexpr int kProcesses = 200;
// Must not exceed kProcesses: BM_PassOf200Services walks the ports and uses the same index into
// the children.
constexpr int kSockets = 200;

// 200 sleeping children in one process group, and 200 loopback sockets of
// this process (150 TCP listeners, 50 UDP), alive for the whole run.
class Population {
 public:
  Population() : system_(zorvane::platform::make_os_system()) {
    pid_t group = 0;
    for (int i = 0; i < kProcesses; ++i) {
      posix_spawnattr_t attr;
      posix_spawn_file_actions_t actions;
      posix_spawnattr_init(&attr);
      posix_spawn_file_actions_init(&actions);
      // Group 0 makes the first child the leader of a new group whose id is its own pid; the later
      // children are given that id and join it. If the first pid is 4000, all 200 end up in group
      // 4000. The attribute counts only because the SETPGROUP flag is set as well.
      posix_spawnattr_setpgroup(&attr, group);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
      char arg0[] = "sleep", arg1[] = "600";
      char* argv[] = {arg0, arg1, nullptr};
      pid_t pid = -1;
      const int rc = posix_spawnp(&pid, "sleep", &actions, &attr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      // posix_spawnp returns the error number itself. A partial population would make the figures
      // meaningless, so a failure ends the program.
      if (rc != 0) {
        std::fprintf(stderr, "spawn failed\n");
        std::abort();
      }
      if (group == 0) group = pid;
      children_.push_back(static_cast<uint32_t>(pid));
    }
    group_ = group;
    for (int i = 0; i < kSockets; ++i) {
      // With 200 sockets the limit is 150: indexes 0 to 149 are TCP and 150 to 199 are UDP.
      const bool tcp = i < kSockets * 3 / 4;
      int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      // The port is left at zero, so the kernel picks a free one at bind; getsockname then reads
      // it back into the same struct for ports_.
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || (tcp && ::listen(fd, 8) != 0) ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::fprintf(stderr, "socket setup failed\n");
        std::abort();
      }
      fds_.push_back(fd);
      ports_.push_back(ntohs(addr.sin_port));
    }
  }

  // The negative id sends SIGKILL to the whole group in one call. The kill has to come before the
  // waits, since each waitpid would otherwise block until its sleep ended by itself; the waits
  // then reap the children so that none stays a zombie.
  ~Population() {
    for (int fd : fds_) ::close(fd);
    (void)system_->kill(-static_cast<int64_t>(group_), SIGKILL);
    for (uint32_t pid : children_) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  }

  System& system() { return *system_; }
  const std::vector<uint16_t>& ports() const { return ports_; }
  const std::vector<uint32_t>& children() const { return children_; }

 private:
  std::unique_ptr<System> system_;
  std::vector<uint32_t> children_;
  pid_t group_ = 0;
  std::vector<int> fds_;
  std::vector<uint16_t> ports_;
};

Population& population() {
  // Built by the first benchmark that asks and shared by the later ones until the program exits.
  // The callers fetch it before their timed loops, so the setup is not measured.
  static Population p;
  return p;
}

void BM_ProcessTableSnapshot(benchmark::State& state) {
  auto& p = population();
  size_t n = 0;
  for (auto _ : state) {
    auto table = p.system().process_table();
    n = table->size();
    benchmark::DoNotOptimize(table);
  }
  // Taken from the last snapshot; it counts the host's other processes too, not just the spawned
  // children.
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ProcessTableSnapshot)->Unit(benchmark::kMillisecond);

void BM_SocketTableSnapshot(benchmark::State& state) {
  auto& p = population();
  size_t n = 0;
  for (auto _ : state) {
    auto table = p.system().socket_table();
    n = table->size();
    benchmark::DoNotOptimize(table);
  }
  state.counters["sockets"] = static_cast<double>(n);
}
BENCHMARK(BM_SocketTableSnapshot)->Unit(benchmark::kMillisecond);

void BM_PortOwnerLookups200(benchmark::State& state) {
  auto& p = population();
  // One snapshot taken before the loop, so that only the lookups are timed.
  auto table = p.system().socket_table();
  const uint32_t self = p.system().self_pid();
  for (auto _ : state) {
    size_t owned = 0;
    // This process opened every socket, so each comparison should add 1 and the sum should reach
    // 200.
    for (uint16_t port : p.ports()) owned += table->port_owner(port) == self;
    if (owned != p.ports().size()) state.SkipWithError("a port lost its owner");
    benchmark::DoNotOptimize(owned);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.ports().size()));
}
BENCHMARK(BM_PortOwnerLookups200)->Unit(benchmark::kMicrosecond);

// What one discovery pass over 200 services asks: both snapshots once, then
// for each service its port owner and, where the owner differs, its children.
void BM_PassOf200Services(benchmark::State& state) {
  auto& p = population();
  for (auto _ : state) {
    auto processes = p.system().process_table();
    auto sockets = p.system().socket_table();
    size_t answers = 0;
    for (size_t i = 0; i < p.ports().size(); ++i) {
      auto owner = sockets->port_owner(p.ports()[i]);
      // The ports belong to this process and not to the sleeping children, so the owner differs
      // for every index and the children lookup runs each time. A sleep has no children and adds
      // 0, while the find below adds 1 for each pid present in the table.
      if (owner != p.children()[i]) answers += processes->children_of(p.children()[i]).size();
      answers += processes->find(p.children()[i]) != nullptr;
    }
    benchmark::DoNotOptimize(answers);
  }
}
BENCHMARK(BM_PassOf200Services)->Unit(benchmark::kMillisecond);

}  // namespace
