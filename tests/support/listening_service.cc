#include "support/listening_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zorvane::testing {
namespace {

struct Report {
  uint16_t port;
  int32_t pid;
};

// A listening TCP socket on 127.0.0.1 and an ephemeral port; -1 on failure.
// System calls only, so that a forked child may run it.
int listen_loopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The body of the forked leader: fork down to the holder (every level above
// it stays alive holding nothing), listen there, report, and wait.
int run_fixture(PortHolder holder, bool ignore_sigterm, int report_fd) {
  const int depth = holder == PortHolder::Child ? 1
                    : (holder == PortHolder::Grandchild || holder == PortHolder::DetachedGrandchild) ? 2
                                                                                                     : 0;
  for (int level = 0; level < depth; ++level) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      while (true) ::pause();
    }
  }
  if (holder == PortHolder::DetachedGrandchild && ::setsid() < 0) return 2;
  if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  Report report{0, static_cast<int32_t>(::getpid())};
  if (holder != PortHolder::Nobody && listen_loopback(report.port) < 0) return 3;
  if (::write(report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) return 4;
  while (true) ::pause();
}

}  // namespace

ListeningService::ListeningService(PortHolder holder, ListeningOptions options)
    : detached_(holder == PortHolder::DetachedGrandchild) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  const int write_fd = fds[1];
  const bool ignore_sigterm = options.holder_ignores_sigterm;
  leader_.emplace(ChildProcess::fork([holder, ignore_sigterm, write_fd] { return run_fixture(holder, ignore_sigterm, write_fd); },
                                     /*own_group=*/true));
  started_at_ = utc_now();
  ::close(fds[1]);
  Report report{};
  ssize_t n = 0;
  while ((n = ::read(fds[0], &report, sizeof report)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n != static_cast<ssize_t>(sizeof report)) throw std::runtime_error("listening service did not come up");
  holder_ = report.pid;
  port_ = report.port;
  if (options.reaped_on_exit) {
    reaper_ = std::thread([this] {
      leader_->reap();
      reaped_ = true;
    });
  }
}

ListeningService::~ListeningService() {
  // A holder in a session of its own is out of reach of the group's kill.
  if (detached_ && holder_ > 1) ::kill(-holder_, SIGKILL);
  if (reaper_.joinable()) {
    // A leader reaped already may have given its id to someone else.
    if (!reaped_) ::kill(-leader_->pid(), SIGKILL);
    reaper_.join();
  }
  leader_.reset();
}

OwnListener::OwnListener() {
  fd_ = listen_loopback(port_);
  if (fd_ < 0) throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
}

OwnListener::~OwnListener() { ::close(fd_); }

}  // namespace zorvane::testing
