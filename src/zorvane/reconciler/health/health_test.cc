/*
 * Runs the health checker's HTTP, TCP, exec and log-pattern probes against real local fixtures: a
 * loopback server, sockets, temporary files and child processes. The small builders make a config
 * and an instance, the fixture's run() drives the check coroutine to its result, and the tests
 * compare that result with the log events captured meanwhile. Built instances start with four
 * stored failures, so a pass must give 0 and a failure 5. The scheduling functions are also tested
 * alone, with a fixed time passed in, which needs no runtime. The process and connection tests
 * watch the kernel's own tables, polling against a deadline because clean-up can finish after the
 * check returns.
 */
#include "zorvane/reconciler/health/health.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/platform/system.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {
using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;

namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::TempDir;

// The time-out stays text, since parsing it is part of what is tested; cases that have to run out
// shorten it, and one passes a text that is no duration. The interval keeps the config's default.
template <class Method>
HealthCheckConfig with_method(Method method, std::string timeout = "3s") {
  HealthCheckConfig c;
  c.method.value = std::move(method);
  c.timeout = std::move(timeout);
  return c;
}

// A case gives only what its probe reads: a port for HTTP and TCP, a log path for patterns,
// neither for exec. Leaving one out is how the "not configured" cases are made.
ServiceInstance instance_with(std::optional<std::uint16_t> port, std::optional<std::filesystem::path> log = {}) {
  ServiceInstance instance;
  instance.service.name = "web";
  instance.status.state = ServiceState::Running;
  instance.status.port = port;
  instance.status.stdout_path = std::move(log);
  // Not zero, so that counting on from the stored value (4 + 1 = 5) can be told from starting
  // again at 1, and a reset to 0 can be seen.
  instance.status.health.consecutive_failures = 4;
  return instance;
}

// `count` lines, the first "READY" and the others "working".
std::string lines_with_ready_first(int count) {
  std::string text = "READY\n";
  // Starts at 1 because READY is already the first line: a count of 3 gives READY, working 1,
  // working 2.
  for (int i = 1; i < count; ++i) text += "working " + std::to_string(i) + "\n";
  return text;
}

// The ids of the live (not zombie) processes in a process group.
std::vector<uint32_t> live_group_members(uint32_t pgid) {
  // Read anew on each call, because the callers poll for processes appearing and going away.
  auto table = platform::default_system().process_table();
  EXPECT_TRUE(table.ok());
  std::vector<uint32_t> live;
  for (uint32_t pid : table->group_members(pgid)) {
    const auto* entry = table->find(pid);
    // A killed process keeps its table entry until its parent reaps it; counting such entries
    // would make a dead group look alive.
    if (entry && !entry->zombie()) live.push_back(pid);
  }
  return live;
}

// The pid of the live process one of whose arguments is exactly `arg`,
// polled for until it appears.
uint32_t wait_for_process_with_arg(const std::string& arg) {
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangGuard;
  while (std::chrono::steady_clock::now() < give_up) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // /proc also holds names such as "self" and "meminfo". Passing over everything that is not
      // all digits is also what lets stoul below take the name as a pid.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      // The kernel separates the arguments in cmdline with NUL bytes, so each part is one whole
      // argument. A process that exits between the listing and the open leaves a failed stream,
      // and the loop then reads nothing.
      for (std::string part; std::getline(in, part, '\0');) {
        if (part == arg) return static_cast<uint32_t>(std::stoul(name));
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no process with argument " << arg;
  // No process found under /proc has pid 0, so the caller can test for it before using the value
  // as a process group.
  return 0;
}

// Waits until the group has `count` live processes; false when the guard runs out first.
bool group_reaches(uint32_t pgid, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangGuard;
  // The count must match exactly: 2 waits for a shell and its child to be up, 0 waits for the
  // whole group to be gone.
  while (live_group_members(pgid).size() != count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The checker and the runtime are shared by all the checks in one test, while each test gets its
// own pair.
class HealthCheckTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the check ends. Leaving listeners null makes it a check outside a
  // pass, which connects for itself; a test of a pass hands the same reading to several calls.
  Result<HealthInfo> run(const ServiceInstance& instance, const HealthCheckConfig& config,
                         ListenerReading* listeners = nullptr) {
    return testing::run_async(rt_, checker_.check(instance, config, listeners));
  }

  runtime::Runtime rt_{2};
  HealthChecker checker_;
};

// A loopback listener that never accepts, its queue full: a connect to it
// stays in progress (the kernel drops its SYN) until the connector gives up.
class FullBacklog {
 public:
  FullBacklog() {
    // Blocking is harmless here, as this socket is only bound and put to listen, never accepted
    // from.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // The port was left at 0, so bind lets the kernel choose a free one and getsockname writes it
    // back into address, which the connects below then use as their target. The backlog of 0 keeps
    // the number of connections needed to fill the queue small.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      // full_ is still false here, so a set-up that failed is caught by the test's assertion on
      // full().
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connections the queue takes, until one that it does not.
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // Recorded before the connect, so the destructor closes every socket, including the one
      // whose connect is still pending.
      held_.push_back(fd);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd ready{fd, POLLOUT, 0};
      // Only a poll that runs its full 200 ms without an event returns 0. A connect that completed
      // makes the socket writable and one that failed reports an error, so 0 means the handshake
      // is unanswered and the queue is full.
      if (::poll(&ready, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullBacklog() {
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  // A copy would close the same descriptors a second time, perhaps after their numbers had been
  // reused.
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  std::uint16_t port() const { return port_; }
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> held_;
  std::uint16_t port_ = 0;
  bool full_ = false;
};

// A loopback listener that accepts only when asked: what a probe's connect
// left in its queue.
class QueueListener {
 public:
  QueueListener() {
    // Non-blocking so that take_queued() ends when the queue is empty; a blocking accept would
    // wait there for a connection that is not coming.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // The backlog of 64 leaves ample room, so any connects the checks make stay queued to be
    // counted.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~QueueListener() { ::close(fd_); }
  QueueListener(const QueueListener&) = delete;
  QueueListener& operator=(const QueueListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Accepts (and closes) every connection waiting; how many there were.
  int take_queued() {
    int n = 0;
    // Each successful accept is closed and counted; the first failure, normally an empty queue,
    // ends the loop. Taking the connections also empties the queue, so the next call counts only
    // later ones.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Every probe against loopback fixtures: the status it yields (a reason
// ending in '*' is matched as a prefix) and the event it logs. A TCP probe
// gives the same within a pass, answered from the pass's reading of the
// listeners where it can be.
TEST_F(HealthCheckTest, ProbesJudgeTheServiceAndGiveTheirReasons) {
  // Declared before the cases, because their instances and expected texts are built from its port.
  LoopbackHttpServer http;
  const auto answer = [](int status, std::string reason) {
    CannedResponse r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
  };
  // One route holds back its headers, so a request gets no status before its time-out. The other
  // sends its status and part of a body and then stalls, which a check passes only if it judges by
  // the status alone.
  CannedResponse slow, endless;
  slow.stall_headers = true;
  endless.body = "partial";
  endless.stall_body = true;
  http.route("/ok", answer(200, "OK"));
  http.route("/no-content", answer(204, "No Content"));
  http.route("/down", answer(503, "Service Unavailable"));
  http.route("/slow", slow);
  http.route("/endless-body", endless);
  const std::uint16_t port = http.port();
  const std::uint16_t closed = testing::free_port();  // no listener
  const FullBacklog backlogged;
  // With room left in the queue the connect would succeed, and the case that expects a time-out
  // would fail for the wrong reason.
  ASSERT_TRUE(backlogged.full());

  TempDir dir;
  const auto log = [&](const std::string& name, const std::string& text) {
    testing::write_file(dir / name, text);
    return dir / name;
  };
  const auto ready_1000 = log("1000.log", lines_with_ready_first(1000));
  const auto ready_1001 = log("1001.log", lines_with_ready_first(1001));
  // The pattern ^READY$ matches here only if the carriage return is removed along with the line
  // feed.
  const auto crlf = log("crlf.log", "starting\r\nREADY\r\n");
  const auto unterminated = log("unterminated.log", "starting\nREADY");
  const auto empty = log("empty.log", "");
  const auto errors = log("errors.log", "ok\nERROR: disk full\nok\n");
  // The link exists but its target is never written, so the check has to look through the link to
  // find that there is no log.
  std::filesystem::create_symlink(dir / "missing.log", dir / "dangling.log");

  using Http = HealthCheckMethod::Http;
  using Tcp = HealthCheckMethod::Tcp;
  using Exec = HealthCheckMethod::Exec;
  using Pattern = HealthCheckMethod::LogPattern;
  // Each row is a complete probe with its expected outcome. The rows share the server, files and
  // ports above, so none of them may change a fixture in a way that another row would notice.
  struct Case {
    const char* name;
    HealthCheckConfig config;
    ServiceInstance instance;
    std::string reason;  // empty: healthy
    log::Level level;
    std::string message;
    std::pair<std::string, std::string> field;  // one field of that event, when named
  };
  // Shared by two rows that reach the closed port differently: one through the instance's port,
  // the other through the port in the probe's own config, which wins over the instance's.
  const auto tcp_refused = "TCP connection failed on port " + std::to_string(closed) + ": Connection refused";
  const Case cases[] = {
      {"http 200", with_method(Http{"/ok", {}}), instance_with(port), "", log::Level::Info, "HTTP health check passed",
       {"status_code", "200"}},
      {"http 204 against the default list", with_method(Http{"/no-content", {}}), instance_with(port),
       "Unexpected HTTP status: 204", log::Level::Warn, "HTTP health check failed: unexpected status code",
       {"expected", "[200]"}},
      {"http 503", with_method(Http{"/down", {}}), instance_with(port), "Unexpected HTTP status: 503",
       log::Level::Warn, "HTTP health check failed: unexpected status code", {"status_code", "503"}},
      {"http 204 expected", with_method(Http{"/no-content", std::vector<std::uint16_t>{200, 204}}),
       instance_with(port), "", log::Level::Info, "HTTP health check passed", {}},
      {"http nothing expected", with_method(Http{"/ok", std::vector<std::uint16_t>{}}), instance_with(port),
       "Unexpected HTTP status: 200", log::Level::Warn, "HTTP health check failed: unexpected status code",
       {"expected", "[]"}},
      {"http body never read", with_method(Http{"/endless-body", {}}, "10s"), instance_with(port), "",
       log::Level::Info, "HTTP health check passed", {}},
      {"http answer after the time-out", with_method(Http{"/slow", {}}, "300ms"), instance_with(port),
       "Request timed out", log::Level::Error, "HTTP health check timed out", {"timeout_ms", "300"}},
      {"http no port", with_method(Http{"/ok", {}}), instance_with({}), "No HTTP endpoint configured",
       log::Level::Warn, "No HTTP endpoint configured for health check", {"service", "web"}},
      {"http no listener", with_method(Http{"/ok", {}}), instance_with(closed), "Request failed: *",
       log::Level::Error, "HTTP health check failed", {"url", "http://localhost:" + std::to_string(closed) + "/ok"}},
      {"http endpoint without slash", with_method(Http{"ok", {}}), instance_with(port), "Request failed: *",
       log::Level::Error, "HTTP health check failed", {"url", "http://localhost:" + std::to_string(port) + "ok"}},
      {"tcp listener", with_method(Tcp{}), instance_with(port), "", log::Level::Info, "TCP health check passed",
       {"port", std::to_string(port)}},
      {"tcp closed port", with_method(Tcp{}), instance_with(closed), tcp_refused, log::Level::Warn,
       "TCP health check failed: connection refused", {"error", "Connection refused"}},
      {"tcp own port first", with_method(Tcp{port}), instance_with(closed), "", log::Level::Info,
       "TCP health check passed", {}},
      {"tcp own closed port first", with_method(Tcp{closed}), instance_with(port), tcp_refused, log::Level::Warn,
       "TCP health check failed: connection refused", {}},
      {"tcp connect left waiting", with_method(Tcp{}, "300ms"), instance_with(backlogged.port()),
       "TCP connection timed out on port " + std::to_string(backlogged.port()), log::Level::Error,
       "TCP health check timed out", {"timeout_ms", "300"}},
      {"tcp no port", with_method(Tcp{}), instance_with({}), "No TCP port configured", log::Level::Warn,
       "No TCP port configured for health check", {}},
      {"exec exit 3", with_method(Exec{{"sh", "-c", "exit 3"}, {}}), instance_with({}),
       "Command exited with code 3 (expected 0)", log::Level::Warn, "Exec health check failed: unexpected exit code",
       {"command", R"(["sh", "-c", "exit 3"])"}},
      {"exec exit 3 expected", with_method(Exec{{"sh", "-c", "exit 3"}, 3}), instance_with({}), "", log::Level::Info,
       "Exec health check passed", {"exit_code", "3"}},
      {"exec killed by a signal", with_method(Exec{{"sh", "-c", "kill -9 $$"}, {}}), instance_with({}),
       "Command exited with code -1 (expected 0)", log::Level::Warn, "Exec health check failed: unexpected exit code",
       {"actual", "-1"}},
      {"exec signal expected", with_method(Exec{{"sh", "-c", "kill -9 $$"}, -1}), instance_with({}), "",
       log::Level::Info, "Exec health check passed", {}},
      {"exec missing program", with_method(Exec{{"zorvane-no-such-program"}, {}}), instance_with({}),
       "Command failed: No such file or directory", log::Level::Error, "Exec health check failed: command error",
       {"error", "No such file or directory"}},
      {"exec prints", with_method(Exec{{"sh", "-c", "echo hi; echo oops >&2; seq 1 100000"}, {}}),
       instance_with({}), "", log::Level::Info, "Exec health check passed", {}},
      {"exec too slow", with_method(Exec{{"sleep", "30"}, {}}, "1s"), instance_with({}), "Command timed out",
       log::Level::Error, "Exec health check timed out", {"timeout_ms", "1000"}},
      {"exec empty command", with_method(Exec{{}, {}}), instance_with({}), "No command configured", log::Level::Warn,
       "Empty command provided for exec health check", {}},
      {"log match on the first of 1000 lines", with_method(Pattern{"^READY$", true}), instance_with({}, ready_1000),
       "", log::Level::Info, "Log pattern health check passed", {"pattern_found", "true"}},
      {"log match only before the last 1000 lines", with_method(Pattern{"^READY$", true}),
       instance_with({}, ready_1001), "Pattern '^READY$' not found in logs", log::Level::Warn,
       "Log pattern health check failed", {"indicates_health", "true"}},
      {"log carriage returns dropped", with_method(Pattern{"^READY$", true}), instance_with({}, crlf), "",
       log::Level::Info, "Log pattern health check passed", {}},
      {"log last line without a feed", with_method(Pattern{"^READY$", true}), instance_with({}, unterminated), "",
       log::Level::Info, "Log pattern health check passed", {}},
      {"log failure pattern found", with_method(Pattern{"ERROR: \\w+ 'x' \"y\"|ERROR", false}),
       instance_with({}, errors), "Pattern 'ERROR: \\w+ 'x' \"y\"|ERROR' found in logs (indicates failure)",
       log::Level::Warn, "Log pattern health check failed", {"pattern_found", "true"}},
      {"log empty file, failure pattern", with_method(Pattern{"ERROR", false}), instance_with({}, empty), "",
       log::Level::Info, "Log pattern health check passed", {"pattern_found", "false"}},
      {"log empty file, empty pattern", with_method(Pattern{"", true}), instance_with({}, empty),
       "Pattern '' not found in logs", log::Level::Warn, "Log pattern health check failed", {}},
      {"log missing file", with_method(Pattern{"READY", true}), instance_with({}, dir / "missing.log"),
       "Log file not found", log::Level::Debug, "Log file not found for pattern health check",
       {"log_path", (dir / "missing.log").string()}},
      {"log dangling link", with_method(Pattern{"READY", true}), instance_with({}, dir / "dangling.log"),
       "Log file not found", log::Level::Debug, "Log file not found for pattern health check", {}},
      {"log no path", with_method(Pattern{"READY", true}), instance_with({}), "No log file configured",
       log::Level::Debug, "No stdout log path configured for pattern health check", {}},
      {"log invalid pattern before anything else", with_method(Pattern{"(READY", true}), instance_with({}),
       "Invalid pattern: missing ): (READY", log::Level::Error, "Invalid regex pattern for log health check",
       {"error", "missing ): (READY"}},
      {"log look-around refused", with_method(Pattern{"(?=READY)", true}), instance_with({}, ready_1000),
       "Invalid pattern: *", log::Level::Error, "Invalid regex pattern for log health check", {}},
  };

  // The first round runs every case outside a pass; the second repeats only the TCP ones with a
  // reading, and expects the same status and event. That includes the full backlog, which must
  // still time out although its socket is listening.
  for (const bool in_pass : {false, true}) {
    for (const Case& c : cases) {
      if (in_pass && c.config.method.tcp() == nullptr) continue;
      SCOPED_TRACE(std::string(c.name) + (in_pass ? ", in a pass" : ""));
      // Made anew for each case, before the check starts, so the events examined below belong to
      // this run alone.
      log::CaptureSink sink;
      // A reading keeps its first answer, so each case gets a new one and does not depend on the
      // cases before it.
      ListenerReading pass;
      const Result<HealthInfo> info = run(c.instance, c.config, in_pass ? &pass : nullptr);
      ASSERT_TRUE(info.ok()) << info.error().to_string();
      if (c.reason.empty()) {
        EXPECT_EQ(info->status, HealthStatus::healthy()) << info->status.reason();
        EXPECT_EQ(info->consecutive_failures, 0u);
      } else {
        ASSERT_TRUE(info->status.is_unhealthy());
        if (c.reason.back() == '*') {
          // Searching backwards from position 0 can match only at the start, so this tests for a
          // prefix without scanning the rest. "Request failed: *" is thereby compared as "Request
          // failed: ", and the system's wording after it is free to vary.
          EXPECT_EQ(info->status.reason().rfind(c.reason.substr(0, c.reason.size() - 1), 0), 0u)
              << info->status.reason();
        } else {
          EXPECT_EQ(info->status.reason(), c.reason);
        }
        EXPECT_EQ(info->consecutive_failures, 5u);
      }
      bool seen = false;
      for (const log::Event& e : sink.events()) {
        // A check logs other events as well, such as its completion, so the expected one is looked
        // for by message and its absence is reported after the loop.
        if (e.message != c.message) continue;
        seen = true;
        EXPECT_EQ(e.level, c.level);
        EXPECT_EQ(e.target, "zorvane::reconciler::health");
        if (!c.field.first.empty()) {
          // Stops the test when the field is absent, since the next line dereferences the pointer.
          ASSERT_NE(e.field(c.field.first), nullptr) << c.field.first;
          EXPECT_EQ(*e.field(c.field.first), c.field.second);
        }
      }
      EXPECT_TRUE(seen) << c.message;
    }
  }
}

// Within a pass, the TCP checks of listening ports are answered by one
// reading of the listeners: the services see no connection (a listener that
// never accepts still has nothing queued), and a port with no listener is
// still tried, with the connect's own reason.
TEST_F(HealthCheckTest, ThePassReadingAnswersTcpChecksWithoutConnectingToTheService) {
  QueueListener listener;
  const std::uint16_t closed = testing::free_port();
  ListenerReading pass;
  // Five checks rather than one, so that a reading taken per check would show up as a count above
  // 1.
  for (int i = 0; i < 5; ++i) {
    const Result<HealthInfo> open = run(instance_with(listener.port()), with_method(HealthCheckMethod::Tcp{}), &pass);
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(open->status, HealthStatus::healthy());
  }
  // The reading made by the first check does not list this port, so the check falls through to a
  // real connect. The refusal text proves that, as a reading alone has no such reason to give.
  const Result<HealthInfo> shut = run(instance_with(closed), with_method(HealthCheckMethod::Tcp{}), &pass);
  ASSERT_TRUE(shut.ok());
  EXPECT_EQ(shut->status.reason(), "TCP connection failed on port " + std::to_string(closed) + ": Connection refused");
  // Covers all six checks, the refused one included: a port missing from the reading does not
  // cause a second one.
  EXPECT_EQ(pass.readings(), 1);
  EXPECT_EQ(listener.take_queued(), 0);
  // Outside a pass a check connects, as a request's check does.
  ASSERT_TRUE(run(instance_with(listener.port()), with_method(HealthCheckMethod::Tcp{})).ok());
  // Also shows that the 0 above means something: a connection that a check makes does stay in this
  // queue until it is taken.
  EXPECT_EQ(listener.take_queued(), 1);
}

// A log that cannot be read is an error of the check, not a status: no
// record is made, and the run is still logged as completed.
TEST_F(HealthCheckTest, UnreadableLogIsAnIoError) {
  TempDir dir;
  // The byte 0xff cannot occur in valid UTF-8. The space after it matters to the compiler too: a
  // hex escape takes in every hex digit that follows, and the b of "byte" is one.
  testing::write_file(dir / "bad.log", "fine\nbad \xff byte\nfine\n");
  // On Linux a directory can be opened for reading, but the read itself fails, so this covers an
  // error that comes after a successful open.
  std::filesystem::create_directory(dir / "dir.log");
  struct Case {
    std::filesystem::path log;
    std::string error;
  };
  const Case cases[] = {
      {dir / "bad.log", "I/O error: stream did not contain valid UTF-8"},
      {dir / "dir.log", "I/O error: Is a directory"},
  };
  for (const Case& c : cases) {
    log::CaptureSink sink;
    // The pattern is valid and the path exists, so neither of those earlier reports can hide the
    // read error.
    const Result<HealthInfo> info = run(instance_with({}, c.log), with_method(HealthCheckMethod::LogPattern{"x", true}));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind(), ErrorKind::Io);
    EXPECT_EQ(info.error().to_string(), c.error);
    bool completed = false;
    for (const log::Event& e : sink.events()) {
      // True only if the completion event names the log-pattern method; no event, or one for
      // another method, leaves the test failing.
      if (e.message == "Health check completed") completed = *e.field("method") == "log_pattern";
    }
    EXPECT_TRUE(completed);
  }
}

// The next record: failures counted from the stored count, reset by a
// pass; last_check now and next_check one interval later, an unparsable
// interval being 10 s and an absurd one stopping at the latest storable time.
TEST_F(HealthCheckTest, NextRecordCountsFailuresAndSchedulesTheNextCheck) {
  // The commands true and false decide the outcome, and the interval decides the schedule, so each
  // row tests the failure count and the next check together.
  struct Case {
    std::vector<std::string> command;
    std::string interval;
    std::uint32_t failures;
    std::optional<std::chrono::nanoseconds> gap;  // none: the interval saturates
  };
  const Case cases[] = {
      {{"false"}, "1m", 5, 60s},
      {{"true"}, "1m", 0, 60s},
      {{"false"}, "soon", 5, 10s},
      {{"true"}, "500000y", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    HealthCheckConfig config = with_method(HealthCheckMethod::Exec{c.command, {}});
    config.interval = c.interval;
    // The check reads the clock itself, so its times can only be bracketed by a reading on either
    // side.
    const Timestamp before = utc_now();
    const Result<HealthInfo> info = run(instance_with({}), config);
    const Timestamp after = utc_now();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->consecutive_failures, c.failures);
    ASSERT_TRUE(info->last_check && info->next_check);
    EXPECT_GE(*info->last_check, before);
    EXPECT_LE(*info->last_check, after);
    if (c.gap) {
      EXPECT_GE(*info->next_check - *info->last_check, *c.gap);
      // The two stored times may come from separate clock readings, so the gap can exceed the
      // interval, but by no more than the time the whole check took. For "1m" and a check of 20
      // ms, it lies between 60 s and 60.02 s.
      EXPECT_LE(*info->next_check - *info->last_check, *c.gap + (after - before));
    } else {
      // The parsed interval stops at the longest duration, and the sum is
      // still an instant a marker holds.
      EXPECT_EQ(*info->next_check - *info->last_check, std::chrono::nanoseconds::max());
      EXPECT_EQ(parse_rfc3339(format_rfc3339(*info->next_check)), info->next_check);
      // The next check is about 292 years away, the most a 64-bit count of nanoseconds holds. Had
      // the sum wrapped round into the past, the check would be due at once.
      EXPECT_FALSE(checker_.should_check(*info, config));
    }
  }
}

// The time is passed in, so the boundary can be tested exactly: a next check equal to now is due,
// and one half a second later is not.
TEST(HealthChecker, ShouldCheckIsDueAtOrAfterTheNextCheck) {
  const Timestamp now = parse_rfc3339("2025-03-04T09:15:40Z").value();
  struct Case {
    std::optional<Timestamp> next_check;
    bool due;
    std::string message;
    std::string seconds_until;  // empty: not logged
  };
  // The remaining time is logged in whole seconds with the fraction dropped, so 500 ms gives 0 and
  // 90500 ms gives 90. The last row's count is far beyond 32 bits, and the row in year 1 checks
  // that a very old time is still simply due.
  const Case cases[] = {
      {std::nullopt, true, "No next_check time set, health check should be performed", ""},
      {now, true, "Health check is due", ""},
      {now - 1s, true, "Health check is due", ""},
      {parse_rfc3339("0001-01-01T00:00:00Z"), true, "Health check is due", ""},
      {now + 500ms, false, "Health check not yet due", "0"},
      {now + 90500ms, false, "Health check not yet due", "90"},
      {kLatestStorableTimestamp, false, "Health check not yet due", "251661221059"},
  };
  const HealthChecker checker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.seconds_until);
    HealthInfo info;
    info.next_check = c.next_check;
    log::CaptureSink sink;
    EXPECT_EQ(checker.should_check(info, HealthCheckConfig{}, now), c.due);
    const auto events = sink.events();
    // Each decision logs exactly one event, which lets the lines below use the first without
    // searching.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].message, c.message);
    // Without a next check there is no time to compare, so the two time fields are expected only
    // when one is set.
    if (c.next_check) {
      EXPECT_EQ(*events[0].field("now"), "2025-03-04 09:15:40 UTC");
      EXPECT_EQ(*events[0].field("next_check"), format_utc_display(*c.next_check));
    }
    if (!c.seconds_until.empty()) {
      EXPECT_EQ(*events[0].field("seconds_until"), c.seconds_until);
    }
  }
}

TEST(HealthChecker, NextCheckIsNowPlusTheIntervalAndSaturates) {
  const Timestamp now = parse_rfc3339("2025-03-04T09:15:40Z").value();
  struct Case {
    std::string interval;
    Timestamp next;
  };
  // Text that does not parse falls back to 10 s, whereas "0s" is a valid interval and gives now
  // itself, which should_check() treats as due. 500000 years is cut to the longest nanosecond
  // duration before it is added.
  const Case cases[] = {
      {"10s", now + 10s},
      {"1m", now + 60s},
      {"not a duration", now + 10s},
      {"0s", now},
      {"500000y", now + std::chrono::nanoseconds::max()},
  };
  const HealthChecker checker;
  for (const Case& c : cases) {
    HealthCheckConfig config;
    config.interval = c.interval;
    EXPECT_EQ(checker.calculate_next_check(config, now), c.next) << c.interval;
  }
}

// A probe command never outlives its check: on the time-out (an unparsable
// one being 3 s) and when the caller abandons the check, its whole process
// group is killed and the leader reaped.
TEST_F(HealthCheckTest, ProbeCommandIsKilledWithItsGroupOnTimeOutAndAbandonment) {
  struct Case {
    // Given after the script, so the shell takes it as $0 and it appears as an argument of its own
    // in /proc. Each row needs a different one, or the search could find the other row's shell.
    const char* marker;
    std::string timeout;
    bool abandon;
  };
  const Case cases[] = {
      {"zorvane-probe-timed-out", "not a duration", false},
      {"zorvane-probe-abandoned", "30s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    // The shell forks the sleep, so the group holds two processes.
    const auto config = with_method(HealthCheckMethod::Exec{{"sh", "-c", "sleep 30; :", c.marker}, {}}, c.timeout);
    const auto instance = instance_with({});
    log::CaptureSink sink;
    // The abandoned check is cut once its probe's group is there, however
    // long a busy machine takes to start it.
    boost::asio::cancellation_signal abandon;
    // A cancellation signal may not be emitted while the coroutine it cancels is running on
    // another thread. Spawning the check on this strand and posting the emit to it keeps the two
    // apart.
    const auto strand = boost::asio::make_strand(rt_.executor());
    rt_.start();
    // Spawned here rather than through run(), which would block, because the test has to look at
    // the processes while the check is in progress. The outer limit of 30 s is well above the 3 s
    // the timed-out row falls back to, so in that row the check's own time-out comes first.
    std::future<std::optional<Result<HealthInfo>>> outcome = boost::asio::co_spawn(
        strand, runtime::with_timeout(30s, checker_.check(instance, config)),
        boost::asio::bind_cancellation_slot(abandon.slot(), boost::asio::use_future));
    // The pid serves as the group id below, which relies on the probe's shell leading a process
    // group of its own.
    const uint32_t leader = wait_for_process_with_arg(c.marker);
    ASSERT_NE(leader, 0u);
    // The shell and its sleep. Seeing both first makes the later wait for 0 meaningful, and shows
    // that the child is in the group that gets killed.
    EXPECT_TRUE(group_reaches(leader, 2));
    if (c.abandon) boost::asio::post(strand, [&abandon] { abandon.emit(boost::asio::cancellation_type::terminal); });
    // Bounded, so a check that never ends fails the test here instead of hanging in get().
    ASSERT_EQ(outcome.wait_for(testing::kHangGuard), std::future_status::ready);
    const std::optional<Result<HealthInfo>> result = outcome.get();
    if (c.abandon) {
      // An abandoned check may come back with no value or with an error; only a finished health
      // record would be wrong.
      EXPECT_FALSE(result.has_value() && result->ok());
    } else {
      ASSERT_TRUE(result.has_value() && result->ok());
      EXPECT_EQ((*result)->status.reason(), "Command timed out");
      bool logged = false;
      for (const log::Event& e : sink.events()) {
        // 3000 shows that the unparsable time-out became 3 s, which the status text alone does not
        // tell.
        if (e.message == "Exec health check timed out") logged = *e.field("timeout_ms") == "3000";
      }
      EXPECT_TRUE(logged);
      // Reaped before the check returned.
      EXPECT_FALSE(platform::default_system().is_alive(leader));
    }
    // Polled in both rows, because the end of the killed processes need not be visible at the
    // moment the result arrives.
    EXPECT_TRUE(group_reaches(leader, 0));
  }
}

// An abandoned HTTP check does not leave its request running on the
// blocking pool until its own time-out: the transfer gives up and closes
// its connection.
TEST_F(HealthCheckTest, AbandonedHttpCheckClosesItsConnection) {
  LoopbackHttpServer http;
  CannedResponse slow;
  slow.stall_headers = true;
  http.route("/slow", slow);
  // Far longer than the test waits before abandoning the check, so a connection seen to close soon
  // after was not closed by this time-out.
  const auto config = with_method(HealthCheckMethod::Http{"/slow", {}}, "60s");
  const auto instance = instance_with(http.port());
  // Counts the client's ends only. Both ends of a loopback connection are in the table, but the
  // server's end has this port as its local one, not its remote one.
  const auto client_connections = [&] {
    auto table = platform::default_system().socket_table();
    EXPECT_TRUE(table.ok());
    std::size_t n = 0;
    for (const auto& e : table->entries()) {
      // The condition adds 1 or 0 to the count.
      n += e.protocol == platform::Protocol::Tcp && e.remote_port == http.port() &&
           e.state == platform::SocketState::Established;
    }
    return n;
  };
  const auto result = testing::run_async(rt_, runtime::with_timeout(300ms, checker_.check(instance, config)));
  // No value means the outer 300 ms ran out first, since the server never sends its headers.
  EXPECT_FALSE(result.has_value());
  // Proves that the request had reached the server before the check was cut, so there was a
  // connection to close.
  ASSERT_EQ(http.requests().size(), 1u);
  // The transfer notices the abandonment on its own thread, after the caller already has its
  // result, so the close has to be waited for.
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangGuard;
  while (client_connections() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client_connections(), 0u);
}

}  // namespace
}  // namespace zorvane::reconciler
