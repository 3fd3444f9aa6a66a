// The gate of a spawned child, and execs that meet a copy of the descriptor
// that wrote their executable: a child that is never released never runs
// its program, whoever ends its parent; and an executable written just
// before its spawn runs while other children are being spawned around it.
#include "zorvane/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/process_group.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/runtime/awaitable_traits.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/sleep.h"

namespace zorvane::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::IsEmpty;
using zorvane::testing::TempDir;

// The children's standard output and error: /dev/null, open for the whole
// test program.
int null_output() {
  static const int fd = ::fcntl(::open("/dev/null", O_WRONLY | O_CLOEXEC), F_DUPFD_CLOEXEC, 3);
  return fd;
}

SpawnSpec program_spec(const fs::path& program) {
  SpawnSpec spec;
  spec.program = program;
  spec.stdout_fd = null_output();
  spec.stderr_fd = null_output();
  return spec;
}

// A shell that records that it ran, then lingers.
SpawnSpec recording_shell(const fs::path& mark) {
  SpawnSpec spec = program_spec("/bin/sh");
  spec.args = {"-c", "echo ran > '" + mark.string() + "'; sleep 30"};
  return spec;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

TEST(GatedChild, ReleasedItRunsTheProgramInItsGroup) {
  TempDir dir;
  asio::io_context io;
  Result<GatedChild> gated = spawn_gated(io.get_executor(), recording_shell(dir / "ran"));
  ASSERT_TRUE(gated.ok()) << gated.error();
  const pid_t pid = gated->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_FALSE(fs::exists(dir / "ran"));

  Result<ChildProcess> child = std::move(gated).value().release_blocking();
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(dir / "ran"); }));
  ::kill(-pid, SIGKILL);
  reap(pid);
  EXPECT_THAT(testing::kill_leftovers(pid), IsEmpty());
}

TEST(GatedChild, AProgramThatCannotRunFailsTheReleaseAndLeavesNoChild) {
  TempDir dir;
  asio::io_context io;
  const SpawnSpec spec = program_spec(dir / "missing");
  Result<GatedChild> gated = spawn_gated(io.get_executor(), spec);
  ASSERT_TRUE(gated.ok()) << gated.error();
  const pid_t pid = gated->pid();
  Result<ChildProcess> child = std::move(gated).value().release_blocking();
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(testing::process_gone(pid));
}

// A child that dies at its gate before its exec (the OOM killer, a signal)
// ran nothing: its release is a failure that says how it ended, never a
// start.
TEST(GatedChild, AChildKilledAtItsGateFailsTheRelease) {
  TempDir dir;
  asio::io_context io;
  Result<GatedChild> gated = spawn_gated(io.get_executor(), recording_shell(dir / "ran"));
  ASSERT_TRUE(gated.ok()) << gated.error();
  const pid_t pid = gated->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // dead, not reaped

  Result<ChildProcess> child = std::move(gated).value().release_blocking();
  ASSERT_FALSE(child.ok()) << "a child killed at its gate was reported as started";
  EXPECT_THAT(child.error().message(), ::testing::HasSubstr("killed by signal SIGKILL"));
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

// The child's environment is this process's at its spawn, whatever is set
// here before its release: the array it execs with is its own.
TEST(GatedChild, TheEnvironmentIsTheOneOfTheSpawnWhateverIsSetBeforeTheRelease) {
  TempDir dir;
  asio::io_context io;
  ASSERT_EQ(::setenv("ZORVANE_GATE_ENV", "at-spawn", 1), 0);
  SpawnSpec spec = program_spec("/bin/sh");
  spec.args = {"-c", "printf %s \"$ZORVANE_GATE_ENV\" > '" + (dir / "seen").string() + "'"};
  Result<GatedChild> gated = spawn_gated(io.get_executor(), spec);
  ASSERT_TRUE(gated.ok()) << gated.error();
  // Replaced in place in the process's array, as a library's setenv on
  // another thread would do it.
  ASSERT_EQ(::setenv("ZORVANE_GATE_ENV", "after-spawn", 1), 0);
  Result<ChildProcess> child = std::move(gated).value().release_blocking();
  ::unsetenv("ZORVANE_GATE_ENV");
  ASSERT_TRUE(child.ok()) << child.error();
  reap(child->pid);
  EXPECT_EQ(testing::read_file(dir / "seen"), "at-spawn");
}

// The exec of a program that is held open for writing is answered ETXTBSY,
// which the child retries for up to kExecBusyWait: the release waits for it
// without a thread, so a timer on the same runtime (of one thread here, as
// busy as one of the agent's) fires on time meanwhile. The program runs once
// the writer lets go.
TEST(GatedChild, TheReleaseLeavesTheRuntimeThreadsFree) {
  TempDir dir;
  const fs::path program = dir / "busy";
  fs::copy_file("/bin/true", program);
  ::chmod(program.c_str(), 0755);
  const int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  runtime::Runtime rt(1);
  rt.start();
  Result<GatedChild> gated = spawn_gated(rt.executor(), program_spec(program));
  ASSERT_TRUE(gated.ok()) << gated.error();
  GatedChild child = std::move(gated).value();

  auto release = [&]() -> asio::awaitable<Result<ChildProcess>> { co_return co_await std::move(child).release(); };
  auto released = asio::co_spawn(asio::make_strand(rt.executor()), runtime::detail::wrap_optional(release()),
                                 asio::use_future);
  const auto posted = std::chrono::steady_clock::now();
  auto timer = []() -> asio::awaitable<std::chrono::steady_clock::time_point> {
    (void)co_await runtime::sleep_for(std::chrono::milliseconds(10));
    co_return std::chrono::steady_clock::now();
  };
  auto fired = asio::co_spawn(asio::make_strand(rt.executor()), runtime::detail::wrap_optional(timer()),
                              asio::use_future);
  ASSERT_EQ(fired.wait_for(testing::kHangGuard), std::future_status::ready);
  const auto late = *fired.get() - posted - std::chrono::milliseconds(10);
  ::close(writer);
  ASSERT_EQ(released.wait_for(testing::kHangGuard), std::future_status::ready);
  Result<ChildProcess> ran = *released.get();
  // A release that held the thread would hold the timer for the whole
  // retry time (5 s); a free thread fires it within a scheduling delay.
  EXPECT_LT(late, std::chrono::milliseconds(1500));
  ASSERT_TRUE(ran.ok()) << ran.error();
  reap(ran->pid);
  rt.stop();
  rt.join();
}

// The two ways a gate closes without a release: the parent drops the child,
// or the parent dies (the moment between the fork and a saved marker).
TEST(GatedChild, AGateClosedBeforeTheReleaseNeverRunsTheProgram) {
  TempDir dir;
  pid_t dropped_pid = 0;
  {
    asio::io_context io;
    Result<GatedChild> dropped = spawn_gated(io.get_executor(), recording_shell(dir / "dropped"));
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    dropped_pid = dropped->pid();
  }
  EXPECT_TRUE(testing::process_gone(dropped_pid));

  // A parent that forks the gated child, writes its pid and is killed.
  const fs::path pid_file = dir / "pid";
  testing::ChildProcess parent = testing::ChildProcess::fork([&] {
    asio::io_context io;
    Result<GatedChild> gated = spawn_gated(io.get_executor(), recording_shell(dir / "orphaned"));
    if (!gated.ok()) return 1;
    testing::write_file(pid_file.string() + ".tmp", std::to_string(gated->pid()));
    fs::rename(pid_file.string() + ".tmp", pid_file);
    ::kill(::getpid(), SIGKILL);
    return 2;
  });
  const int status = parent.reap();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t orphan = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
  // Reparented and reaped elsewhere: it exits at once by itself.
  EXPECT_TRUE(testing::wait_until([&] { return testing::processes_in_group(orphan).empty(); }));
  EXPECT_THAT(testing::kill_leftovers(orphan), IsEmpty());
  EXPECT_FALSE(fs::exists(dir / "dropped"));
  EXPECT_FALSE(fs::exists(dir / "orphaned"));
}

// A parent running with its standard input closed: the child's /dev/null
// lands on 0 and must stay there across the exec.
TEST(SpawnChild, StandardInputIsDevNullWhenTheParentHasNone) {
  TempDir dir;
  const fs::path mark = dir / "stdin";
  testing::ChildProcess parent = testing::ChildProcess::fork([&] {
    asio::io_context io;
    SpawnSpec spec = program_spec("/bin/sh");
    spec.args = {"-c", "readlink /proc/self/fd/0 > '" + mark.string() + "' || echo closed > '" + mark.string() + "'"};
    ::close(0);
    Result<ChildProcess> child = spawn_child(io.get_executor(), spec);
    if (!child.ok()) return 1;
    reap(child->pid);
    return 0;
  });
  const int status = parent.reap();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testing::read_file(mark), "/dev/null\n");
}

// Executables are written (close-on-exec) and spawned at once on several
// threads while other threads spawn children without pause: each child holds
// a copy of every descriptor of this process for a moment after its fork, a
// writer's among them, and an exec that meets such a copy is answered
// ETXTBSY ("Text file busy") until the copy goes.
TEST(SpawnChild, AFreshlyWrittenExecutableRunsWhileOtherChildrenAreSpawned) {
  TempDir dir;
  asio::io_context io;
  std::atomic<bool> done{false};
  std::vector<std::thread> spawners;
  for (int i = 0; i < 3; ++i) {
    spawners.emplace_back([&] {
      const SpawnSpec spec = program_spec("/bin/true");
      while (!done) {
        Result<ChildProcess> child = spawn_child(io.get_executor(), spec);
        if (child.ok()) reap(child->pid);
      }
    });
  }
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mu;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        const fs::path program = dir / ("service-" + std::to_string(w) + "-" + std::to_string(i));
        const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) continue;
        const std::string text = "#!/bin/sh\nexit 0\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
        Result<ChildProcess> child = spawn_child(io.get_executor(), program_spec(program));
        if (child.ok()) {
          reap(child->pid);
          continue;
        }
        ++failures;
        std::lock_guard lock(failure_mu);
        if (first_failure.empty()) first_failure = child.error().to_string();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  for (std::thread& t : spawners) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

}  // namespace
}  // namespace zorvane::platform
