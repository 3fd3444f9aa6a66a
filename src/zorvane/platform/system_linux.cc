// The Linux System: /proc, kill(2), commands through the launcher, XDG directories, getifaddrs.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "zorvane/platform/command.h"
#include "zorvane/platform/network_watch_linux.h"
#include "zorvane/platform/procfs.h"
#include "zorvane/platform/sock_diag.h"
#include "zorvane/platform/system.h"
#include "zorvane/platform/unique_fd.h"
#include "zorvane/platform/user_dirs.h"

namespace zorvane::platform {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Reads a whole file below `dirfd` (files of /proc report no size). 0 or an errno.
int read_file_at(int dirfd, const char* path, std::string& out) {
  out.clear();
  UniqueFd fd(::openat(dirfd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

std::optional<std::string> read_link_at(int dirfd, const char* path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dirfd, path, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 4);
  }
}

// A directory name of /proc that is a process id.
std::optional<uint32_t> pid_of_name(const char* name) {
  uint64_t v = 0;
  if (*name == '\0') return std::nullopt;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::chrono::nanoseconds clock_now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Clock ticks after boot as a duration, without overflow for long uptimes.
std::chrono::nanoseconds ticks_to_duration(uint64_t ticks) {
  static const uint64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : 100;
  }();
  return std::chrono::seconds(ticks / hz) +
         std::chrono::nanoseconds((ticks % hz) * 1'000'000'000ull / hz);
}

// One process below an open /proc, or none when it is gone or unreadable.
// Reading through the process's own directory descriptor keeps every field
// from the same process even if its id is reused meanwhile.
std::optional<ProcessEntry> read_process(int proc_fd, const char* name, WallClock::time_point boot) {
  UniqueFd dir(::openat(proc_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  std::string text;
  if (read_file_at(dir.get(), "stat", text) != 0) return std::nullopt;
  auto fields = procfs::parse_stat(text);
  if (!fields) return std::nullopt;
  ProcessEntry e;
  e.pid = fields->pid;
  e.ppid = fields->ppid;
  e.pgid = fields->pgid;
  e.state = fields->state;
  e.start_ticks = fields->start_ticks;
  e.start_time = boot + std::chrono::duration_cast<WallClock::duration>(ticks_to_duration(fields->start_ticks));
  // The owner of /proc/PID is the process's effective user.
  struct stat st{};
  if (::fstat(dir.get(), &st) == 0) e.uid = st.st_uid;
  if (auto exe = read_link_at(dir.get(), "exe")) e.exe = std::move(*exe);
  return e;
}

struct SocketSource {
  const char* path;
  Protocol protocol;
  Family family;
};
constexpr SocketSource kSocketSources[] = {
    {"/proc/net/tcp", Protocol::Tcp, Family::V4},
    {"/proc/net/tcp6", Protocol::Tcp, Family::V6},
    {"/proc/net/udp", Protocol::Udp, Family::V4},
    {"/proc/net/udp6", Protocol::Udp, Family::V6},
};

// Without IPv6 in the kernel its family cannot be asked for: no sockets.
bool family_missing(Family family, int err) {
  return family == Family::V6 && (err == EAFNOSUPPORT || err == ENOENT || err == EINVAL);
}

ZorvaneError read_error(const char* what, int err) {
  return ZorvaneError::platform(fmt::format("Failed to read {}: {}", what, std::strerror(err)));
}

class LinuxSystem final : public System {
 public:
  // /proc stays open for the System's life, so that a look at one process
  // resolves only the names below it.
  LinuxSystem() : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  uint32_t self_pid() override { return static_cast<uint32_t>(::getpid()); }
  uint32_t self_pgid() override { return static_cast<uint32_t>(::getpgrp()); }

  WallClock::time_point boot_time() override {
    // /proc/stat gives whole seconds. The offset between the wall clock and
    // the boot-time clock is the same instant to well under a millisecond, so
    // it is used whenever it agrees with that whole second. Two readings of
    // the offset differ by the time between the clock reads; the first one is
    // kept so that start times do not move between snapshots, until the wall
    // clock is set (the offset then moves by more than 10 ms).
    using std::chrono::nanoseconds;
    const nanoseconds precise = clock_now(CLOCK_REALTIME) - clock_now(CLOCK_BOOTTIME);
    const nanoseconds cached(cached_boot_ns_.load(std::memory_order_relaxed));
    const auto drift = precise > cached ? precise - cached : cached - precise;
    if (cached.count() != 0 && drift <= std::chrono::milliseconds(10)) return to_wall(cached);

    nanoseconds chosen = precise;
    std::string text;
    if (read_file_at(AT_FDCWD, "/proc/stat", text) == 0) {
      if (auto btime = procfs::parse_btime(text)) {
        const nanoseconds whole = std::chrono::seconds(*btime);
        const auto slack = std::chrono::milliseconds(50);
        if (precise < whole - slack || precise >= whole + std::chrono::seconds(1) + slack) chosen = whole;
      }
    }
    cached_boot_ns_.store(chosen.count(), std::memory_order_relaxed);
    return to_wall(chosen);
  }

  std::string boot_id() override {
    // Read once: it changes only with a reboot, which this process does not outlive.
    std::call_once(boot_id_once_, [this] {
      std::string text;
      if (read_file_at(AT_FDCWD, "/proc/sys/kernel/random/boot_id", text) != 0) return;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      boot_id_ = std::move(text);
    });
    return boot_id_;
  }

  Result<ProcessTable> process_table() override {
    UniqueDir proc(::opendir("/proc"));
    if (!proc) return read_error("/proc", errno);
    const auto boot = boot_time();
    std::vector<ProcessEntry> entries;
    while (dirent* d = ::readdir(proc.get())) {
      if (!pid_of_name(d->d_name)) continue;
      if (auto e = read_process(::dirfd(proc.get()), d->d_name, boot)) entries.push_back(std::move(*e));
    }
    return ProcessTable(std::move(entries), boot, boot_id());
  }

  std::optional<ProcessEntry> process(uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    char name[16];
    std::snprintf(name, sizeof name, "%u", pid);
    return read_process(proc_dir(), name, boot_time());
  }
  bool signallable(uint32_t pid) override {
    return pid > 0 && pid <= static_cast<uint32_t>(std::numeric_limits<pid_t>::max()) &&
           ::kill(static_cast<pid_t>(pid), 0) == 0;
  }

  std::optional<uint32_t> thread_group(uint32_t id) override {
    if (id == 0) return std::nullopt;
    // /proc lists only processes, but /proc/TID of any thread can be opened.
    char path[32];
    std::snprintf(path, sizeof path, "%u/status", id);
    std::string text;
    if (read_file_at(proc_dir(), path, text) != 0) return std::nullopt;
    return procfs::parse_status_tgid(text);
  }

  Result<SocketTable> socket_table() override {
    ZORVANE_TRY_ASSIGN(std::vector<SocketEntry> entries, read_socket_tables());
    attach_holders(entries);
    return SocketTable(std::move(entries));
  }

  Result<SocketTable> socket_list() override {
    // The kernel's socket diagnostics skip what no process can hold (the
    // TIME_WAIT entries a busy machine has by the thousand) without
    // formatting them; /proc/net when they cannot be asked.
    std::vector<SocketEntry> entries;
    for (const auto& s : kSocketSources) {
      const int err = sock_diag::list_sockets(s.protocol, s.family, entries);
      if (err == 0) continue;
      if (family_missing(s.family, err)) continue;
      ZORVANE_TRY_ASSIGN(std::vector<SocketEntry> listed, read_socket_tables());
      return SocketTable(std::move(listed));
    }
    return SocketTable(std::move(entries));
  }

  Result<SocketTable> tcp_listeners() override {
    std::vector<SocketEntry> entries;
    for (const Family family : {Family::V4, Family::V6}) {
      const int err = sock_diag::list_sockets(Protocol::Tcp, family, entries, /*listeners_only=*/true);
      if (err == 0) continue;
      if (family_missing(family, err)) continue;
      ZORVANE_TRY_ASSIGN(std::vector<SocketEntry> listed, read_socket_tables());
      std::erase_if(listed, [](const SocketEntry& e) {
        return e.protocol != Protocol::Tcp || e.state != SocketState::Listen;
      });
      return SocketTable(std::move(listed));
    }
    return SocketTable(std::move(entries));
  }

  std::optional<std::string> command_line(uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "%u/cmdline", pid);
    std::string text;
    if (read_file_at(proc_dir(), path, text) != 0) return std::nullopt;
    return procfs::parse_cmdline(text);
  }

  Result<UniqueFd> watch_process(uint32_t pid) override {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!fd) return ZorvaneError::process(fmt::format("Cannot watch process {}: {}", pid, describe_errno(errno)));
    return fd;  // close-on-exec, as every pidfd is
  }

  std::vector<uint64_t> socket_inodes(uint32_t pid) override {
    std::vector<uint64_t> inodes;
    char fd_path[32];
    std::snprintf(fd_path, sizeof fd_path, "%u/fd", pid);
    for_each_socket_inode(proc_dir(), fd_path, [&](uint64_t inode) { inodes.push_back(inode); });
    return inodes;
  }

  // The four text tables of /proc/net in their order, without holders.
  static Result<std::vector<SocketEntry>> read_socket_tables() {
    std::vector<SocketEntry> entries;
    std::string text;
    for (const auto& s : kSocketSources) {
      if (int err = read_file_at(AT_FDCWD, s.path, text); err != 0) {
        // Without IPv6 in the kernel the two IPv6 tables do not exist.
        if (err == ENOENT && s.family == Family::V6) continue;
        return read_error(s.path, err);
      }
      procfs::parse_socket_table(text, s.protocol, s.family, entries);
    }
    return entries;
  }

  Result<CommandOutput> run_command(const std::vector<std::string>& argv) override {
    return run_command_posix(argv);
  }

  std::optional<std::filesystem::path> home_dir() override { return resolve_home_dir(UserEnvironment::current()); }
  std::optional<std::filesystem::path> data_dir(std::string_view app) override {
    return resolve_data_dir(UserEnvironment::current(), app);
  }
  std::optional<std::filesystem::path> cache_dir(std::string_view app) override {
    return resolve_cache_dir(UserEnvironment::current(), app);
  }

  std::optional<InterfaceAddresses> default_interface() override {
    std::string text;
    if (read_file_at(AT_FDCWD, "/proc/net/route", text) != 0) return std::nullopt;
    auto name = procfs::parse_default_route(text);
    if (!name) return std::nullopt;
    InterfaceAddresses result{*name, {}};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
      // Labelled addresses of the interface are listed as "eth0:1".
      std::string_view n(i->ifa_name);
      if (n != *name && !(n.starts_with(*name) && n.size() > name->size() && n[name->size()] == ':')) continue;
      char buf[INET_ADDRSTRLEN];
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) result.ipv4.emplace_back(buf);
    }
    ::freeifaddrs(list);
    return result;
  }

  std::unique_ptr<NetworkWatch> watch_network() override { return make_network_watch(); }

  std::optional<std::string> udp_source_address(const std::string& ipv4, uint16_t port) override {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return std::nullopt;
    // Connecting a UDP socket only picks the route and the source address.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
  }

 protected:
  int send_signal(int target, int signal) override { return ::kill(target, signal) == 0 ? 0 : errno; }

 private:
  static WallClock::time_point to_wall(std::chrono::nanoseconds since_epoch) {
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(since_epoch));
  }

  // The open /proc; when it could not be opened every look below it fails
  // (EBADF), as the look itself would have.
  int proc_dir() const { return proc_.get(); }

  UniqueFd proc_;
  std::atomic<int64_t> cached_boot_ns_{0};
  std::once_flag boot_id_once_;
  std::string boot_id_;

  // Calls `fn` with the inode of every socket link in the descriptor
  // directory `fd_path` (below `dirfd`); nothing when it cannot be read.
  template <class Fn>
  static void for_each_socket_inode(int dirfd, const char* fd_path, Fn&& fn) {
    const int fd_dir = ::openat(dirfd, fd_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return;
    UniqueDir fds(::fdopendir(fd_dir));
    if (!fds) {
      ::close(fd_dir);
      return;
    }
    char link[64];
    while (dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(fd_dir, f->d_name, link, sizeof link);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
      if (auto inode = procfs::parse_socket_link(std::string_view(link, static_cast<size_t>(n)))) fn(*inode);
    }
  }

  // Fills each entry's pids from the socket links of every /proc/PID/fd that
  // can be read; processes that cannot be read are skipped.
  static void attach_holders(std::vector<SocketEntry>& entries) {
    std::unordered_map<uint64_t, size_t> by_inode;
    by_inode.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].inode != 0) by_inode.emplace(entries[i].inode, i);
    }
    if (by_inode.empty()) return;
    UniqueDir proc(::opendir("/proc"));
    if (!proc) return;
    char fd_path[32];
    while (dirent* d = ::readdir(proc.get())) {
      auto pid = pid_of_name(d->d_name);
      if (!pid) continue;
      std::snprintf(fd_path, sizeof fd_path, "%u/fd", *pid);
      for_each_socket_inode(::dirfd(proc.get()), fd_path, [&](uint64_t inode) {
        auto it = by_inode.find(inode);
        if (it == by_inode.end()) return;
        auto& pids = entries[it->second].pids;
        if (pids.empty() || pids.back() != *pid) pids.push_back(*pid);
      });
    }
    for (auto& e : entries) {
      std::sort(e.pids.begin(), e.pids.end());
      e.pids.erase(std::unique(e.pids.begin(), e.pids.end()), e.pids.end());
    }
  }
};

}  // namespace

std::unique_ptr<System> make_os_system() { return std::make_unique<LinuxSystem>(); }

}  // namespace zorvane::platform
