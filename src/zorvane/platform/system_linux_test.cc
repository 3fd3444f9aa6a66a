// The host's System against real processes and sockets of this test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "support/child_process.h"
#include "zorvane/platform/system.h"

namespace zorvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

struct Socket {
  int fd = -1;
  uint16_t port = 0;
  Socket() = default;
  Socket(Socket&& o) noexcept : fd(o.fd), port(o.port) { o.fd = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd, o.fd);
    std::swap(port, o.port);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket bound to a loopback address and an ephemeral port (listening when
// TCP); fd -1 when the address family is not available.
Socket bound_socket(int family, int type) {
  Socket s;
  s.fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return s;
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (type == SOCK_STREAM && ::listen(s.fd, 16) != 0) ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s.fd);
    s.fd = -1;
    return s;
  }
  s.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return s;
}

std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\n"));
  s.erase(s.find_last_not_of(" \t\n") + 1);
  return s;
}

class LinuxSystemTest : public ::testing::Test {
 protected:
  std::unique_ptr<System> system_ = make_os_system();
  const uint32_t self_ = static_cast<uint32_t>(::getpid());
};

TEST_F(LinuxSystemTest, SpawnedChildAppearsWithParentGroupAndStartTime) {
  const auto before = WallClock::now();
  auto child = ChildProcess::spawn({"sleep", "30"}, /*own_group=*/true);
  const auto after = WallClock::now();
  const auto pid = static_cast<uint32_t>(child.pid());

  auto table = system_->process_table();
  ASSERT_TRUE(table.ok()) << table.error();
  const ProcessEntry* e = table->find(pid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ppid, self_);
  EXPECT_EQ(e->pgid, pid);
  EXPECT_FALSE(e->zombie());
  EXPECT_EQ(e->exe.filename(), "sleep");
  EXPECT_EQ(e->uid, ::geteuid());
  // Start times come in clock ticks (10 ms), counted from a boot time known
  // to well under a millisecond.
  ASSERT_TRUE(e->start_time.has_value());
  EXPECT_GE(*e->start_time, before - 30ms);
  EXPECT_LE(*e->start_time, after + 30ms);
  EXPECT_GT(*e->start_time, table->boot_time());

  const auto children = table->children_of(self_);
  EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
  EXPECT_EQ(table->group_members(pid), std::vector<uint32_t>{pid});
  ASSERT_NE(table->find(self_), nullptr);
  EXPECT_EQ(table->find(self_)->exe, std::filesystem::read_symlink("/proc/self/exe"));

  // The single queries agree with the snapshot.
  auto one = system_->process(pid);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->pgid, pid);
  EXPECT_EQ(one->start_time, e->start_time);
  EXPECT_TRUE(system_->is_alive(pid));
  EXPECT_EQ(system_->identity(pid, before, 2s), Identity::Same);
  EXPECT_EQ(system_->identity(pid, before - 10s, 2s), Identity::Different);
  // Its start stamp knows it whatever wall time goes with it, and a stamp
  // of one tick later does not.
  ASSERT_TRUE(e->start_ticks.has_value());
  const std::optional<StartStamp> stamp = system_->start_stamp(pid);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->ticks, *e->start_ticks);
  EXPECT_EQ(stamp->boot_id, system_->boot_id());
  EXPECT_EQ(stamp->boot_id.size(), 36u);  // a UUID's text
  EXPECT_EQ(table->boot_id(), stamp->boot_id);
  EXPECT_EQ(system_->identity(pid, RecordedStart(before - 10s, stamp), 2s), Identity::Same);
  EXPECT_EQ(system_->identity(pid, RecordedStart(before, StartStamp{stamp->ticks + 1, stamp->boot_id}), 2s),
            Identity::Different);

  auto ps = system_->ps_stat(pid);
  ASSERT_TRUE(ps.ok()) << ps.error();
  EXPECT_EQ(ps->exit_code, 0);
  EXPECT_EQ(trimmed(ps->out).substr(0, 1), "S");
}

TEST_F(LinuxSystemTest, ZombieIsSeenUntilReaped) {
  auto child = ChildProcess::fork([] { return 0; });
  const auto pid = static_cast<uint32_t>(child.pid());
  child.wait_exited();

  auto table = system_->process_table();
  ASSERT_TRUE(table.ok()) << table.error();
  ASSERT_NE(table->find(pid), nullptr);
  EXPECT_TRUE(table->find(pid)->zombie());
  EXPECT_TRUE(system_->is_zombie(pid));
  EXPECT_TRUE(system_->is_alive(pid));  // it exists until reaped, as signal 0 tells
  EXPECT_TRUE(system_->kill(pid, 0).ok());
  auto ps = system_->ps_stat(pid);
  ASSERT_TRUE(ps.ok()) << ps.error();
  EXPECT_EQ(ps->exit_code, 0);
  EXPECT_EQ(trimmed(ps->out).substr(0, 1), "Z");

  child.reap();
  EXPECT_FALSE(system_->is_alive(pid));
  EXPECT_EQ(system_->identity(pid, WallClock::now(), 2s), Identity::Gone);
  auto signal = system_->kill(pid, 0);
  ASSERT_FALSE(signal.ok());
  EXPECT_TRUE(is_no_such_process(signal.error()));
  auto gone = system_->ps_stat(pid);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_NE(gone->exit_code, 0);
}

// Readable once the process has ended, and only then; it names the process,
// not its pid. A pid nobody has cannot be watched.
TEST_F(LinuxSystemTest, AProcessWatchTurnsReadableWhenItsProcessEnds) {
  auto child = ChildProcess::spawn({"sleep", "30"});
  const auto pid = static_cast<uint32_t>(child.pid());
  Result<UniqueFd> watch = system_->watch_process(pid);
  ASSERT_TRUE(watch.ok()) << watch.error();
  EXPECT_TRUE((::fcntl(watch->get(), F_GETFD) & FD_CLOEXEC) != 0);
  pollfd ready{watch->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0);

  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  child.wait_exited();  // a zombie now, not yet reaped: it has ended all the same
  ready.revents = 0;
  EXPECT_EQ(::poll(&ready, 1, 0), 1);
  EXPECT_TRUE((ready.revents & POLLIN) != 0);
  child.reap();

  const Result<UniqueFd> gone = system_->watch_process(pid);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), fmt::format("Process error: Cannot watch process {}: ESRCH: No such process", pid));
}

TEST_F(LinuxSystemTest, OwnSocketsOwnTheirPortsInEveryFamilyAndProtocol) {
  struct Case {
    int family;
    int type;
    Protocol protocol;
    Family fam;
  };
  const Case cases[] = {
      {AF_INET, SOCK_STREAM, Protocol::Tcp, Family::V4},
      {AF_INET6, SOCK_STREAM, Protocol::Tcp, Family::V6},
      {AF_INET, SOCK_DGRAM, Protocol::Udp, Family::V4},
      {AF_INET6, SOCK_DGRAM, Protocol::Udp, Family::V6},
  };
  std::vector<Socket> sockets;
  for (const auto& c : cases) sockets.push_back(bound_socket(c.family, c.type));
  if (sockets[1].fd < 0 || sockets[3].fd < 0) GTEST_SKIP() << "no IPv6 loopback here";

  // An outgoing connection: its local port belongs to this process too.
  Socket client;
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sockets[0].port);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const uint16_t client_port = ntohs(local.sin_port);

  auto table = system_->socket_table();
  ASSERT_TRUE(table.ok()) << table.error();
  // Port numbers are shared across protocols, and an outgoing connection's
  // local port can be another connection's too: tests running beside this
  // one may hold the same numbers, so the questions without a filter ask
  // whether this process is among the owners.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const PortFilter exact = PortFilter().only(cases[i].protocol).only(cases[i].fam).listening();
    EXPECT_EQ(table->port_owner(sockets[i].port, exact), self_);
    EXPECT_TRUE(std::ranges::count(table->port_owners(sockets[i].port), self_) == 1);
  }
  EXPECT_TRUE(std::ranges::count(table->port_owners(client_port), self_) == 1);
  EXPECT_EQ(table->port_owner(client_port, PortFilter().only(Protocol::Tcp).listening()), std::nullopt);

  // The list without holders has the same sockets, and this process's
  // descriptors hold each of them.
  auto list = system_->socket_list();
  ASSERT_TRUE(list.ok()) << list.error();
  const std::vector<uint64_t> own = system_->socket_inodes(self_);
  std::vector<uint16_t> ports;
  for (const Socket& s : sockets) ports.push_back(s.port);
  ports.push_back(client_port);
  for (uint16_t port : ports) {
    SCOPED_TRACE(port);
    // Another process may hold the same number (see above): the entry asked
    // for is this process's own socket on the port.
    const auto same_port = [&](const SocketEntry& e) {
      return e.local_port == port && e.inode != 0 && std::find(own.begin(), own.end(), e.inode) != own.end();
    };
    const auto in_table = std::find_if(table->entries().begin(), table->entries().end(), same_port);
    const auto in_list = std::find_if(list->entries().begin(), list->entries().end(), same_port);
    ASSERT_NE(in_table, table->entries().end());
    ASSERT_NE(in_list, list->entries().end());
    EXPECT_EQ(in_list->inode, in_table->inode);
    EXPECT_EQ(in_list->protocol, in_table->protocol);
    EXPECT_EQ(in_list->family, in_table->family);
    EXPECT_EQ(in_list->state, in_table->state);
    EXPECT_EQ(in_list->local_address, in_table->local_address);
    EXPECT_TRUE(in_list->pids.empty());
    EXPECT_NE(std::find(own.begin(), own.end(), in_list->inode), own.end());
  }

  // Once closed, the listener's port has no owner in a new reading.
  const uint16_t closed_port = sockets[2].port;
  sockets[2] = Socket();
  auto after = system_->socket_table();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->port_owner(closed_port, PortFilter().only(Protocol::Udp)), std::nullopt);
}

TEST_F(LinuxSystemTest, ForkedChildHoldingAPortIsItsOwner) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  auto child = ChildProcess::fork([&] {
    // Only system calls here: socket, bind, listen, write, pause.
    Socket tcp = bound_socket(AF_INET, SOCK_STREAM);
    Socket udp = bound_socket(AF_INET, SOCK_DGRAM);
    uint16_t ports[2] = {tcp.port, udp.port};
    if (::write(ready[1], ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) return 1;
    while (true) ::pause();
  });
  ::close(ready[1]);
  uint16_t ports[2] = {0, 0};
  ASSERT_EQ(::read(ready[0], ports, sizeof ports), static_cast<ssize_t>(sizeof ports));
  ::close(ready[0]);
  ASSERT_NE(ports[0], 0);
  ASSERT_NE(ports[1], 0);

  auto table = system_->socket_table();
  ASSERT_TRUE(table.ok()) << table.error();
  const auto pid = static_cast<uint32_t>(child.pid());
  EXPECT_EQ(table->port_owner(ports[0]), pid);
  EXPECT_EQ(table->port_owners(ports[0]), std::vector<uint32_t>{pid});
  EXPECT_EQ(table->port_owner(ports[1], PortFilter().only(Protocol::Udp)), pid);
}

TEST_F(LinuxSystemTest, GuardedKillReachesRealChildrenAndGroups) {
  auto child = ChildProcess::spawn({"sleep", "30"}, /*own_group=*/true);
  const int64_t pid = child.pid();
  EXPECT_TRUE(system_->kill(pid, 0).ok());
  EXPECT_TRUE(system_->kill(-pid, 0).ok());
  ASSERT_TRUE(system_->kill(-pid, SIGKILL).ok());
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto gone = system_->kill(-pid, SIGTERM);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(is_no_such_process(gone.error())) << gone.error();
}

TEST_F(LinuxSystemTest, CommandsCaptureBothStreamsAndTheirEnd) {
  // More than a pipe holds on each stream, so reading one while the child
  // blocks on the other would hang.
  auto big = system_->run_command(
      {"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; echo tail; exit 3"});
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->exit_code, 3);
  EXPECT_EQ(big->out.size(), 300005u);
  EXPECT_EQ(big->err.size(), 200000u);

  auto killed = system_->run_command({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(killed->term_signal, SIGKILL);

  auto missing = system_->run_command({"zorvane-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Process error: Failed to run zorvane-no-such-program: No such file or directory");
}

// exec takes C strings: an argument holding a NUL byte would run cut short.
TEST_F(LinuxSystemTest, CommandsRefuseAnArgumentExecWouldCutShort) {
  auto cut = system_->run_command({"echo", std::string("run\0 this too", 13)});
  ASSERT_FALSE(cut.ok()) << cut->out;
  EXPECT_EQ(cut.error().to_string(), "Process error: Failed to run echo: Invalid argument");
}

TEST_F(LinuxSystemTest, CommandsStartClean) {
  // A descriptor without close-on-exec, a blocked signal and an ignored one
  // in this process must not reach the child.
  const int leaked = ::fcntl(0, F_DUPFD, 200);
  ASSERT_GE(leaked, 200);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  auto status = system_->run_command({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  auto fds = system_->run_command({"ls", "/proc/self/fd"});
  auto input = system_->run_command({"readlink", "/proc/self/fd/0"});

  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  ASSERT_TRUE(status.ok() && fds.ok() && input.ok());
  ASSERT_EQ(status->out.size(), 50u) << status->out;
  EXPECT_EQ(status->out.substr(0, 25), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(status->out.substr(25, 8), "SigIgn:\t");
  // Signals 1 to 31 at their defaults. (The C library's spawn leaves its two
  // internal signals, 32 and 33, ignored in every child it starts.)
  const uint64_t ignored = std::stoull(status->out.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << status->out;
  // ls's own directory descriptor is 3.
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
  EXPECT_EQ(input->out, "/dev/null\n");
}

// The network watch hears of a change and of nothing else. Run in a network
// namespace of its own (inside a user namespace that makes it its root), so
// that the address it adds is its own and no other change of the host's
// network comes in between; skipped where the system allows none.
TEST_F(LinuxSystemTest, TheNetworkWatchTellsOfAnAddressChangeAndOfNothingElse) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Single-threaded here, as a new user namespace requires; this user is
    // its root, so that the commands below may change its network.
    const std::string uid_map = fmt::format("0 {} 1", ::getuid());
    const std::string gid_map = fmt::format("0 {} 1", ::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
    const auto write_file = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid_map) ||
        !write_file("/proc/self/gid_map", gid_map)) {
      ::_exit(77);
    }
    std::unique_ptr<NetworkWatch> watch = make_os_system()->watch_network();
    if (!watch) ::_exit(10);
    if (watch->changed()) ::_exit(11);  // nothing happened yet
    if (std::system("ip link set lo up && ip addr add 10.123.0.1/24 dev lo") != 0) ::_exit(77);
    if (!watch->changed()) ::_exit(12);  // the address and the link came up
    if (watch->changed()) ::_exit(13);   // each notice is told once
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the watch failed its step " << WEXITSTATUS(status) - 10;
}

}  // namespace
}  // namespace zorvane::platform
