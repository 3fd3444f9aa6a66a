// The start's refusal of a port that no marker claims names the process
// holding it, as far as the system shows it, so that the user can act.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/ports.h"
#include "support/process_group.h"
#include "support/run_async.h"
#include "support/socket_holder.h"
#include "support/temp_dir.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/platform/procfs.h"
#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceConfig;

namespace {

// A static service with just enough set for a start to reach its port check.
Service web(std::uint16_t port) {
  Service s;
  s.name = "web";
  s.label = "Web";
  s.source = "http://127.0.0.1:1/web.zip";  // never fetched: the port check comes first
  ServiceConfig::Static st;
  st.port = port;
  s.config.value = st;
  return s;
}

struct HolderCase {
  std::string name;
  bool holder_shown;                  // the socket table names pid 4242
  std::optional<std::string> command;  // /proc/4242/cmdline as shown
  std::string suffix;                 // after "... unknown process"
};

class UnknownHolder : public ::testing::TestWithParam<HolderCase> {};

// Runs a real start against a held port while the fake system decides what is known of the holder.
// The whole error text is compared, so a change of wording fails too.
TEST_P(UnknownHolder, TheRefusalNamesWhatTheSystemShows) {
  const HolderCase& c = GetParam();
  testing::HeldPort held;  // bound here, so the start's bind fails
  platform::FakeSystem system;
  // When the holder is not shown, the fake is given no socket, so the start has no pid to name and
  // the message ends at "unknown process".
  if (c.holder_shown) {
    platform::SocketEntry socket;
    socket.local_address = "0.0.0.0";
    socket.local_port = held.port();
    socket.state = platform::SocketState::Listen;
    socket.inode = 77;
    socket.pids = {4242};
    system.set_sockets({socket});
    system.set_command_line(4242, c.command);
  }
  testing::TempDir dir;
  // Declared before the controller that uses its executor, so it is destroyed after it.
  runtime::Runtime rt{2};
  auto store = InstanceStore::create(dir.path() / "data").value();
  auto controller = ServiceController::create(store, dir.path() / "data", dir.path() / "cache", rt.executor(), system);
  const Result<ServiceInstance> r = testing::run_async(rt, controller->start(web(held.port())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Service 'web' error: Port " + std::to_string(held.port()) +
                                       " is already in use by an unknown process" + c.suffix);
}

// The long command line is cut to 200 bytes: "run " takes 4, so 196 of the 300 x remain before
// "...". The byte 0xFF is not valid UTF-8 and comes out as U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Holders, UnknownHolder,
    ::testing::Values(
        HolderCase{"NotShown", false, std::nullopt, ""},
        HolderCase{"PidWithoutCommandLine", true, std::nullopt, " (pid 4242)"},
        HolderCase{"PidAndCommandLine", true, "python3 -m http.server 8080", " (pid 4242: python3 -m http.server 8080)"},
        HolderCase{"InvalidUtf8IsReplaced", true, "srv \xff", " (pid 4242: srv \xEF\xBF\xBD)"},
        HolderCase{"ALongCommandLineIsCut", true, "run " + std::string(300, 'x'),
                   " (pid 4242: run " + std::string(196, 'x') + "...)"}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return info.param.name; });

// The host's tables: a process of another program holding the port is named
// by its pid and command line.
TEST(UnknownHolderOnTheHost, AnotherProgramHoldingThePortIsNamed) {
  std::uint16_t port = 0;
  const int socket = testing::listening_socket(port);
  // The holder must have the socket before this process closes its own descriptor, or the port
  // would stop being held.
  const pid_t holder = testing::spawn_socket_holder(socket);
  ::close(socket);  // the holder alone keeps it
  // Ends the holder on every return from the test, a failed ASSERT included. The negative pid
  // signals the process group of that id, and waitpid then collects the child so that no zombie
  // remains.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{holder};

  testing::TempDir dir;
  runtime::Runtime rt{2};
  auto store = InstanceStore::create(dir.path() / "data").value();
  auto controller = ServiceController::create(store, dir.path() / "data", dir.path() / "cache", rt.executor());
  const Result<ServiceInstance> r = testing::run_async(rt, controller->start(web(port)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Service 'web' error: Port " + std::to_string(port) +
                                       " is already in use by an unknown process (pid " + std::to_string(holder) +
                                       ": sleep 600)");
}

// The inputs hold NUL bytes, so they are built with an explicit length; otherwise the string would
// stop at the first one. "sleep\0" and "600\0" are separate literals because "\0600" would be read
// as the octal escape \060 followed by a 0.
TEST(CommandLine, ArgumentsJoinedByBlanksAndControlCharactersShown) {
  EXPECT_EQ(platform::procfs::parse_cmdline(std::string("sleep\0" "600\0", 10)), "sleep 600");
  // The NUL after "a b" becomes a blank, the tab a "?" and the closing NUL nothing: 7 bytes in, 6
  // characters out.
  EXPECT_EQ(platform::procfs::parse_cmdline(std::string("a b\0\tc\0", 7)), "a b ?c");
  // Nothing but NULs counts as no command line, the same as empty input.
  EXPECT_EQ(platform::procfs::parse_cmdline(std::string("\0\0", 2)), std::nullopt);
  EXPECT_EQ(platform::procfs::parse_cmdline(""), std::nullopt);
}

}  // namespace
}  // namespace zorvane::reconciler
