/*
 * Exercises launch_process and prepare_executable against real processes and files in temporary
 * directories. A launch test builds its request with shell_service, launches with the thread
 * blocked until the exec, then drives the io_context with run_to_end. Only after that are the logs
 * complete and the child reaped, so log contents are read and expect_group_gone is called last.
 * The prepare_executable tests look at returned paths, error texts and file modes, and one goes on
 * to launch what it prepared.
 */
#include "zorvane/reconciler/controller/process_launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <sstream>

#include "support/process_group.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"

namespace zorvane::reconciler {
namespace {

namespace asio = boost::asio;
using ::testing::IsEmpty;
using zorvane::testing::kill_leftovers;
using zorvane::testing::read_file;
using zorvane::testing::TempDir;
using zorvane::testing::write_file;

// The UTF-8 form of U+FFFD, the replacement character expected in a log where the service wrote a
// byte that is not UTF-8.
const std::string R = "\xEF\xBF\xBD";

// The logs share the working directory, as for real services. No ExitBook is set, so the reaper
// collects the child but records nothing, and the log limits stay at their defaults.
LaunchRequest shell_service(const TempDir& dir, std::string script) {
  LaunchRequest r;
  r.service_name = "svc";
  r.executable = "/bin/sh";
  r.args = {"-c", std::move(script)};
  r.working_directory = dir / "data" / "services" / "svc";
  r.log_directory = r.working_directory;
  return r;
}

// Runs until the child has exited and both outputs are copied: the three
// tasks are then all that kept the context busy. The limit only guards a hang.
void run_to_end(asio::io_context& io) {
  // run_for returns early when no work is left, and only then is the context stopped; at the time
  // limit it is not. A failed assertion leaves this helper alone, and the calling test goes on.
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(io.stopped()) << "the service's tasks did not finish";
}

// Nothing of the service's group is left, not even a zombie: the reaper and
// the service's own shell have collected everything.
void expect_group_gone(pid_t pid) {
  // Looks before it kills, so a leftover process fails the test before the clean-up can hide it.
  EXPECT_THAT(zorvane::testing::processes_in_group(pid), IsEmpty());
  kill_leftovers(pid);
}

// "key=value" lines of a log.
std::map<std::string, std::string> fields_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=' only: "replaced=x added=new" gives the key "replaced" with the value
    // "x added=new". Lines without '=' are skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Spoils this process's own state first, lets the service's shell report what it inherited, and
// compares the report with a fresh process's state.
TEST(LaunchProcess, ChildRunsInItsOwnGroupWithACleanSlate) {
  TempDir dir;
  // What this process has that the child must not get: a descriptor without
  // close-on-exec, an ignored SIGPIPE, a blocked signal, and a variable the
  // service's env replaces.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A descriptor of 0 to 2 would be replaced by the child's own standard streams, and a leak would
  // go unseen.
  ASSERT_GT(leaked, 2);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  ::setenv("ZV_REPLACED", "inherited", 1);
  ::setenv("ZV_KEPT", "kept", 1);

  // The probes name $$, which stays the shell's own pid even inside $(...), so they describe the
  // service and not the helper commands it starts. The tr strips the padding ps puts before the
  // number.
  LaunchRequest request = shell_service(dir,
                                        "printf 'fds='; ls -m /proc/$$/fd\n"
                                        "echo \"pid=$$\"\n"
                                        "echo \"pgid=$(ps -o pgid= -p $$ | tr -d ' ')\"\n"
                                        "if read -r line; then echo stdin=data; else echo stdin=eof; fi\n"
                                        "echo \"blocked=$(grep SigBlk /proc/$$/status | cut -f2)\"\n"
                                        "echo \"ignored=$(grep SigIgn /proc/$$/status | cut -f2)\"\n"
                                        "echo \"cwd=$(pwd -P)\"\n"
                                        "echo \"replaced=$ZV_REPLACED added=$ZV_ADDED kept=$ZV_KEPT\"\n"
                                        "echo 'to stderr' >&2\n");
  request.env = {{"ZV_REPLACED", "secret-value"}, {"ZV_ADDED", "new"}};
  // After `sh -c script` the next argument becomes $0, so it leaves the script's behaviour alone
  // and serves only to be looked for in the DEBUG line.
  request.args.push_back("ignored-arg");
  request.port = 8080;

  // Must exist before the launch, which writes the lines checked below.
  log::CaptureSink sink;
  asio::io_context io;
  const auto before = std::chrono::system_clock::now();
  Result<ProcessInfo> launched = launch_process(io.get_executor(), request);
  const auto after = std::chrono::system_clock::now();

  ::close(leaked);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::unsetenv("ZV_REPLACED");
  ::unsetenv("ZV_KEPT");

  // Checked only after the descriptor, signal and environment changes are undone, since a failed
  // ASSERT returns at once and would leave them to later tests.
  ASSERT_TRUE(launched.ok()) << launched.error();
  run_to_end(io);
  const pid_t pid = static_cast<pid_t>(launched->pid);
  EXPECT_EQ(launched->stdout_path, request.working_directory / "stdout.log");
  EXPECT_EQ(launched->stderr_path, request.working_directory / "stderr.log");
  // The record holds the service's own settings, not the inherited environment.
  EXPECT_EQ(launched->port, 8080);
  EXPECT_EQ(launched->binary_path, "/bin/sh");
  EXPECT_EQ(launched->env, request.env);
  EXPECT_EQ(launched->args, request.args);
  EXPECT_GE(launched->started_at, before);
  EXPECT_LE(launched->started_at, after);

  const auto out = fields_of(read_file(launched->stdout_path));
  // The descriptor opened above would appear as a fourth entry if it were inherited.
  EXPECT_EQ(out.at("fds"), "0, 1, 2");
  EXPECT_EQ(out.at("pid"), std::to_string(pid));
  // A group id equal to the pid makes the child the leader of its own group, which is what lets a
  // stop signal the whole group through the pid.
  EXPECT_EQ(out.at("pgid"), std::to_string(pid));
  EXPECT_EQ(out.at("stdin"), "eof");
  // A mask has one bit per signal, signal n at bit n-1. With SIGUSR1 as 10 an inherited block
  // would read 0000000000000200, and with SIGPIPE as 13 an inherited ignore would read
  // 0000000000001000.
  EXPECT_EQ(out.at("blocked"), "0000000000000000");
  EXPECT_EQ(out.at("ignored"), "0000000000000000");
  EXPECT_EQ(out.at("cwd"), std::filesystem::canonical(request.working_directory).string());
  // One value holds three findings, because fields_of cuts at the first '=': the service's
  // variable won over the inherited one, the new one arrived, and the untouched one was passed on.
  EXPECT_EQ(out.at("replaced"), "secret-value added=new kept=kept");
  EXPECT_EQ(read_file(launched->stderr_path), "to stderr\n");

  EXPECT_TRUE(sink.contains(log::Level::Info, "Started binary service 'svc' with PID " + std::to_string(pid)));
  bool spawning_logged = false;
  for (const log::Event& e : sink.events()) {
    EXPECT_EQ(e.target, "zorvane::reconciler::controller");
    // Holds for all captured events, not just the spawning line: the environment's values must not
    // reach the log at any level.
    EXPECT_EQ(e.line().find("secret-value"), std::string::npos) << e.line();
    if (e.level == log::Level::Debug && e.message.starts_with("Spawning process: ")) {
      spawning_logged = true;
      EXPECT_THAT(e.message, ::testing::HasSubstr("/bin/sh"));
      EXPECT_THAT(e.message, ::testing::HasSubstr("ignored-arg"));
      EXPECT_THAT(e.message, ::testing::HasSubstr(request.working_directory.string()));
    }
  }
  // Without the flag, the checks inside the loop would pass unnoticed if no spawning line had been
  // logged.
  EXPECT_TRUE(spawning_logged);
  expect_group_gone(pid);
}

TEST(LaunchProcess, ReapsOnlyItsOwnChild) {
  // Another child of this process exits while the service runs; its status
  // must still be there for its own waiter afterwards.
  const pid_t other = ::fork();
  // _exit ends the forked copy without running exit handlers or flushing buffers it shares with
  // the test process.
  if (other == 0) ::_exit(7);
  TempDir dir;
  asio::io_context io;
  Result<ProcessInfo> launched = launch_process(io.get_executor(), shell_service(dir, "sleep 0.2"));
  ASSERT_TRUE(launched.ok()) << launched.error();
  run_to_end(io);
  int status = 0;
  // Had the reaper waited for any child instead of its own, this status would already be taken and
  // waitpid would return -1.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  expect_group_gone(static_cast<pid_t>(launched->pid));
}

// The loop covers programs that cannot be executed, the block after it a working directory that
// cannot be created.
TEST(LaunchProcess, FailuresNameTheCauseAndLeaveTheLogsBehind) {
  TempDir dir;
  write_file(dir / "plain-file", "#!/bin/sh\necho never\n");
  // The mode is set explicitly: with no execute bit at all, exec is refused whoever runs the test.
  std::filesystem::permissions(dir / "plain-file", std::filesystem::perms(0644));
  std::filesystem::create_directories(dir / "a-directory");
  struct Case {
    std::filesystem::path executable;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing", "Service 'svc' error: Failed to spawn process: No such file or directory"},
      {dir / "plain-file", "Service 'svc' error: Failed to spawn process: Permission denied"},
      {dir / "a-directory", "Service 'svc' error: Failed to spawn process: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    // Each case gets a fresh directory, so logs left by an earlier case cannot satisfy the checks
    // of this one.
    TempDir data;
    LaunchRequest request = shell_service(data, "");
    request.executable = c.executable;
    asio::io_context io;
    Result<ProcessInfo> launched = launch_process(io.get_executor(), request);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().to_string(), c.error);
    // The logs are opened before the spawn, so they exist although the program never ran.
    EXPECT_EQ(read_file(request.working_directory / "stdout.log"), "");
    EXPECT_TRUE(std::filesystem::exists(request.working_directory / "stderr.log"));
    // poll returns the number of handlers it ran, so zero shows that neither a copier nor the
    // reaper was queued.
    EXPECT_EQ(io.poll(), 0u);  // no task was started
  }

  LaunchRequest blocked = shell_service(dir, "");
  // A regular file stands where a directory is needed, so creating the path below it fails.
  blocked.working_directory = dir / "plain-file" / "services" / "svc";
  asio::io_context io;
  Result<ProcessInfo> launched = launch_process(io.get_executor(), blocked);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().kind(), ErrorKind::FileSystem);
  // The error names the whole requested directory, not the component that stood in the way.
  EXPECT_EQ(launched.error().path(), blocked.working_directory);
  EXPECT_THAT(launched.error().message(), ::testing::StartsWith("Failed to create service data directory: "));
}

// Tries several ways out of the tree, each of which must be refused before the mode of the outside
// file changes, then one link that stays inside.
TEST(PrepareExecutable, NeverTouchesAFileOutsideTheUnpackedSource) {
  TempDir dir;
  const std::filesystem::path tree = dir / "extracted";
  write_file(dir / "outside.sh", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "outside.sh", std::filesystem::perms(0644));
  write_file(tree / "bin" / "server", "#!/bin/sh\n");
  std::filesystem::permissions(tree / "bin" / "server", std::filesystem::perms(0644));
  std::filesystem::create_symlink(dir / "outside.sh", tree / "bin" / "link-out");
  std::filesystem::create_symlink("server", tree / "bin" / "link-in");
  // A link to the tree's parent, so "up/outside.sh" has no ".." in it and still leads out.
  std::filesystem::create_directory_symlink(dir.path(), tree / "up");

  // In order: a climb, an absolute path, a link to the file, a linked directory on the way, and a
  // climb that starts inside the tree. All five reach the same existing file, so none can be
  // refused merely as missing.
  const std::vector<std::string> escapes = {"../outside.sh", (dir / "outside.sh").string(), "bin/link-out",
                                            "up/outside.sh", "bin/../../outside.sh"};
  for (const std::string& binary : escapes) {
    Result<std::filesystem::path> r = prepare_executable(tree, binary);
    ASSERT_FALSE(r.ok()) << binary;
    // For the absolute entry, tree / binary is that absolute path itself, so one expression fits
    // every case.
    EXPECT_EQ(r.error().to_string(), "File system error at '" + (tree / binary).string() + "': Binary '" + binary +
                                         "' is outside the unpacked source");
  }
  EXPECT_EQ(std::filesystem::status(dir / "outside.sh").permissions(), std::filesystem::perms(0644));

  Result<std::filesystem::path> inside = prepare_executable(tree, "bin/link-in");
  ASSERT_TRUE(inside.ok()) << inside.error();
  // The link's own path comes back, while the mode change reaches its target: 0644 with 0111 added
  // is 0755.
  EXPECT_EQ(*inside, tree / "bin" / "link-in");
  EXPECT_EQ(std::filesystem::status(tree / "bin" / "server").permissions(), std::filesystem::perms(0755));
}

TEST(PrepareExecutable, MakesTheUnpackedBinaryExecutableOrNamesTheMissingPath) {
  TempDir dir;
  write_file(dir / "extracted" / "bin" / "server", "#!/bin/sh\necho served from $0\n");
  // 0640 grants others nothing, so the 0751 expected below shows that execute is added for all
  // three classes and read for none.
  std::filesystem::permissions(dir / "extracted" / "bin" / "server", std::filesystem::perms(0640));

  Result<std::filesystem::path> missing = prepare_executable(dir / "extracted", "bin/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "File system error at '" + (dir / "extracted" / "bin" / "absent").string() +
                "': Binary 'bin/absent' not found");

  Result<std::filesystem::path> found = prepare_executable(dir / "extracted", "bin/server");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, dir / "extracted" / "bin" / "server");
  EXPECT_EQ(std::filesystem::status(*found).permissions(), std::filesystem::perms(0751));

  // The launch proves that the new mode is enough to start the script by its path. The arguments
  // are emptied because shell_service puts in "-c" and a script meant for /bin/sh.
  LaunchRequest request = shell_service(dir, "");
  request.executable = *found;
  request.args = {};
  asio::io_context io;
  Result<ProcessInfo> launched = launch_process(io.get_executor(), request);
  ASSERT_TRUE(launched.ok()) << launched.error();
  run_to_end(io);
  // For a script started through its "#!" line, $0 is the path given to exec, so the output shows
  // that the returned path was used.
  EXPECT_EQ(read_file(launched->stdout_path), "served from " + found->string() + "\n");
  expect_group_gone(static_cast<pid_t>(launched->pid));
}

TEST(LaunchProcess, TwentyFiveMebibytesRotateIntoTwoFullFiles) {
  TempDir dir;
  // 26214400 bytes are 25 MiB, in lines of 8 bytes ("aaaaaaa" and a line break). Head closes the
  // pipe after that many, and yes then ends.
  LaunchRequest request = shell_service(dir, "yes aaaaaaa | head -c 26214400");
  // A numbered log from an earlier time, which the launch must clear away: the listing below has
  // no place for it. Writing it also creates the working directory beforehand.
  write_file(request.working_directory / "stdout.log.6", "stale");
  asio::io_context io;
  Result<ProcessInfo> launched = launch_process(io.get_executor(), request);
  ASSERT_TRUE(launched.ok()) << launched.error();
  run_to_end(io);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(request.working_directory)) names.push_back(e.path().filename());
  // The two pipe files stay after the service has ended; they belong to the expected listing.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("stdout.log", "stdout.log.1", "stdout.log.2", "stderr.log",
                                                     "stdout.pipe", "stderr.pipe"));
  std::string all;
  // The highest number is the oldest part, so reading from .2 down to the plain name restores the
  // order of writing.
  for (const char* name : {"stdout.log.2", "stdout.log.1", "stdout.log"}) all += read_file(request.working_directory / name);
  // 25 MiB split as 10 + 10 + 5. 10485760 divides by 8, so both full files end exactly at a line's
  // end.
  EXPECT_EQ(std::filesystem::file_size(request.working_directory / "stdout.log.2"), 10485760u);
  EXPECT_EQ(std::filesystem::file_size(request.working_directory / "stdout.log.1"), 10485760u);
  EXPECT_EQ(std::filesystem::file_size(request.working_directory / "stdout.log"), 5242880u);
  std::string expected;
  // 26214400 / 8 = 3276800 lines, so a lost, doubled or cut line at a rotation would show.
  for (int i = 0; i < 3276800; ++i) expected += "aaaaaaa\n";
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 25 MiB strings on a mismatch.
  EXPECT_TRUE(all == expected);
  expect_group_gone(static_cast<pid_t>(launched->pid));
}

TEST(LaunchProcess, CopierNeverStopsEarly) {
  TempDir dir;
  // Standard output's log refuses every write, standard error gets bytes that
  // are not UTF-8; the service writes far more than a pipe holds and must
  // still run to its end.
  LaunchRequest request = shell_service(dir,
                                        "yes 0123456789abcdef | head -c 1048576\n"
                                        "printf 'a\\r\\nbad\\377byte\\nafter\\r\\nb' >&2\n"
                                        "echo done > finished\n");
  // The link needs its directory before the launch would have made it.
  std::filesystem::create_directories(request.working_directory);
  // Opening /dev/full works, but every write to it fails with "No space left on device".
  std::filesystem::create_symlink("/dev/full", request.working_directory / "stdout.log");
  log::CaptureSink sink;
  asio::io_context io;
  Result<ProcessInfo> launched = launch_process(io.get_executor(), request);
  ASSERT_TRUE(launched.ok()) << launched.error();
  run_to_end(io);
  // The shell writes this file last. A copier that gave up after the failed write would let the
  // pipe fill, and the shell would never get this far.
  EXPECT_EQ(read_file(request.working_directory / "finished"), "done\n");
  // Each CR LF becomes a plain line break, the byte 0xFF becomes the replacement character, and
  // the last line, sent without a line break, gets one.
  EXPECT_EQ(read_file(launched->stderr_path), "a\nbad" + R + "byte\nafter\nb\n");
  // A mebibyte of output fails to be written, yet the warning comes once and not for each failed
  // write.
  EXPECT_EQ(sink.count(log::Level::Warn, "Failed to write to stdout log: No space left on device"), 1u);
  expect_group_gone(static_cast<pid_t>(launched->pid));
}

}  // namespace
}  // namespace zorvane::reconciler
