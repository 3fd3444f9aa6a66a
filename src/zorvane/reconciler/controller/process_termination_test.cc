/*
 * Checks the group stop, the port owner lookup and the port wait twice: first against a fake
 * process table, socket table and clock, then against real processes and sockets. In the fake runs
 * a signal handler changes the process table as signals arrive, the code under test probes that
 * table, and the pacer records each pause, so long timeouts are checked exactly without waiting.
 * The real runs spawn children, stop them through the default system and judge the result by log
 * events, output files and exit statuses. A log sink has to exist before the call it observes,
 * because the events it holds are what show which branch ended a stop.
 */
#include "zorvane/reconciler/controller/process_termination.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>

#include "support/child_process.h"
#include "support/fake_pacer.h"
#include "support/listening_service.h"
#include "support/process_entries.h"
#include "support/process_group.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/platform/child_process.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/controller/process_launch.h"
#include "zorvane/utils/duration.h"

namespace zorvane::reconciler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::FakeSystem;
using platform::ProcessEntry;
using platform::SocketEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zorvane::testing::FakePacer;
using zorvane::testing::kill_leftovers;

// The stop is given the positive id, while the signals must go to its negative, which is how kill
// addresses a whole group instead of one process.
constexpr uint32_t kPid = 4242;
constexpr int64_t kGroup = -4242;

// Runs one coroutine to its end on a context of its own.
template <class T>
T run(asio::awaitable<T> task) {
  // The context's run returns once no work is left, so the task must be able to finish on this
  // context alone. One that did not finish would leave the result empty, and it is read without a
  // check.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// An entry leads its group when both ids are equal. With 4242 and 999 the process exists but no
// group 4242 does, which the stop must treat as already dead.
ProcessEntry process(uint32_t pid, uint32_t pgid, char state = 'S') {
  return zorvane::testing::process_entry(pid, 1, pgid, std::nullopt, state);
}

// Signal 0 delivers nothing and merely tests for existence, so probes are left out and only
// SIGTERM and SIGKILL are compared. Collecting them also checks that each went to the group and
// not to the leader alone.
std::vector<int> real_signals(const FakeSystem& system) {
  std::vector<int> out;
  for (const auto& s : system.sent_signals()) {
    if (s.signal != 0) {
      EXPECT_EQ(s.target, kGroup);
      out.push_back(s.signal);
    }
  }
  return out;
}

// How the fake group reacts to signals. Returns the errno of the send.
using Behaviour = std::function<int(FakeSystem&, FakePacer&, int64_t target, int signal)>;

// Ignores SIGTERM, dies (and is reaped) on SIGKILL.
int ignores_term(FakeSystem& s, FakePacer&, int64_t target, int signal) {
  // The removal has to happen while SIGKILL is being handled, so that the next probe, answered
  // from the table, no longer finds the group. SIGTERM leaves the table as it was and the grace
  // period runs out.
  if (signal == SIGKILL) {
    s.remove_process(kPid);
    return 0;
  }
  return s.default_signal_outcome(target);
}

// One scenario with its full expected trace. The pauses are the grace probes plus the checks after
// SIGKILL, so a wrong split between the two phases shows up in the count.
struct StopCase {
  const char* name;
  std::chrono::nanoseconds grace;
  std::vector<ProcessEntry> processes;
  Behaviour behaviour;
  std::vector<int> signals;  // SIGTERM and SIGKILL sent to the group, in order
  int pauses;                // of 500 ms each
  std::string last_log;      // the decisive event
  std::string error;         // empty for success
};

void run_stop_case(const StopCase& c) {
  SCOPED_TRACE(c.name);
  FakeSystem system;
  FakePacer pacer;
  system.set_processes(c.processes);
  // The handler also gets the pacer, so a behaviour can depend on how much fake time has passed
  // and not just on which signal arrived.
  system.set_signal_handler([&](FakeSystem& s, int64_t target, int signal) { return c.behaviour(s, pacer, target, signal); });
  log::CaptureSink sink;
  const Result<void> r = run(stop_process(system, "web", kPid, c.grace, pacer));
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(real_signals(system), c.signals);
  // Comparing whole vectors checks the number and the length of the pauses together: three
  // expected pauses mean exactly 500, 500 and 500 ms, not one of 1500 ms.
  EXPECT_EQ(pacer.pauses, std::vector<std::chrono::nanoseconds>(static_cast<size_t>(c.pauses), 500ms));
  // The announcement must come first and the deciding event last. The emptiness check has to stop
  // the case here, since front and back of an empty list are undefined.
  const auto events = sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message,
            "Stopping service 'web' (PID 4242, PGID 4242) with timeout " + format_duration(c.grace));
  if (!c.last_log.empty()) {
    EXPECT_EQ(events.back().message, c.last_log);
  }
  for (const auto& e : events) EXPECT_EQ(e.target, "zorvane::reconciler::controller");
}

TEST(StopProcess, EscalatesFromSigtermToSigkillOnTime) {
  const std::vector<ProcessEntry> leader{process(kPid, kPid)};
  const std::string killed = "Process 4242 confirmed dead and reaped after SIGKILL (iteration 1)";
  // Pauses are written as grace probes plus checks after SIGKILL. A grace of 1400 ms gives 1400 /
  // 500 = 2 probes, and one check then finds the group gone, so 3 pauses. A grace of 200 ms gives
  // 0, raised to 1. A group that survives SIGKILL uses up all 20 checks, which at 500 ms each make
  // the 10 seconds named in the error.
  const StopCase cases[] = {
      {"a group that no longer exists", 5s, {}, ignores_term, {SIGTERM}, 0, "Process group 4242 already dead", ""},
      // The number of grace probes: whole milliseconds / 500, at least one.
      {"grace 0", 0s, leader, ignores_term, {SIGTERM, SIGKILL}, 1 + 1, killed, ""},
      {"grace 200ms", 200ms, leader, ignores_term, {SIGTERM, SIGKILL}, 1 + 1, killed, ""},
      {"grace 999ms", 999ms, leader, ignores_term, {SIGTERM, SIGKILL}, 1 + 1, killed, ""},
      {"grace 1s", 1s, leader, ignores_term, {SIGTERM, SIGKILL}, 2 + 1, killed, ""},
      {"grace 1.4s", 1400ms, leader, ignores_term, {SIGTERM, SIGKILL}, 2 + 1, killed, ""},
      {"grace 1.5s", 1500ms, leader, ignores_term, {SIGTERM, SIGKILL}, 3 + 1, killed, ""},
      {"grace 5s", 5s, leader, ignores_term, {SIGTERM, SIGKILL}, 10 + 1, killed, ""},
      {"grace 30s", 30s, leader, ignores_term, {SIGTERM, SIGKILL}, 60 + 1, killed, ""},
      {"exits and is reaped 1.2 s after SIGTERM", 5s, leader,
       [](FakeSystem& s, FakePacer& p, int64_t target, int signal) {
         // Probes come at 500, 1000 and 1500 ms. The first two are before 1200 ms and find the
         // process; the third removes it and then finds no group, hence 3 iterations and no
         // SIGKILL.
         if (signal == 0 && p.elapsed() >= 1200ms) s.remove_process(kPid);
         return signal == 0 ? s.default_signal_outcome(target) : 0;
       },
       {SIGTERM}, 3, "Process group 4242 terminated gracefully after 3 iterations", ""},
      {"exits on SIGTERM but stays a zombie", 1s, leader,
       [](FakeSystem& s, FakePacer&, int64_t target, int signal) {
         // The zombie stays in the table, so both grace probes still find the group and SIGKILL
         // follows. A zombie is accepted as dead in the verification after SIGKILL, not during the
         // grace period.
         if (signal == SIGTERM) s.set_processes({process(kPid, kPid, 'Z')});
         return s.default_signal_outcome(target);
       },
       {SIGTERM, SIGKILL}, 2 + 1, "Process 4242 is zombie (waiting to be reaped) - considered dead (iteration 1)", ""},
      {"survives SIGKILL", 0s, leader, [](FakeSystem&, FakePacer&, int64_t, int) { return 0; }, {SIGTERM, SIGKILL},
       1 + 20, "Process 4242 survived SIGKILL after 10 seconds - may be in zombie/uninterruptible state",
       "Service control error: Process 4242 failed to die after SIGKILL (10s timeout). Process may be in "
       "zombie/uninterruptible state."},
      {"may not be signalled", 1s, leader, [](FakeSystem&, FakePacer&, int64_t, int) { return EPERM; }, {SIGTERM}, 2,
       "Failed to send SIGTERM to process group 4242: EPERM: Operation not permitted", ""},
      {"a pid that leads no group", 5s, {process(kPid, 999)}, ignores_term, {SIGTERM}, 0,
       "Process group 4242 already dead", ""},
      // The group is judged as a whole: its leader's exit is not the end.
      {"leader exits, a member ignores SIGTERM", 1s, {process(kPid, kPid), process(4243, kPid)},
       [](FakeSystem& s, FakePacer&, int64_t target, int signal) {
         // Process 4243 keeps group 4242 alive after its leader is gone, so the probes go on
         // finding it. A stop that looked at the leader's pid alone would end here and leave the
         // member running.
         if (signal == SIGTERM) s.remove_process(kPid);
         if (signal == SIGKILL) s.remove_process(4243);
         return s.default_signal_outcome(target);
       },
       {SIGTERM, SIGKILL}, 2 + 1, killed, ""},
      {"leader reaped, a member left a zombie", 0s, {process(kPid, kPid), process(4243, kPid)},
       [](FakeSystem& s, FakePacer&, int64_t target, int signal) {
         // After SIGKILL the table holds just a zombie member and no leader. That must count as a
         // dead group at the first check, or the stop would use up its 20 checks and fail.
         if (signal == SIGTERM) s.remove_process(kPid);
         if (signal == SIGKILL) s.set_processes({process(4243, kPid, 'Z')});
         return s.default_signal_outcome(target);
       },
       {SIGTERM, SIGKILL}, 1 + 1, killed, ""},
  };
  for (const StopCase& c : cases) run_stop_case(c);
}

// The probe answers 0 throughout, so the stop can succeed only by recognising a zombie. The table
// does not show one in these cases, which leaves the state printed by ps to decide.
TEST(StopProcess, AskPsWhenTheTableDoesNotShowTheZombie) {
  platform::CommandOutput zombie_state;
  zombie_state.exit_code = 0;
  // The blanks around the state and the extra letter after Z are deliberate: neither may keep the
  // state from being read as a zombie.
  zombie_state.out = "  Zs \n";
  // The failed run keeps the zombie text and differs in its exit code alone, so the case shows
  // that output of a failed ps is not believed.
  platform::CommandOutput failed = zombie_state;
  failed.exit_code = 1;
  platform::CommandOutput running = zombie_state;
  running.out = "S\n";
  struct Case {
    const char* name;
    std::vector<ProcessEntry> table_after_kill;  // the process is missing or not shown as a zombie
    std::optional<platform::CommandOutput> ps;   // none: ps cannot be started
    bool zombie;
  } cases[] = {
      {"listed as sleeping, ps says zombie", {process(kPid, kPid, 'S')}, zombie_state, true},
      {"missing from the table, ps says zombie", {}, zombie_state, true},
      {"ps exits with a failure", {}, failed, false},
      {"ps shows another state", {}, running, false},
      {"ps cannot be started", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    FakePacer pacer;
    system.set_processes({process(kPid, kPid)});
    // The arguments must match what the stop runs. The equals sign after stat gives the column an
    // empty header, so the output is the state by itself.
    if (c.ps) system.set_command_result({"ps", "-p", "4242", "-o", "stat="}, *c.ps);
    // The probe keeps finding the process whatever the table says.
    system.set_signal_handler([&](FakeSystem& s, int64_t, int signal) {
      // The table changes only at SIGKILL, so the grace period still sees a living leader and the
      // case tests the verification alone.
      if (signal == SIGKILL) s.set_processes(c.table_after_kill);
      return 0;
    });
    log::CaptureSink sink;
    const Result<void> r = run(stop_process(system, "web", kPid, 0s, pacer));
    EXPECT_EQ(r.ok(), c.zombie);
    // One grace probe and one successful check make 2 pauses; one grace probe and all 20 checks
    // make 21, after which the stop fails.
    EXPECT_EQ(pacer.pauses.size(), c.zombie ? 2u : 21u);
    EXPECT_EQ(sink.contains(log::Level::Debug,
                            "Process 4242 is zombie (waiting to be reaped) - considered dead (iteration 1)"),
              c.zombie);
    EXPECT_FALSE(system.commands_run().empty());
  }
}

TEST(StopProcess, NeverSignalsWhatIsNotAServiceGroup) {
  // Passed to kill as a group, 0 would reach the caller's own group and 1 would become -1, which
  // means every process the caller may signal. 2147483648 is the first value beyond a signed
  // 32-bit pid, and 4294967295 turns into -1 when narrowed to one.
  for (const uint32_t pid : {0u, 1u, 2147483648u, 4294967295u, 1000u /* this process */, 500u /* its group */}) {
    SCOPED_TRACE(pid);
    FakeSystem system;
    system.set_self(1000, 500);
    // The group is listed as existing, so a refusal cannot be mistaken for the success that a
    // missing group gives.
    system.set_processes({process(pid, pid)});
    FakePacer pacer;
    const Result<void> r = run(stop_process(system, "web", pid, 5s, pacer));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Process);
    // Not even a probe with signal 0 may go out, and no pause is taken: the refusal comes before
    // the first step.
    EXPECT_THAT(system.sent_signals(), IsEmpty());
    EXPECT_THAT(pacer.pauses, IsEmpty());
  }
}

TEST(StopProcess, AnAbandonedStopSendsNothingMore) {
  FakeSystem system;
  system.set_processes({process(kPid, kPid)});
  FakePacer pacer;
  pacer.cancel_at = 2;  // the caller gives up during the second pause
  const Result<void> r = run(stop_process(system, "web", kPid, 5s, pacer));
  EXPECT_FALSE(r.ok());
  // The order is SIGTERM, first pause, a probe that finds the group, second pause. That pause
  // fails and the stop returns, so neither the second probe nor SIGKILL is sent.
  EXPECT_EQ(real_signals(system), std::vector<int>{SIGTERM});
  EXPECT_EQ(system.sent_signals().size(), 2u);  // SIGTERM and one probe
}

TEST(StopProcess, SigkillNeverFollowsSigtermSoonerThanHalfASecond) {
  FakeSystem system;
  system.set_processes({process(kPid, kPid)});
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> sent;
  system.set_signal_handler([&](FakeSystem& s, int64_t target, int signal) {
    // Times are taken as each signal is sent. A grace of 0 still means one probe after 500 ms, so
    // a service has at least that long to react to SIGTERM.
    if (signal != 0) sent.emplace_back(signal, std::chrono::steady_clock::now());
    if (signal == SIGKILL) s.remove_process(kPid);
    return s.default_signal_outcome(target);
  });
  ASSERT_TRUE(run(stop_process(system, "web", kPid, 0s)).ok());  // the runtime's own timers
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, SIGTERM);
  EXPECT_EQ(sent[1].first, SIGKILL);
  // Only a lower bound is checked, because real timers may fire late on a busy machine but not
  // early.
  EXPECT_GE(sent[1].second - sent[0].second, 500ms);
}

TEST(CheckPortOwnership, TheFirstHeldEntryOnTheLocalPortDecides) {
  const auto entry = [](platform::Protocol protocol, uint16_t local, uint16_t remote, std::vector<uint32_t> pids) {
    SocketEntry e;
    e.protocol = protocol;
    e.local_address = "127.0.0.1";
    e.local_port = local;
    e.remote_port = remote;
    e.pids = std::move(pids);
    return e;
  };
  using P = platform::Protocol;
  struct Case {
    const char* name;
    std::vector<SocketEntry> sockets;
    std::optional<uint32_t> owner;
  } cases[] = {
      {"nothing on the port", {entry(P::Tcp, 9090, 0, {5})}, std::nullopt},
      {"an entry nobody holds", {entry(P::Tcp, 8080, 0, {})}, std::nullopt},
      {"only the remote side matches", {entry(P::Tcp, 40000, 8080, {5})}, std::nullopt},
      {"a UDP socket", {entry(P::Tcp, 8080, 0, {}), entry(P::Udp, 8080, 0, {77, 78})}, 77u},
      {"an accepted connection", {entry(P::Tcp, 8080, 51000, {6}), entry(P::Tcp, 8080, 0, {7})}, 6u},
      {"this process itself", {entry(P::Tcp, 8080, 0, {1000})}, 1000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.set_sockets(c.sockets);
    // The lookup is for local port 8080, so a client socket whose remote port is 8080 must not
    // count as an owner.
    const Result<std::optional<uint32_t>> owner = check_port_ownership(system, 8080);
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(*owner, c.owner);
  }
  // An unreadable table is an error and not an empty answer, so a caller cannot take the port for
  // free when nothing could be checked.
  FakeSystem broken;
  broken.fail_socket_table("cannot read /proc/net/tcp");
  const Result<std::optional<uint32_t>> owner = check_port_ownership(broken, 8080);
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().to_string(), "Process error: Failed to get sockets: cannot read /proc/net/tcp");
}

TEST(WaitForPortRelease, ChecksEveryTenthOfASecondUntilTheTimeOut) {
  SocketEntry held;
  held.local_port = 8080;
  held.pids = {77};
  // The wait fails once more than the timeout has passed. After 50 pauses exactly 5000 ms are
  // over, which is not yet more than 5 s, so a 51st pause follows and the check at 5100 ms gives
  // up.
  struct Case {
    const char* name;
    bool held;
    bool broken;
    std::optional<size_t> freed_after;  // pauses
    size_t pauses;
    std::string error;
  } cases[] = {
      {"already free", false, false, std::nullopt, 0, ""},
      {"released after 300 ms", true, false, 3, 3, ""},
      {"stays owned", true, false, std::nullopt, 51,
       "Operation timed out: Port 8080 not released after 5s (still owned by PID 77)"},
      {"the table cannot be read", false, true, std::nullopt, 51,
       "Operation timed out: Port 8080 release verification timed out after 5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    if (c.held) system.set_sockets({held});
    if (c.broken) system.fail_socket_table("boom");
    FakePacer pacer;
    pacer.on_pause = [&](size_t n) {
      // An empty optional equals no number, so the port is never freed in those cases. With 3, the
      // table empties during the third pause and the check right after it succeeds.
      if (c.freed_after == n) system.set_sockets({});
    };
    log::CaptureSink sink;
    const Result<void> r = run(wait_for_port_release(system, 8080, 5s, pacer));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(sink.contains(log::Level::Debug, "Port 8080 successfully released"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(pacer.pauses, std::vector<std::chrono::nanoseconds>(c.pauses, 100ms));
    // A failed read is logged and tried again, not taken as a release. The first check comes
    // before the first pause, so 51 pauses mean 52 checks and 52 warnings.
    EXPECT_EQ(sink.count(log::Level::Warn,
                         "Error checking port 8080 ownership: Process error: Failed to get sockets: boom"),
              c.broken ? c.pauses + 1 : 0u);
  }
}

// --- With real processes -----------------------------------------------------

// Orphans of the groups a test stops become this process's children, so the
// test can reap every process it made (the system's init may not).
class AdoptOrphans {
 public:
  // The setting holds for the whole process: the kernel hands an orphaned descendant to its
  // nearest living ancestor marked this way. It must be on before a leader dies, and it is cleared
  // again so that later tests in the same run are unaffected.
  AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps a child of this process on `io` as the service launch would.
void reap_on(asio::io_context& io, pid_t pid) {
  // A pidfd becomes readable when its process exits, which lets the context wait for the exit
  // without blocking a thread. The pid must belong to a child not yet reaped, since otherwise the
  // number could already name another process.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  // The waiter takes over the descriptor and lives in the lambda, which is kept for as long as its
  // coroutine runs. Nothing is reaped until the caller runs the context.
  asio::co_spawn(
      io, [waiter = platform::ChildWaiter(asio::posix::stream_descriptor(io, pidfd), pid)]() mutable -> asio::awaitable<void> {
        (void)co_await waiter.wait();
      },
      asio::detached);
}

TEST(StopProcess, EndsALaunchedServiceThatIgnoresSigterm) {
  AdoptOrphans adopt;
  zorvane::testing::TempDir dir;
  LaunchRequest request;
  request.service_name = "svc";
  request.executable = "/bin/sh";
  // The shell runs its trap once the current sleep has ended, so short sleeps make it answer
  // quickly. Printing and then looping on means SIGTERM is received but does not end the service.
  request.args = {"-c", "trap 'echo got-term' TERM; echo ready; while :; do sleep 0.05; done"};
  request.working_directory = dir / "svc";
  request.log_directory = request.working_directory;
  asio::io_context io;
  const Result<ProcessInfo> launched = launch_process(io.get_executor(), request);
  ASSERT_TRUE(launched.ok()) << launched.error();
  const uint32_t pid = launched->pid;

  log::CaptureSink sink;
  // Empty means the coroutine has not finished, which is kept apart from a stop that finished with
  // an error.
  std::optional<Result<void>> stopped;
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The trap is set once the service has said so.
        asio::steady_timer timer(io);
        // A SIGTERM that arrived before the trap was set would kill the shell, and SIGKILL would
        // not be needed. Polling with a timer instead of a blocking sleep leaves the context free
        // for its other work.
        while (zorvane::testing::read_file(launched->stdout_path).find("ready") == std::string::npos) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        const auto start = std::chrono::steady_clock::now();
        stopped = co_await stop_process(platform::default_system(), "svc", pid, 0s);
        took = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  // Returns early when all work is done; the 60 seconds only keep a hanging stop from blocking the
  // test run.
  io.run_for(60s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->ok()) << stopped->error();
  EXPECT_GE(took, 1s);  // one grace probe and one verification pause
  EXPECT_TRUE(sink.contains(log::Level::Warn, fmt::format("Process group {} did not terminate gracefully, sending SIGKILL", pid)));
  EXPECT_TRUE(sink.contains(log::Level::Debug, fmt::format("Process {} confirmed dead and reaped after SIGKILL (iteration 1)", pid)));
  // The exact text proves that SIGTERM reached the service before SIGKILL, and that it was sent
  // once.
  EXPECT_EQ(zorvane::testing::read_file(launched->stdout_path), "ready\ngot-term\n");
  EXPECT_THAT(kill_leftovers(static_cast<pid_t>(pid)), IsEmpty());
}

TEST(StopProcess, KillsAGrandchildThatKeepsThePortAfterItsLeaderExited) {
  AdoptOrphans adopt;
  platform::System& system = platform::default_system();
  // The leader dies of SIGTERM; its child ignores it and keeps the port.
  zorvane::testing::ListeningService h(zorvane::testing::PortHolder::Child, {.holder_ignores_sigterm = true});
  const pid_t leader = h.pid();
  asio::io_context io;
  // The leader is a child of this process, so without this it would stay a zombie after SIGTERM.
  // Reaping it leaves the grandchild as the one member that keeps the group alive.
  reap_on(io, leader);
  const Result<std::optional<uint32_t>> owner = check_port_ownership(system, h.port());
  ASSERT_TRUE(owner.ok()) << owner.error();
  // The port belongs to the child, while the stop below is given the leader's pid, because that is
  // the id of the group both belong to.
  EXPECT_EQ(*owner, static_cast<uint32_t>(h.holder_pid()));

  log::CaptureSink sink;
  std::optional<Result<void>> stopped, released;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The order matters: the port is released when its holder dies, so the wait begins after
        // the stop has returned.
        stopped = co_await stop_process(system, "svc", static_cast<uint32_t>(leader), 1s);
        released = co_await wait_for_port_release(system, h.port(), 5s);
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(stopped && released);
  EXPECT_TRUE(stopped->ok()) << stopped->error();
  EXPECT_TRUE(released->ok()) << released->error();
  // This warning shows that the leader's exit during the grace period did not end the stop early.
  EXPECT_TRUE(sink.contains(log::Level::Warn,
                            fmt::format("Process group {} did not terminate gracefully, sending SIGKILL", leader)));
  EXPECT_THAT(kill_leftovers(leader), IsEmpty());
}

TEST(StopProcess, AcceptsAnUnreapedZombie) {
  // Nobody reaps the child: it stays a zombie after SIGTERM.
  zorvane::testing::ChildProcess child = zorvane::testing::ChildProcess::fork(
      [] {
        // The call returns whenever a handled signal arrives, hence the loop. SIGTERM keeps its
        // default action and ends the child. The child needs a group of its own because the stop
        // addresses the group that carries its pid.
        for (;;) ::pause();
        return 0;
      },
      /*own_group=*/true);
  const pid_t pid = child.pid();
  log::CaptureSink sink;
  EXPECT_TRUE(run(stop_process(platform::default_system(), "svc", static_cast<uint32_t>(pid), 0s)).ok());
  // A zombie still counts as a member of its group for kill, so the grace probe finds it and the
  // stop goes on to SIGKILL.
  EXPECT_TRUE(sink.contains(log::Level::Warn,
                            fmt::format("Process group {} did not terminate gracefully, sending SIGKILL", pid)));
  EXPECT_TRUE(sink.contains(
      log::Level::Debug, fmt::format("Process {} is zombie (waiting to be reaped) - considered dead (iteration 1)", pid)));
  // The status keeps the first cause of death: the later SIGKILL has no effect on a zombie, so
  // SIGTERM is what it must report.
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(CheckPortOwnership, FindsThisProcessOnItsOwnUdpPort) {
  // Close-on-exec keeps the socket out of programs started by this process, which could otherwise
  // still hold the port after the close below.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes the kernel choose a free one, and getsockname then reads it
  // back. A UDP socket needs no more than the bind to appear in the socket table.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  const Result<std::optional<uint32_t>> owner = check_port_ownership(platform::default_system(), port);
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(*owner, static_cast<uint32_t>(::getpid()));
  ::close(s);
  // The same lookup after the close must find nobody, which shows that the table is read anew on
  // each call.
  const Result<std::optional<uint32_t>> after = check_port_ownership(platform::default_system(), port);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, std::nullopt);
}

}  // namespace
}  // namespace zorvane::reconciler
