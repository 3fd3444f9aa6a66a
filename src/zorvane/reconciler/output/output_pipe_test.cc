#include "zorvane/reconciler/output/output_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <optional>
#include <vector>

#include "support/process_group.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/process_launch.h"

namespace zorvane::reconciler {
namespace {

namespace asio = boost::asio;
using zorvane::testing::read_file;
using zorvane::testing::TempDir;
using zorvane::testing::wait_until;
using zorvane::testing::write_file;

// "line 1" to "line N", one per line, and the same for "err".
std::string numbered(const std::string& word, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += word + " " + std::to_string(i) + "\n";
  return out;
}

bool contains_text(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;
  return read_file(file).find(text) != std::string::npos;
}

// The agent's reading end goes away while the service writes (the tasks die
// with their io_context, as with an agent killed with SIGKILL): the service
// neither dies nor loses a line; what it writes meanwhile waits in the pipe
// until resume_output opens it again and copies it into the same logs.
TEST(OutputPipe, OutputOutlivesItsReaderAndIsCopiedAgainAfterResume) {
  TempDir dir;
  LaunchRequest request;
  request.service_name = "svc";
  request.executable = "/bin/sh";
  // SIGPIPE at its default: a write to a pipe without a reader ends it.
  request.args = {"-c",
                  "i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo \"line $i\"; echo \"err $i\" >&2;"
                  " if [ $i -eq 100 ]; then while [ ! -e gone ]; do sleep 0.01; done; fi;"
                  " if [ $i -eq 200 ]; then touch wrote-200; while [ ! -e back ]; do sleep 0.01; done; fi;"
                  " done"};
  request.working_directory = dir / "services" / "svc";
  request.log_directory = request.working_directory;
  const std::filesystem::path out_log = request.working_directory / "stdout.log";
  const std::filesystem::path err_log = request.working_directory / "stderr.log";

  log::CaptureSink sink;
  std::optional<asio::io_context> first(std::in_place);
  Result<ProcessInfo> launched = launch_process(first->get_executor(), request);
  ASSERT_TRUE(launched.ok()) << launched.error();
  const pid_t pid = static_cast<pid_t>(launched->pid);
  struct Reap {
    pid_t pid;
    ~Reap() { testing::kill_leftovers(pid); }
  } reap{pid};

  const auto copied_100 = [&] { return contains_text(out_log, "line 100\n") && contains_text(err_log, "err 100\n"); };
  for (int i = 0; i < 3000 && !copied_100(); ++i) first->run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(copied_100());
  // The service now waits for "gone": let the copiers settle back into
  // their reads, so that no write of theirs is in flight when they die.
  first->run_for(std::chrono::milliseconds(200));
  // This process copies the pipes already: nothing is opened twice.
  resume_output(first->get_executor(), "svc", *launched, {});
  EXPECT_FALSE(sink.contains_text("Reading output of service"));

  first.reset();
  write_file(request.working_directory / "gone", "");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(request.working_directory / "wrote-200"); }));
  ASSERT_EQ(::kill(pid, 0), 0) << "the service died without a reader of its output";

  asio::io_context second;
  resume_output(second.get_executor(), "svc", *launched, {});
  resume_output(second.get_executor(), "svc", *launched, {});
  write_file(request.working_directory / "back", "");
  second.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(second.stopped()) << "the copiers did not see the end of the output";

  EXPECT_EQ(read_file(out_log), numbered("line", 1, 300));
  EXPECT_EQ(read_file(err_log), numbered("err", 1, 300));
  for (const char* pipe : {"stdout.pipe", "stderr.pipe"}) {
    EXPECT_TRUE(sink.contains(log::Level::Info, "Reading output of service 'svc' again from " +
                                                    (request.working_directory / pipe).string()));
  }
  size_t reopened = 0;
  for (const log::Event& e : sink.events()) reopened += e.message.starts_with("Reading output of service") ? 1 : 0;
  EXPECT_EQ(reopened, 2u);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Discovery adopts without the service's lock: it may look at a pipe after
// the start saved its marker and before its copier runs. The pipe is this
// process's from its creation on, so no second copier reads it and every
// line reaches the log whole and in order.
TEST(OutputPipe, APipeIsClaimedFromItsCreationSoAnAdoptionInTheGapOpensNoSecondCopier) {
  TempDir dir;
  LaunchRequest request;
  request.service_name = "svc";
  request.executable = "/bin/sh";
  request.args = {"-c", "i=0; while [ $i -lt 2000 ]; do i=$((i+1)); echo \"line $i\"; done"};
  request.working_directory = dir / "services" / "svc";
  request.log_directory = request.working_directory;
  const std::filesystem::path out_log = request.working_directory / "stdout.log";

  log::CaptureSink sink;
  asio::io_context io;
  Result<PendingLaunch> pending = prepare_launch(io.get_executor(), request);
  ASSERT_TRUE(pending.ok()) << pending.error();
  const ProcessInfo process = pending->process();
  resume_output(io.get_executor(), "svc", process, {});  // an adoption in the gap
  Result<ProcessInfo> ran = std::move(pending).value().run_blocking();
  ASSERT_TRUE(ran.ok()) << ran.error();
  const pid_t pid = static_cast<pid_t>(ran->pid);
  struct Reap {
    pid_t pid;
    ~Reap() { testing::kill_leftovers(pid); }
  } reap{pid};
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(io.stopped()) << "the copiers did not see the end of the output";

  EXPECT_FALSE(sink.contains_text("Reading output of service"));
  EXPECT_EQ(read_file(out_log), numbered("line", 1, 2000));
}

// A fresh pipe replaces what lay at its path, belongs to this user alone,
// holds the kernel's default size (never the largest the system allows,
// which a normal user's pipe quota pays for), and none of its descriptors
// reaches a program this process starts.
TEST(OutputPipe, IsAFreshPrivatePipeOfTheDefaultSizeAndClosedOnExec) {
  TempDir dir;
  write_file(dir / "stdout.pipe", "an earlier run's file");
  const long held = output_pipe_pages_held();
  Result<NewOutputPipe> pipe = NewOutputPipe::create(dir / "stdout.pipe");
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "stdout.pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_GT(pipe->service_end(), 2);
  EXPECT_NE(::fcntl(pipe->service_end(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(pipe->service_end(), F_GETPIPE_SZ), kOutputPipePages * ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(output_pipe_pages_held(), held + kOutputPipePages);

  std::filesystem::create_directory(dir / "taken.pipe");
  write_file(dir / "taken.pipe" / "x", "");
  Result<NewOutputPipe> refused = NewOutputPipe::create(dir / "taken.pipe");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("Failed to create output pipe: "));
}

// The budget's rule: the default size while the pipes held, the new one
// with them, stay within a quarter of the user's quota, 2 pages past it.
TEST(OutputPipe, ThePipesKeepToAQuarterOfTheUsersQuota) {
  struct Case {
    const char* name;
    long held;
    long quota;
    long pages;
  };
  const std::vector<Case> cases = {
      {"no quota", 1000000, 0, kOutputPipePages},
      {"the first pipe", 0, 16384, kOutputPipePages},
      {"the last that fits the kernel's default quota", 4096 - 16, 16384, kOutputPipePages},
      {"one page too many", 4096 - 15, 16384, kOutputPipeMinPages},
      {"pipes an earlier agent raised to 1 MiB", 110 * 2 * 256, 49152, kOutputPipeMinPages},
      {"a quota too small for one default pipe", 0, 60, kOutputPipeMinPages},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_pipe_pages(c.held, c.quota), c.pages) << c.name;
  }
}

// An adopted pipe counts against the budget like a new one, for as long as
// it is copied, and one an earlier agent made larger is given the size the
// budget allows, unless more waits in it than that size holds.
TEST(OutputPipe, AnAdoptedPipeIsSizedByTheBudgetAndCountedWhileItIsCopied) {
  const long page = ::sysconf(_SC_PAGESIZE);
  struct Case {
    const char* name;
    size_t waiting;  // bytes written before the adoption
    long pages;      // what the pipe holds after it
  };
  const std::vector<Case> cases = {
      {"an empty larger pipe is shrunk", 0, kOutputPipePages},
      {"a larger pipe holding more than the default size keeps its size", 24 * 4096, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path pipe_path = dir / "stdout.pipe";
    ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
    // The service's end, as an earlier agent left it: read and write, 32 pages.
    const int service = ::open(pipe_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(service, 0);
    ASSERT_EQ(::fcntl(service, F_SETPIPE_SZ, static_cast<int>(32 * page)), 32 * page);
    std::string line;
    while (line.size() < c.waiting) line += std::string(63, 'x') + "\n";
    line += "last\n";
    ASSERT_EQ(::write(service, line.data(), line.size()), static_cast<ssize_t>(line.size()));

    asio::io_context io;
    const long held = output_pipe_pages_held();
    ProcessInfo process;
    process.stdout_path = dir / "stdout.log";
    process.stderr_path = dir / "stderr.log";  // no pipe there: skipped
    resume_output(io.get_executor(), "svc", process, {});
    EXPECT_EQ(::fcntl(service, F_GETPIPE_SZ), c.pages * page);
    EXPECT_EQ(output_pipe_pages_held(), held + c.pages);

    // The service ends: the copier sees the end of the stream, and the
    // pipe is no longer counted.
    ::close(service);
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(io.stopped()) << "the copier did not see the end of the output";
    EXPECT_EQ(output_pipe_pages_held(), held);
    EXPECT_EQ(read_file(process.stdout_path), line);
  }
}

}  // namespace
}  // namespace zorvane::reconciler
