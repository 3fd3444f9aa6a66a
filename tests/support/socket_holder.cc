/*
 * A listening loopback socket is opened here and then passed to a spawned sleep process, which
 * keeps it open. The caller still owns its own descriptor and the child's pid. Any failure ends
 * the program.
 */
#include "support/socket_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace zorvane::testing {

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "socket holder: %s\n", what);
  std::exit(1);
}
}  // namespace

int listening_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind picks a free one and getsockname reads it back, in
  // network byte order.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("socket setup failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

pid_t spawn_socket_holder(int socket) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // Group 0 makes the child leader of a new group whose id is its pid, so kill(-pid) reaches it
  // without touching the caller's group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // The duplicate does not inherit close-on-exec, so descriptor 3 survives the exec.
  posix_spawn_file_actions_adddup2(&actions, socket, 3);
  char arg0[] = "sleep", arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "sleep", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail("spawn failed");
  return pid;
}

}  // namespace zorvane::testing
