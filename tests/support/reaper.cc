#include "support/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace zorvane::testing {
namespace {

// Everything the watcher needs, prepared before the fork: a forked copy of a
// multi-threaded program may make async-signal-safe calls only, so the
// watcher allocates nothing and speaks to the kernel by system calls alone.
struct Watch {
  char entry[128];  // "ZORVANE_TEST_REAPER=<token>", the environment entry to find
  std::size_t entry_len = 0;
  char dirents[32768];
  char chunk[65536];
  char path[64];
};

// True when the NUL-separated environment in `fd` holds `w.entry` as a whole entry.
bool environment_marked(int fd, Watch& w) {
  std::size_t at = 0;  // bytes of the current entry matched so far
  bool matching = true;
  for (;;) {
    const ssize_t n = ::read(fd, w.chunk, sizeof w.chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = w.chunk[i];
      if (c == '\0') {
        if (matching && at == w.entry_len) return true;
        at = 0;
        matching = true;
      } else if (matching && at < w.entry_len && w.entry[at] == c) {
        ++at;
      } else {
        matching = false;
      }
    }
  }
}

// "/proc/<pid>/environ" into w.path.
void environ_path(Watch& w, const char* pid) {
  std::size_t n = 0;
  for (const char* p = "/proc/"; *p != '\0'; ++p) w.path[n++] = *p;
  for (const char* p = pid; *p != '\0' && n < sizeof w.path - 9; ++p) w.path[n++] = *p;
  for (const char* p = "/environ"; *p != '\0'; ++p) w.path[n++] = *p;
  w.path[n] = '\0';
}

// One scan of /proc: SIGKILLs each marked process but this one; how many.
int kill_marked(Watch& w) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  const pid_t self = ::getpid();
  int killed = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, w.dirents, sizeof w.dirents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      unsigned short reclen = 0;
      std::memcpy(&reclen, w.dirents + off + 16, sizeof reclen);
      const char* name = w.dirents + off + 19;
      off += reclen;
      pid_t pid = 0;
      bool numeric = *name != '\0';
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*p - '0');
      }
      if (!numeric || pid == self) continue;
      environ_path(w, name);
      const int fd = ::open(w.path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // gone, or another user's
      const bool marked = environment_marked(fd, w);
      ::close(fd);
      if (marked && ::kill(pid, SIGKILL) == 0) ++killed;
    }
  }
  ::close(proc);
  return killed;
}

[[noreturn]] void watch(int pipe_read, Watch& w) {
  // Keeps nothing of the program's open: not its output (ctest waits for
  // that pipe to close), not its sockets.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2 && null >= 0; ++fd) ::dup2(null, fd);
  ::dup2(pipe_read, 3);
  ::syscall(SYS_close_range, 4U, ~0U, 0U);
  char byte;
  for (;;) {
    const ssize_t n = ::read(3, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  for (int round = 0; round < 100 && kill_marked(w) > 0; ++round) ::poll(nullptr, 0, 20);
  ::_exit(0);
}

void start_watcher() {
  std::random_device random;
  const std::string token = std::to_string(::getpid()) + "-" + std::to_string(random()) + std::to_string(random());
  const std::string entry = std::string(kReaperVariable) + "=" + token;
  static Watch w;  // static: too large for a stack, and the watcher's copy must stay valid
  std::memcpy(w.entry, entry.data(), entry.size());
  w.entry_len = entry.size();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const pid_t middle = ::fork();
  if (middle < 0) std::abort();
  if (middle == 0) {
    // A new session, then a second fork: the watcher's parent ends at once,
    // so the watcher belongs to no process tree of the program's.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::close(fds[1]);
    watch(fds[0], w);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // fds[1] stays open for the program's life; close-on-exec keeps it out of
  // every process the program starts.
  ::setenv(kReaperVariable, token.c_str(), 1);
}

}  // namespace

void arm_reaper() {
  static std::once_flag once;
  // The first process of a process namespace (an isolated test's run) needs
  // no watcher: the kernel ends the whole namespace with it.
  std::call_once(once, [] {
    if (::getpid() != 1) start_watcher();
  });
}

}  // namespace zorvane::testing
