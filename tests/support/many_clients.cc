/*
 * Forks a child that connects all clients, sends their requests and collects the answers through
 * epoll, then passes the number of good answers back over a pipe. The parent allocates the child's
 * tables before the fork, blocks on the pipe and reaps the child. One deadline, taken when the
 * child starts its work, bounds both the connect retries and the wait for answers.
 */
#include "support/many_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zorvane::testing {
namespace {

// Monotonic time, so a change of the wall clock cannot move the deadline.
long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The child's work. Uses only system calls and memory allocated before the
// fork: the parent has other threads, whose locks the child may not take.
int child_main(uint16_t port, int count, const std::string& request, const std::string& expected, long timeout_ms,
               std::vector<int>& fds, std::vector<char>& state) {
  const long deadline = now_ms() + timeout_ms;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fds[i] < 0) return -1;
    // Blocking connect: with the listen backlog full, it waits for the accept loop.
    while (::connect(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINTR && errno != EAGAIN) return -1;
      if (now_ms() > deadline) return -1;
    }
  }
  const int ep = epoll_create1(0);
  for (int i = 0; i < count; ++i) {
    // The socket is still blocking here, so a full send buffer makes send wait; it turns
    // non-blocking only once the whole request is out.
    size_t off = 0;
    while (off < request.size()) {
      const ssize_t n = ::send(fds[i], request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      off += static_cast<size_t>(n);
    }
    ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the client's index, which finds both its descriptor and its state entry.
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  int done = 0, good = 0;
  epoll_event events[256];
  char buf[4096];
  while (done < count && now_ms() < deadline) {
    // Epoll is level-triggered here, so answers that came before the socket was added are still
    // reported. The 100 ms limit brings the loop back to its deadline check when nothing arrives.
    const int n = epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      const uint32_t i = events[k].data.u32;
      if (state[i]) continue;
      const ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      // The first receive settles a client: end of file, an error or a chunk shorter than the
      // prefix counts as done but not as good. For the prefix "HTTP/1.1 200" that chunk must hold
      // at least 12 bytes.
      state[i] = 1;
      ++done;
      if (r >= static_cast<ssize_t>(expected.size()) && std::memcmp(buf, expected.data(), expected.size()) == 0) ++good;
      epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
      ::close(fds[i]);
    }
  }
  return good;
}

}  // namespace

int run_concurrent_clients(uint16_t port, int count, const std::string& request, const std::string& expected_prefix,
                           std::chrono::milliseconds timeout) {
  std::vector<int> fds(static_cast<size_t>(count), -1);
  std::vector<char> state(static_cast<size_t>(count), 0);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(pipefd[0]);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft descriptor limit to the hard one, in the child only, as each client needs a
    // descriptor.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    const int good = child_main(port, count, request, expected_prefix, static_cast<long>(timeout.count()), fds, state);
    const ssize_t w = ::write(pipefd[1], &good, sizeof good);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(w == sizeof good ? 0 : 1);
  }
  ::close(pipefd[1]);
  int good = -1;
  // The parent has closed its own write end, so a child that dies without reporting gives end of
  // file here instead of a hang, and the result is -1.
  if (::read(pipefd[0], &good, sizeof good) != sizeof good) good = -1;
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return good;
}

}  // namespace zorvane::testing
