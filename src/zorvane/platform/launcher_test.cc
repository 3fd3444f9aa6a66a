// What a launched child sees, by both ways of making it (a launch, and a held
// child released at its gate): no descriptor of ours, no signal state of
// ours, its group, directory, environment and standard streams; and how the
// PATH search and a failed exec come back to the parent.
#include "zorvane/platform/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/proc_file.h"
#include "support/temp_dir.h"

namespace zorvane::platform {
namespace {

namespace fs = std::filesystem;
using zorvane::testing::TempDir;

// Both Launcher tests run their whole table once for each way, so the two are held to the same
// expectations.
enum class Way { kLaunch, kHeld };

// What came back from one child: the launch's errno (0 when it ran), what it
// wrote on standard output and its exit code.
struct Seen {
  int error = 0;
  std::string out;
  // Stays -1 when no child ran, and is -1 as well for a child that a signal ended.
  int exit_code = -1;
};

// Everything a pipe brings until its writers are gone; closes it.
std::string read_to_end(int fd) {
  // The stream takes over the descriptor, so the fclose below closes it and the caller must not
  // close it again.
  FILE* in = ::fdopen(fd, "r");
  std::string text;
  char buf[4096];
  // fread returns 0 only at end of file or on an error, and end of file comes once the last write
  // end is closed. The caller must therefore close its own write end first.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  std::fclose(in);
  return text;
}

// Waits for this one child, starting again when a signal interrupts the wait, and removes its
// zombie.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Launches the given LaunchSpec with its standard output on a pipe read here.
Seen run(Way way, LaunchSpec spec) {
  int out[2];
  // Close-on-exec keeps both ends from staying open in the child under their own numbers; the
  // descriptor listing in the first test would show them.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  spec.stdout_fd = out[1];
  Seen seen;
  pid_t pid = -1;
  if (way == Way::kLaunch) {
    Result<pid_t> launched = launch(spec);
    if (launched) pid = *launched;
    else seen.error = launched.error().io_error().value();
  } else {
    // A held child waits at its gate, so the go byte is sent before the report is read. In the
    // other order this process would wait for a report from a child that is waiting for it.
    Result<HeldChild> held = launch_held(spec);
    if (!held) {
      seen.error = held.error().io_error().value();
    } else {
      // A child whose set-up failed has left its gate already (EPIPE): its
      // report says why.
      const char go = 1;
      // MSG_NOSIGNAL turns a closed gate into EPIPE. Without it SIGPIPE would end the test program
      // in the second test, where the signal is not ignored.
      const ssize_t sent = ::send(held->gate.get(), &go, 1, MSG_NOSIGNAL);
      // Saved at once, since reading the report may overwrite errno.
      const int send_error = sent < 0 ? errno : 0;
      seen.error = read_exec_report(held->exec_report.get());
      EXPECT_TRUE(sent == 1 || (send_error == EPIPE && seen.error != 0)) << std::strerror(send_error);
      // A held child exists even when its exec failed, so its pid is known here and it must be
      // reaped here. A failed launch hands over no pid, and pid stays -1.
      if (seen.error == 0) pid = held->pid;
      else reap(held->pid);
    }
  }
  ::close(out[1]);
  // The write end had to be closed above, or the read would never end. Output is read before the
  // child is reaped: one that fills the pipe blocks until somebody reads, and would never exit.
  if (pid > 0) {
    seen.out = read_to_end(out[0]);
    seen.exit_code = reap(pid);
  } else {
    ::close(out[0]);
  }
  return seen;
}

LaunchSpec shell(const std::string& script) { return LaunchSpec{.argv = {"/bin/sh", "-c", script}}; }

// This process's state while the children are made: a descriptor without
// close-on-exec, a blocked signal, an ignored one and a handled one.
class Polluted {
 public:
  Polluted() {
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec clear. A launcher
    // that lets it through makes the child's listing show 200 or more next to the expected 0 to 3.
    leaked_ = ::fcntl(0, F_DUPFD, 200);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A blocked signal stays blocked across fork and exec unless the child's mask is set anew, and
    // so does an ignored one stay ignored.
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    old_term_ = ::signal(SIGUSR2, [](int) {});
  }
  ~Polluted() {
    ::signal(SIGUSR2, old_term_);
    ::signal(SIGPIPE, old_pipe_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::close(leaked_);
  }
  int leaked() const { return leaked_; }

 private:
  int leaked_ = -1;
  sigset_t old_mask_{};
  void (*old_pipe_)(int) = nullptr;
  void (*old_term_)(int) = nullptr;
};

// The pids of this process's children, from every thread's list.
std::string children() {
  // Each thread's file lists the children that thread made, and a child that has exited stays
  // listed until it is reaped. Comparing two of these strings thus finds forgotten zombies.
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    all += zorvane::testing::read_proc_file(task.path() / "children");
  }
  return all;
}

// The fields of a /proc/<pid>/stat line that `cat /proc/self/stat` printed:
// its pid, its process group and its session.
struct Ids {
  std::string pid, group, session;
};
Ids ids_of(const std::string& stat) {
  std::istringstream fields(stat);
  std::string comm, state, ppid;
  Ids ids;
  // Splitting at blanks works because the command name, "(cat)", holds none; a name with a blank
  // would shift the later fields. "42 (cat) R 40 42 7" gives pid 42, group 42 and session 7.
  fields >> ids.pid >> comm >> state >> ppid >> ids.group >> ids.session;
  return ids;
}

struct SetupCase {
  std::string name;
  std::function<LaunchSpec(const fs::path& dir)> spec;
  std::function<void(const std::string& out, const fs::path& dir)> check;
};

TEST(Launcher, TheChildStartsCleanWithWhatItWasGiven) {
  TempDir dir;
  zorvane::testing::write_file(dir / "tool", "#!/bin/sh\necho ran\n");
  ::chmod((dir / "tool").c_str(), 0755);
  // A directory deeper than the way up from here, so that the tool's path
  // relative to here names nothing when taken from there.
  fs::path deep = dir.path();
  // From /home/u the result is <dir>/d/home/u, and one more "d" follows. The root component is
  // replaced by "d" because appending an absolute path would throw away what deep holds so far.
  for (const auto& part : fs::current_path()) deep /= part.empty() || part == "/" ? "d" : part;
  deep /= "d";
  fs::create_directories(deep);
  const std::string tool_from_here = fs::relative(dir / "tool").string();
  // If the path did exist from there, the relative-program case below could pass whichever
  // directory it was resolved from.
  ASSERT_FALSE(fs::exists(deep / tool_from_here));

  const std::vector<SetupCase> cases = {
      {"only its standard streams (ls's own directory is 3)",
       [](const fs::path&) { return shell("exec ls /proc/self/fd"); },
       [](const std::string& out, const fs::path&) { EXPECT_EQ(out, "0\n1\n2\n3\n"); }},
      {"no blocked, ignored or handled signal, the reserved ones included",
       [](const fs::path&) { return LaunchSpec{.argv = {"/bin/cat", "/proc/self/status"}}; },
       [](const std::string& out, const fs::path&) {
         // The line breaks on both sides tie the match to the whole line, so a mask with any bit
         // set cannot pass.
         for (const char* line : {"\nSigBlk:\t0000000000000000\n", "\nSigIgn:\t0000000000000000\n",
                                  "\nSigCgt:\t0000000000000000\n"}) {
           EXPECT_NE(out.find(line), std::string::npos) << line << out;
         }
       }},
      {"standard input and error on /dev/null",
       [](const fs::path&) { return shell("readlink /proc/self/fd/0 /proc/self/fd/2"); },
       [](const std::string& out, const fs::path&) { EXPECT_EQ(out, "/dev/null\n/dev/null\n"); }},
      {"the working directory entered",
       [](const fs::path& d) {
         LaunchSpec spec = shell("pwd");
         spec.working_directory = d;
         return spec;
       },
       [](const std::string& out, const fs::path& d) { EXPECT_EQ(out, d.string() + "\n"); }},
      {"the environment with the overlay on top",
       [](const fs::path&) {
         // The blank in the first value shows that it arrives whole. The last part prints
         // "inherited" when PATH is set and not empty, which shows that variables outside the
         // overlay survive, whatever PATH holds.
         LaunchSpec spec = shell("printf '%s|%s|%s' \"$ZORVANE_LAUNCH_A\" \"$HOME\" \"${PATH:+inherited}\"");
         spec.env = {{"ZORVANE_LAUNCH_A", "a b"}, {"HOME", "/nowhere"}};
         return spec;
       },
       [](const std::string& out, const fs::path&) { EXPECT_EQ(out, "a b|/nowhere|inherited"); }},
      {"a group of its own",
       [](const fs::path&) {
         // cat is run directly, without a shell, so /proc/self is the launched child itself.
         LaunchSpec spec{.argv = {"/bin/cat", "/proc/self/stat"}};
         spec.own_group = true;
         return spec;
       },
       [](const std::string& out, const fs::path&) {
         // A group leader's group number is its own pid, while the session must still be the one
         // this process is in.
         const Ids ids = ids_of(out);
         EXPECT_EQ(ids.group, ids.pid);
         EXPECT_EQ(ids.session, std::to_string(::getsid(0)));
       }},
      {"a session of its own",
       [](const fs::path&) {
         LaunchSpec spec{.argv = {"/bin/cat", "/proc/self/stat"}};
         spec.new_session = true;
         return spec;
       },
       [](const std::string& out, const fs::path&) {
         // A new session makes its first process leader of both the session and a new group, so
         // all three numbers are equal.
         const Ids ids = ids_of(out);
         EXPECT_EQ(ids.group, ids.pid);
         EXPECT_EQ(ids.session, ids.pid);
       }},
      {"this process's group otherwise",
       [](const fs::path&) { return LaunchSpec{.argv = {"/bin/cat", "/proc/self/stat"}}; },
       [](const std::string& out, const fs::path&) {
         EXPECT_EQ(ids_of(out).group, std::to_string(::getpgrp()));
       }},
      {"a name found in PATH runs with argv[0] as given",
       [](const fs::path&) { return LaunchSpec{.argv = {"sh", "-c", "echo \"$0\""}, .search_path = true}; },
       [](const std::string& out, const fs::path&) { EXPECT_EQ(out, "sh\n"); }},
      {"a relative program is taken from here, not from the child's directory",
       [&](const fs::path&) {
         LaunchSpec spec{.argv = {tool_from_here}};
         spec.working_directory = deep;
         return spec;
       },
       [](const std::string& out, const fs::path&) { EXPECT_EQ(out, "ran\n"); }},
  };
  for (Way way : {Way::kLaunch, Way::kHeld}) {
    for (const SetupCase& c : cases) {
      SCOPED_TRACE(c.name + (way == Way::kLaunch ? " (launch)" : " (held)"));
      Seen seen;
      {
        // Lives just around the run: signal state and descriptor are put back before the checks,
        // and the next case starts from the original state.
        const Polluted polluted;
        ASSERT_GE(polluted.leaked(), 200);
        seen = run(way, c.spec(dir.path()));
      }
      ASSERT_EQ(seen.error, 0) << std::strerror(seen.error);
      EXPECT_EQ(seen.exit_code, 0);
      c.check(seen.out, dir.path());
    }
  }
}

TEST(Launcher, AFailedSetUpOrExecComesBackAsItsErrorAndLeavesNoChild) {
  TempDir dir;
  zorvane::testing::write_file(dir / "not-executable", "#!/bin/sh\necho ran\n");
  // With no "#!" line the kernel refuses the file with ENOEXEC. A launcher that fell back to a
  // shell, as execvp does, would run it and fail this case.
  zorvane::testing::write_file(dir / "no-interpreter", "echo ran\n");
  ::chmod((dir / "no-interpreter").c_str(), 0755);
  struct Case {
    std::string name;
    LaunchSpec spec;
    int error;
  };
  // The argument with a NUL is built with its length, 3, because the literal alone would stop at
  // the NUL and pass a plain "a".
  const std::vector<Case> cases = {
      {"a missing program", {.argv = {(dir / "missing").string()}}, ENOENT},
      {"a file without the execute bit", {.argv = {(dir / "not-executable").string()}}, EACCES},
      {"a directory", {.argv = {dir.path().string()}}, EACCES},
      {"a file the kernel cannot run", {.argv = {(dir / "no-interpreter").string()}}, ENOEXEC},
      {"a name PATH does not hold", {.argv = {"zorvane-no-such-program"}, .search_path = true}, ENOENT},
      {"a working directory that is missing",
       {.argv = {"/bin/true"}, .working_directory = dir / "missing"}, ENOENT},
      {"an argument holding a NUL byte", {.argv = {"/bin/echo", std::string("a\0b", 3)}}, EINVAL},
      {"an environment name holding '='", {.argv = {"/bin/true"}, .env = {{"A=B", "c"}}}, EINVAL},
      {"no program at all", {}, EINVAL},
  };
  const std::string before = children();
  for (Way way : {Way::kLaunch, Way::kHeld}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (way == Way::kLaunch ? " (launch)" : " (held)"));
      const Seen seen = run(way, c.spec);
      EXPECT_EQ(seen.error, c.error) << std::strerror(seen.error);
    }
  }
  // Every child of a failed launch has been reaped.
  EXPECT_EQ(children(), before);
}

TEST(FindProgram, SearchesPathAsExecDoes) {
  TempDir dir;
  for (const char* d : {"a", "b", "c"}) fs::create_directories(dir / d);
  zorvane::testing::write_file(dir / "a" / "tool", "#!/bin/sh\n");  // no execute bit
  zorvane::testing::write_file(dir / "b" / "tool", "#!/bin/sh\n");
  ::chmod((dir / "b" / "tool").c_str(), 0755);
  zorvane::testing::write_file(dir / "a" / "locked", "#!/bin/sh\n");
  fs::create_directories(dir / "c" / "subdir");
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  struct Case {
    std::string name;
    std::string program;
    // No value means PATH is unset, which is not the same as an empty PATH.
    std::optional<std::string> path;
    std::string found;  // empty: the error below
    int error = 0;
  };
  // For "locked" in a:c, a holds a file that may not run and c holds nothing; the refusal must
  // outlast the later miss, giving EACCES and not ENOENT. In "b/tool:b" the first entry is a file,
  // so the search must go on to b.
  const std::vector<Case> cases = {
      {"the first executable candidate, past one that may not run", "tool", a + ":" + b, b + "/tool"},
      {"a later entry is not reached", "tool", b + ":" + a, b + "/tool"},
      {"nothing anywhere", "nothing", a + ":" + b, "", ENOENT},
      {"only candidates that may not run", "locked", a + ":" + c, "", EACCES},
      {"a directory is no program", "subdir", c, "", EACCES},
      {"an entry that is no directory", "tool", b + "/tool:" + b, b + "/tool"},
      {"a name with a slash is not searched", "./tool", a, "./tool"},
      {"an empty name", "", a, "", ENOENT},
      {"a name longer than a file name may be", std::string(300, 'x'), a, "", ENAMETOOLONG},
      {"an unset PATH is the C library's list", "sh", std::nullopt, "/bin/sh"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // The view points into the case's own string, which outlives the call.
    Result<std::string> found = find_program(t.program, t.path ? std::optional<std::string_view>(*t.path) : std::nullopt);
    if (t.found.empty()) {
      ASSERT_FALSE(found.ok()) << *found;
      EXPECT_EQ(found.error().io_error().value(), t.error) << found.error();
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, t.found);
    }
  }
}

}  // namespace
}  // namespace zorvane::platform
