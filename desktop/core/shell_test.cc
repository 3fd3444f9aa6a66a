// The shell's decisions with fakes: mode detection lines, the embedded start
// and its failure paths, the external path, signals, the close confirmation,
// the tray and the commands.
#include "desktop/core/shell.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "desktop/core/tray.h"
#include "desktop/core/updater/update_check.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/desktop/fakes.h"
#include "support/run_async.h"

namespace zorvane::desktop {
namespace {

using testing::ScriptedUiHost;
using Event = ScriptedUiHost::Event;
using namespace std::chrono_literals;

// Members are declared in dependency order: the installer and the shell keep references to the
// fakes above them, so each fake must be built first and, as destruction runs backwards, goes
// after its users. The factory lambda captures this. That stays valid because the Shell member
// cannot be copied, which makes the Rig uncopyable too.
struct Rig {
  runtime::Runtime rt{4};
  ScriptedUiHost ui;
  testing::RecordingConsole console;
  testing::FakeClock clock;
  testing::FakeProbe probe;
  // The script and the call log are shared pointers because the factory makes a new manager on
  // each request. Every manager reads the same script and appends to the same log, so a test can
  // change the script after the Rig is built and later see the calls of all managers together.
  std::shared_ptr<testing::FakeServiceManager::Script> script = std::make_shared<testing::FakeServiceManager::Script>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  ServiceInstaller installer{InstallerConfig{}, [this]() -> Result<std::unique_ptr<ServiceManager>> {
                               return std::unique_ptr<ServiceManager>(new testing::FakeServiceManager(script, calls));
                             },
                             probe, clock};
  testing::FakeOrchestratorFactory orchestrators;
  Shell shell{rt.executor(), ShellDeps{ui, console, clock, installer, orchestrators, nullptr}};

  // The runtime stops first: a task still running (a control API server left
  // serving) must not resume into the fakes after they are gone.
  ~Rig() {
    rt.stop();
    rt.join();
  }

  // Sets the state that the service manager reports, and so also serves for NotInstalled. It
  // replaces the whole status, leaving its second field empty.
  void installed(ManagerStatus::State state) { script->status = ManagerStatus{state, {}}; }
  // Runs `task`, then (unless the control API server is left serving) every
  // task it spawned.
  void run(boost::asio::awaitable<void> task, bool join = true) {
    // Joining includes the task that serves the control API, and that one ends only when its
    // shutdown token is cancelled. A test that reaches a successful embedded start must pass join
    // = false, or this call would wait forever.
    testing::run_async(rt, std::move(task));
    if (join) testing::run_async(rt, shell.join_spawned());
  }
};

// Builds an expected event whose payload is a quoted string, so ready becomes "ready" with its
// quotes. Nothing is escaped here: a text with a double quote, a backslash or a line break would
// need its escapes written out by the caller.
Event ev(std::string name, std::string text) { return Event{std::move(name), "\"" + text + "\""}; }

// External mode needs both a registration and a healthy answer. Each other outcome, a failed
// status check included, falls back to Embedded. Detection is called directly here, so the shell's
// own lines before and after it are absent from the output.
TEST(DetectServiceMode, PrintsItsLinesForEachCase) {
  struct Case {
    std::string name;
    std::optional<ManagerStatus::State> state;  // none: the status check fails
    std::optional<int> probe;
    ServiceMode mode;
    std::vector<std::string> lines;
  };
  // The first two cases script a healthy 200 on purpose: something answering on the port does not
  // lead to external mode when no registration was found.
  const std::vector<Case> cases = {
      {"not installed", ManagerStatus::State::NotInstalled, 200, ServiceMode::Embedded,
       {"🔍 Detecting service mode...\n", "❌ No external service installation found\n",
        "💻 Using embedded Zorvane mode\n"}},
      {"check fails", std::nullopt, 200, ServiceMode::Embedded,
       {"🔍 Detecting service mode...\n",
        "⚠️  Error checking service installation: Failed to check service status: launchctl is gone\n",
        "💻 Using embedded Zorvane mode\n"}},
      {"installed and healthy", ManagerStatus::State::Running, 200, ServiceMode::External,
       {"🔍 Detecting service mode...\n", "✅ External service found in system service manager\n",
        "🏥 External service health check: healthy\n", "📡 Using external Zorvane service\n"}},
      {"installed, answers 503", ManagerStatus::State::Stopped, 503, ServiceMode::Embedded,
       {"🔍 Detecting service mode...\n", "✅ External service found in system service manager\n",
        "🏥 External service health check: not healthy\n",
        "⚠️  External service installed but not healthy, will use embedded mode\n", "💻 Using embedded Zorvane mode\n"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.state) {
      rig.installed(*c.state);
    } else {
      rig.script->status_error = "launchctl is gone";
    }
    rig.probe.script({}, c.probe);
    const ServiceMode mode = testing::run_async(rig.rt, detect_service_mode(rig.installer, rig.console));
    EXPECT_EQ(mode, c.mode) << c.name;
    EXPECT_EQ(rig.console.out_lines(), c.lines) << c.name;
    // The right side is a bool compared with a count, so true means exactly one probe and false
    // means none. Running and Stopped give 1. NotInstalled gives 0, and so does the failed check,
    // because an empty optional equals no state.
    EXPECT_EQ(rig.probe.calls(), c.state == ManagerStatus::State::Running || c.state == ManagerStatus::State::Stopped)
        << c.name;
  }
}

TEST(ServiceStart, EmbeddedStartIsReadyOnlyOnceTheApiIsBound) {
  Rig rig;
  rig.installed(ManagerStatus::State::NotInstalled);
  // Returns when the start task itself has ended, while the API server goes on in a task of its
  // own. The ready event, the slots and the printed lines are therefore settled by now, but the
  // "serve" call may still be on its way.
  rig.run(rig.shell.service_start_task(), false);
  // Waits for the fourth call, "serve", which the serving task records. Checking the call list
  // without this wait would race with that task.
  testing::run_async(rig.rt, testing::eventually([&] { return rig.orchestrators.calls().size() == 4; }));
  EXPECT_EQ(rig.ui.events(), (std::vector<Event>{ev("service:mode", "embedded"),
                                                 ev("service:starting", "Starting embedded Zorvane..."),
                                                 ev("service:ready", "Embedded Zorvane is ready!")}));
  const auto out = rig.console.out_lines();
  // Guards the iterator arithmetic below: out.end() - 4 is undefined on a shorter vector. The
  // detection lines between the first line and the last four are left to the detection test.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.front(), "🚀 Detecting Zorvane service mode...\n");
  EXPECT_EQ(std::vector<std::string>(out.end() - 4, out.end()),
            (std::vector<std::string>{"📍 Service mode: embedded\n", "Starting embedded Zorvane orchestrator...\n",
                                      "✅ Embedded Zorvane orchestrator started successfully\n",
                                      "✅ API server started on port 7333\n"}));
  EXPECT_EQ(rig.orchestrators.calls(), (std::vector<std::string>{"create", "start", "bind 127.0.0.1:7333", "serve"}));
  // The single sleep is the default detection_delay. No further wait stands between creating,
  // starting and binding.
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::milliseconds>{200ms}));
  EXPECT_TRUE(rig.console.err_lines().empty());
  // setup() was not called, so this tray was put up by the start task itself once the mode was
  // known.
  EXPECT_EQ(rig.ui.trays().back(), tray_menu(ServiceMode::Embedded));
  // Both slots have to stay filled after the start: the shutdown takes the orchestrator from the
  // first, and an emptied second one would destroy the sender and so end the API server.
  EXPECT_TRUE(rig.shell.slots().orchestrator->value);
  EXPECT_TRUE(rig.shell.slots().api_shutdown->sender);
}

// Each failing step goes through the same sequence: one error line, the service:error event, a
// wait, an error dialog and a graceful shutdown. The cases differ in the texts and in how far the
// orchestrator calls got. Joining works here because no API server is left serving.
TEST(ServiceStart, EveryEmbeddedFailureReportsWaitsAsksAndExits) {
  struct Case {
    std::string step, error;
    std::string err_line, event, title, text, reason;
    std::vector<std::string> calls;
  };
  // The fake passes on only this text, so the dialog can learn of the other orchestrator and its
  // pid from nowhere else: "(pid 4242)" becomes both "process 4242" and "kill 4242". Rewording the
  // message in the orchestrator therefore affects what the dialog can say.
  const std::string held = "State error: Data directory '/home/me/.local/share/zorvane' is in use by another "
                           "orchestrator (pid 4242)";
  // Without a number the dialog still explains the conflict, but speaks of "that orchestrator" and
  // leaves out the kill example.
  const std::string held_unknown = "State error: Data directory '/d' is in use by another orchestrator (pid unknown)";
  const std::vector<Case> cases = {
      {"create", "disk full", "❌ Failed to create embedded Zorvane: disk full\n",
       "Failed to create embedded Zorvane: disk full", "Orchestrator Initialization Failed",
       "Failed to initialize Zorvane orchestrator.\n\nError: disk full\n\nThe application will now exit. Please "
       "restart to try again.",
       "orchestrator initialization failed", {"create"}},
      // Another orchestrator holds the data directory: trying again cannot
      // help while it runs, so the dialog names the ways out.
      {"create", held, "❌ Failed to create embedded Zorvane: " + held + "\n", "Failed to create embedded Zorvane: " + held,
       "Orchestrator Initialization Failed",
       "Failed to initialize Zorvane orchestrator.\n\nError: " + held +
           "\n\nAnother Zorvane orchestrator (process 4242) is using this data directory, and only one can use it at a "
           "time.\n\nTo use Zorvane here, stop that process (for example: kill 4242) and open Zorvane again.\nTo keep "
           "the other one, go on with it instead: it keeps running your services, and its control API answers on port "
           "7333 when it was started with --api-enabled.\n\nThe application will now exit.",
       "orchestrator initialization failed", {"create"}},
      {"create", held_unknown, "❌ Failed to create embedded Zorvane: " + held_unknown + "\n",
       "Failed to create embedded Zorvane: " + held_unknown, "Orchestrator Initialization Failed",
       "Failed to initialize Zorvane orchestrator.\n\nError: " + held_unknown +
           "\n\nAnother Zorvane orchestrator is using this data directory, and only one can use it at a time.\n\nTo "
           "use Zorvane here, stop that orchestrator and open Zorvane again.\nTo keep the other one, go on with it "
           "instead: it keeps running your services, and its control API answers on port 7333 when it was started "
           "with --api-enabled.\n\nThe application will now exit.",
       "orchestrator initialization failed", {"create"}},
      {"start", "disk full", "❌ Failed to start embedded Zorvane: disk full\n", "Failed to start embedded Zorvane: disk full",
       "Orchestrator Startup Failed",
       "Failed to start Zorvane orchestrator.\n\nError: disk full\n\nThe application will now exit. Please restart "
       "to try again.",
       "orchestrator startup failed", {"create", "start"}},
      {"bind", "disk full", "❌ Failed to start API server: disk full\n", "Failed to start API server: disk full",
       "API Server Startup Failed",
       "Failed to start the Zorvane API server on port 7333.\n\nError: disk full\n\nThe application will now exit. "
       "Please restart to try again.",
       "API server startup failed", {"create", "start", "bind 127.0.0.1:7333"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    // NotInstalled forces the embedded path. The conditional below yields the chosen field itself,
    // not a copy, so the assignment sets exactly one of the three errors, with bind as the
    // remaining choice.
    rig.installed(ManagerStatus::State::NotInstalled);
    (c.step == "create" ? rig.orchestrators.create_error
                        : c.step == "start" ? rig.orchestrators.start_error : rig.orchestrators.bind_error) = c.error;
    rig.run(rig.shell.service_start_task());
    EXPECT_EQ(rig.console.err_lines(), std::vector<std::string>{c.err_line}) << c.step;
    EXPECT_EQ(rig.ui.events().back(), ev("service:error", c.event)) << c.step;
    EXPECT_EQ(rig.ui.event_names(), (std::vector<std::string>{"service:mode", "service:starting", "service:error"}));
    // The first sleep is the default detection_delay, the second the default error_dialog_delay.
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::milliseconds>{200ms, 3000ms})) << c.step;
    EXPECT_EQ(rig.ui.dialogs(), (std::vector<Dialog>{{DialogKind::Error, c.title, c.text, DialogButtons::Ok}}));
    // Being the last line, it also shows that neither the orchestrator's stopping line nor the API
    // server's signal line followed.
    EXPECT_EQ(rig.console.out_lines().back(), "Graceful shutdown initiated: " + c.reason + "\n") << c.step;
    // The exit code is 0 even after a failed start, because the failure ends through
    // graceful_shutdown like an ordinary exit. A caller cannot tell the two apart by the code.
    EXPECT_EQ(rig.ui.exits(), std::vector<int>{0}) << c.step;
    EXPECT_EQ(rig.orchestrators.calls(), c.calls) << c.step;  // nothing stopped, nothing served
  }
}

TEST(ServiceStart, ExternalModeWaitsForTheAgentAndRunsNoOrchestrator) {
  Rig rig;
  rig.installed(ManagerStatus::State::Running);
  // The list is answered in order, then the second argument repeats. The 200 goes to detection and
  // selects external mode, the next two probes get no answer, and the fourth gets 204, which shows
  // that health does not require exactly 200.
  rig.probe.script({200, std::nullopt, std::nullopt}, 204);
  rig.run(rig.shell.service_start_task());
  EXPECT_EQ(rig.ui.events(),
            (std::vector<Event>{ev("service:mode", "external"), ev("service:starting", "Connecting to external Zorvane..."),
                                ev("service:health_check", "Waiting for service to become healthy"),
                                ev("service:ready", "External Zorvane is ready!")}));
  EXPECT_EQ(rig.console.out_lines().back(), "✅ External Zorvane is healthy\n");
  EXPECT_TRUE(rig.orchestrators.calls().empty());
  EXPECT_EQ(rig.probe.calls(), 4);  // detection, then three 500 ms apart
  // After the detection delay there is one 500 ms wait for each of the three polling probes, the
  // successful one included.
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::milliseconds>{200ms, 500ms, 500ms, 500ms}));
  EXPECT_EQ(rig.ui.trays().back(), tray_menu(ServiceMode::External));  // the tray follows the mode
  EXPECT_FALSE(rig.shell.slots().orchestrator->value);
}

TEST(ServiceStart, ExternalAgentThatStopsAnsweringIsReportedAndNothingElseHappens) {
  Rig rig;
  rig.installed(ManagerStatus::State::Running);
  // Detection uses up the one 200, so the mode is already external when the answers stop. With no
  // answer from the beginning, detection would have chosen embedded mode instead.
  rig.probe.script({200}, std::nullopt);
  rig.run(rig.shell.service_start_task());
  EXPECT_EQ(rig.ui.events().back(),
            ev("service:error", "External service not healthy: Service failed to become healthy within 10 seconds"));
  EXPECT_EQ(rig.console.err_lines(), std::vector<std::string>{"External Zorvane service not healthy: Service failed to "
                                                              "become healthy within 10 seconds\n"});
  // One probe for detection plus 20 polls. At 500 ms apiece the polls make up the 10 seconds named
  // in the message, so changing the interval or the number of tries means changing that text too.
  EXPECT_EQ(rig.probe.calls(), 21);
  // Unlike a failed embedded start, this leaves the application open: no dialog and no exit, just
  // the event and the error line.
  EXPECT_TRUE(rig.ui.dialogs().empty());
  EXPECT_TRUE(rig.ui.exits().empty());
}

TEST(Shutdown, ASignalInEmbeddedModeStopsTheOrchestratorAndTheApiServer) {
  // Both signals take the same path and differ only in the first line printed. Each gets a fresh
  // Rig, so calls, lines and exits do not carry over.
  for (const auto& [signal, line] : std::vector<std::pair<int, std::string>>{
           {SIGTERM, "Received terminate signal\n"}, {SIGINT, "Received Ctrl+C signal\n"}}) {
    Rig rig;
    rig.installed(ManagerStatus::State::NotInstalled);
    ASSERT_TRUE(rig.shell.setup());
    // The start has to be complete before the signal is sent: with empty slots the shutdown would
    // find no orchestrator to stop and no server to signal. The signal below is a real one,
    // delivered to the test process itself.
    testing::run_async(rig.rt, testing::eventually([&] {
                         const auto events = rig.ui.events();
                         return !events.empty() && events.back().name == "service:ready";
                       }));
    ::kill(::getpid(), signal);
    testing::run_async(rig.rt, testing::eventually([&] { return !rig.ui.exits().empty(); }));
    // The shutdown signals the API server, and "served" is recorded by the serving task when it
    // finishes. That can come after the exit request, hence a wait of its own.
    testing::run_async(rig.rt, testing::eventually([&] { return rig.orchestrators.calls().back() == "served"; }));
    const auto out = rig.console.out_lines();
    EXPECT_EQ(std::vector<std::string>(out.end() - 4, out.end()),
              (std::vector<std::string>{line, "Graceful shutdown initiated: system signal\n",
                                        "Stopping embedded Zorvane orchestrator...\n",
                                        "API server shutdown signal sent\n"}));
    EXPECT_EQ(rig.ui.exits(), std::vector<int>{0});
    // The order "stop", then "served" is part of the contract: the orchestrator is stopped before
    // the API server is told to end.
    EXPECT_EQ(rig.orchestrators.calls(),
              (std::vector<std::string>{"create", "start", "bind 127.0.0.1:7333", "serve", "stop", "served"}));
    // The shutdown takes the sender out of the slot, so a later shutdown would have none to signal
    // with.
    EXPECT_FALSE(rig.shell.slots().api_shutdown->sender);
  }
}

TEST(Shutdown, DroppingTheSenderAlsoEndsTheApiServer) {
  Rig rig;
  rig.installed(ManagerStatus::State::NotInstalled);
  rig.run(rig.shell.service_start_task(), false);
  // The server must already be serving, so that "served" below can be put down to the drop of the
  // sender.
  testing::run_async(rig.rt, testing::eventually([&] { return rig.orchestrators.calls().size() == 4; }));
  // Resetting the optional runs the sender's destructor, which cancels the token that serving
  // waits on. No send() and no graceful shutdown is involved.
  rig.shell.slots().api_shutdown->sender.reset();
  testing::run_async(rig.rt, testing::eventually([&] { return rig.orchestrators.calls().back() == "served"; }));
}

TEST(Setup, ATrayThatCannotBeBuiltFailsTheSetup) {
  Rig rig;
  rig.ui.fail_tray("no status area");
  Result<void> done = rig.shell.setup();
  ASSERT_FALSE(done);
  // setup() hands back the tray's error text unchanged. The "Failed to setup app: " prefix is left
  // to the caller that reports it.
  EXPECT_EQ(error_text(done.error()), "no status area");
}

TEST(Shutdown, AFailedStopIsReportedAndTheExitStillHappens) {
  Rig rig;
  rig.orchestrators.stop_error = "services stuck";
  // Comes straight from the factory, so the shell's slots stay empty. The shutdown acts on the
  // orchestrator it is given as an argument, not on the one in the slot.
  auto orchestrator = testing::run_async(rig.rt, rig.orchestrators.create());
  ASSERT_TRUE(orchestrator);
  rig.run(rig.shell.graceful_shutdown("user confirmation", *orchestrator, rig.shell.slots().api_shutdown));
  // lines() merges both streams in the order written and marks each with its stream, so the place
  // of the error between the other lines is checked too. No API line appears because the sender
  // slot is empty.
  EXPECT_EQ(rig.console.lines(), (std::vector<std::string>{"out: Graceful shutdown initiated: user confirmation\n",
                                                           "out: Stopping embedded Zorvane orchestrator...\n",
                                                           "err: Error stopping orchestrator: services stuck\n"}));
  EXPECT_EQ(rig.ui.exits(), std::vector<int>{0});
}

TEST(CloseRequest, NoKeepsEverythingYesBeforeAnyOrchestratorOnlyExits) {
  Rig rig;
  // One answer is used per dialog: the first request gets No, the second Yes.
  rig.ui.answer({DialogAnswer::No, DialogAnswer::Yes});
  testing::run_async(rig.rt, rig.shell.on_close_requested().join());
  EXPECT_TRUE(rig.ui.exits().empty());
  EXPECT_TRUE(rig.console.lines().empty());
  // Joining the returned handle covers the question and, after Yes, the whole shutdown, which is
  // why the exit can be checked right away.
  testing::run_async(rig.rt, rig.shell.on_close_requested().join());
  // Nothing was started, so both slots are empty and the shutdown skips its stopping and
  // signalling steps, yet still exits.
  EXPECT_EQ(rig.console.lines(), std::vector<std::string>{"out: Graceful shutdown initiated: user confirmation\n"});
  EXPECT_EQ(rig.ui.exits(), std::vector<int>{0});
  const Dialog confirm{DialogKind::Warning, "Confirm Exit",
                       "Are you sure you want to close Zorvane? This will stop all running services.",
                       DialogButtons::YesNo};
  EXPECT_EQ(rig.ui.dialogs(), (std::vector<Dialog>{confirm, confirm}));
}

// Flattens a menu to one string per item, so that order, separators and disabled entries can be
// compared in a single expectation. A separator becomes "---" whatever its text or enabled flag
// holds.
std::vector<std::string> texts(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) {
    out.push_back(item.kind == TrayItem::Kind::Separator ? "---" : item.text + (item.enabled ? "" : " (disabled)"));
  }
  return out;
}

TEST(Tray, MenuAndTooltipPerMode) {
  EXPECT_EQ(texts(tray_menu(ServiceMode::Embedded)),
            (std::vector<std::string>{"Mode: Embedded ⚡ (disabled)", "---", "Install as Service", "---", "Show Window",
                                      "Check for Updates", "---", "Quit"}));
  EXPECT_EQ(texts(tray_menu(ServiceMode::External)),
            (std::vector<std::string>{"Mode: External 🔗 (disabled)", "---", "Start Service", "Stop Service",
                                      "Uninstall Service", "---", "Show Window", "Check for Updates", "---", "Quit"}));
  EXPECT_EQ(tray_menu(ServiceMode::Embedded).tooltip, "Zorvane - embedded mode");
  EXPECT_EQ(tray_menu(ServiceMode::External).tooltip, "Zorvane - external mode");
  // Index 2 follows the mode line and the first separator. The identifier matters more than the
  // label, since on_tray_menu chooses the action by it.
  EXPECT_EQ(tray_menu(ServiceMode::External).items[2].id, "start_service");
  EXPECT_EQ(tray_menu(ServiceMode::Embedded).items.back().kind, TrayItem::Kind::Quit);
}

TEST(Tray, WindowRequestsFromTheIconTheMenuAndASecondLaunch) {
  Rig rig;
  rig.shell.on_tray_icon(TrayIconEvent::RightClick);
  rig.shell.on_tray_icon(TrayIconEvent::LeftClickPressed);
  rig.shell.on_tray_icon(TrayIconEvent::LeftClickReleased);
  rig.shell.on_tray_menu("show_window");
  rig.shell.on_tray_menu("no_such_item");
  rig.shell.on_second_instance();
  // Three of the six calls reach the window: the released left click, show_window and the second
  // launch. The flag is true for the second launch alone, which also restores the window, while
  // the other two only show and focus it.
  EXPECT_EQ(rig.ui.window_requests(), (std::vector<bool>{false, false, true}));
}

TEST(Tray, AnsweringNoChangesNothing) {
  for (const char* id : {"install_service", "stop_service", "uninstall_service"}) {
    Rig rig;
    rig.ui.answer({DialogAnswer::No});
    rig.shell.on_tray_menu(id);
    // on_tray_menu returns nothing and leaves the work to a spawned task, so the outcome can be
    // read only after joining.
    testing::run_async(rig.rt, rig.shell.join_spawned());
    EXPECT_EQ(rig.ui.dialogs().size(), 1u) << id;
    // This log belongs to the service manager: after No it has not been asked to do anything, and
    // the question remains the one dialog shown.
    EXPECT_TRUE(rig.calls->empty()) << id;
    EXPECT_TRUE(rig.ui.events().empty()) << id;
  }
}

TEST(Tray, AgentActionsReportTheirOutcome) {
  struct Case {
    std::string id;
    std::function<void(testing::FakeServiceManager::Script&)> arrange;
    Dialog last;
  };
  // In the failure texts the phrase stands twice because the installer's error already begins with
  // it, as the command replies further down show, and the dialog puts its own in front.
  const std::vector<Case> cases = {
      {"start_service", [](auto& s) { s.start_error = "no such agent"; },
       {DialogKind::Error, "Start Failed", "Failed to start service: Failed to start service: no such agent",
        DialogButtons::Ok}},
      {"start_service", [](auto&) {}, {DialogKind::Info, "Success", "Zorvane service started successfully!", DialogButtons::Ok}},
      {"stop_service", [](auto& s) { s.stop_error = "not loaded"; },
       {DialogKind::Error, "Stop Failed", "Failed to stop service: Failed to stop service: not loaded", DialogButtons::Ok}},
      // The agent was not running: the stop fails, the removal goes on.
      {"uninstall_service", [](auto& s) { s.stop_error = "not running"; },
       {DialogKind::Info, "Success", "Zorvane service uninstalled successfully!", DialogButtons::Ok}},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.arrange(*rig.script);
    rig.ui.answer({DialogAnswer::Yes});
    rig.shell.on_tray_menu(c.id);
    testing::run_async(rig.rt, rig.shell.join_spawned());
    ASSERT_FALSE(rig.ui.dialogs().empty()) << c.id;
    // Only the last dialog is compared, because an action may ask for confirmation before it
    // reports its outcome.
    EXPECT_EQ(rig.ui.dialogs().back(), c.last) << c.id;
  }
}

TEST(Tray, InstallRunsTheSetupAndRestartsOnSuccess) {
  Rig rig;
  // A registered agent that also answers 200 takes the short way through the installer: it finds
  // the service already running, and that counts as success, with the completion dialog and one
  // restart.
  rig.installed(ManagerStatus::State::Running);
  rig.probe.script({}, 200);
  rig.ui.answer({DialogAnswer::Yes});
  rig.shell.on_tray_menu("install_service");
  testing::run_async(rig.rt, rig.shell.join_spawned());
  EXPECT_EQ(rig.ui.events(), (std::vector<Event>{ev("service:checking", "Checking service status"),
                                                 ev("service:ready", "Service already running")}));
  EXPECT_EQ(rig.ui.dialogs().back().title, "Installation Complete");
  EXPECT_EQ(rig.ui.restarts(), 1);
}

TEST(Updates, TheStartUpCheckOnlyPrintsTheTrayCheckAlsoAsks) {
  Rig rig;
  // sodium_init returns 0 on first use, 1 when already initialised and a negative value on
  // failure, so both non-negative results are fine.
  ASSERT_GE(sodium_init(), 0);
  const std::string pub = testing::read_file(testing::fixture_path("desktop/updater/test.pub"));
  // The encoded length counts the terminating zero byte, which the encoder writes as well. Three
  // input bytes give 5, for four characters and the terminator; pop_back then drops the terminator
  // so that it does not become part of the key.
  std::string key(sodium_base64_encoded_len(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(key.data(), key.size(), reinterpret_cast<const unsigned char*>(pub.data()), pub.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  key.pop_back();
  UpdaterSettings settings;
  // The refused connection makes both checks fail, which gives the start-up and the tray check an
  // outcome to observe without a server.
  settings.host = "http://127.0.0.1:" + std::to_string(testing::free_port());  // nothing listens
  settings.public_key = key;
  settings.current_version = "1.0.1";
  DownloaderFetcher fetcher;
  testing::TempDir dir;
  ExecutableDirInstaller package_installer(dir / "zorvane-desktop");
  UpdateCheck updates(rig.ui, rig.console, "1.0.1", [&]() -> Result<std::shared_ptr<Updater>> {
    ZORVANE_TRY_ASSIGN(auto updater, Updater::create(settings, fetcher, package_installer));
    return std::shared_ptr<Updater>(std::move(updater));
  });
  // A second shell is needed because the Rig's own was built without an update check. It works on
  // the same fakes, so the Rig's recorders see what it does.
  Shell shell(rig.rt.executor(), ShellDeps{rig.ui, rig.console, rig.clock, rig.installer, rig.orchestrators, &updates});
  rig.installed(ManagerStatus::State::Running);  // external mode: no embedded start to wait for
  // A healthy agent keeps the external path quiet on standard error, so a line appearing there
  // comes from the update check.
  rig.probe.script({}, 200);
  ASSERT_TRUE(shell.setup());
  testing::run_async(rig.rt, testing::eventually([&] { return !rig.console.err_lines().empty(); }));
  EXPECT_TRUE(rig.ui.dialogs().empty());
  shell.on_tray_menu("check_updates");
  testing::run_async(rig.rt, testing::eventually([&] { return !rig.ui.dialogs().empty(); }));
  EXPECT_EQ(rig.ui.dialogs()[0].title, "Update Check Error");
  const auto err = rig.console.err_lines();
  // One line from the start-up check and one from the tray check: the tray check prints its
  // failure in addition to showing the dialog.
  ASSERT_EQ(err.size(), 2u);
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // rest of the line depends on the network error and is left open.
  EXPECT_EQ(err[0].rfind("Failed to check for updates: ", 0), 0u);
}

// A reply carries JSON in both outcomes and ok tells them apart. A rejection is a JSON string, so
// its quotes belong to the expected value.
TEST(Commands, AnswerJsonOrRejectWithTheErrorText) {
  {
    Rig rig;  // no registration: no probe at all
    rig.installed(ManagerStatus::State::NotInstalled);
    auto reply = testing::run_async(rig.rt, rig.shell.invoke("check_service_status"));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, R"({"installed":false,"running":false})");
    EXPECT_EQ(rig.probe.calls(), 0);
  }
  {
    Rig rig;
    rig.installed(ManagerStatus::State::Stopped);
    rig.probe.script({}, 503);
    auto reply = testing::run_async(rig.rt, rig.shell.invoke("check_service_status"));
    // A registration whose agent answers 503 counts as installed but not running: the health probe
    // decides the second field.
    EXPECT_EQ(reply.json, R"({"installed":true,"running":false})");
  }
  {
    Rig rig;
    rig.script->start_error = "Unit not found.";
    auto reply = testing::run_async(rig.rt, rig.shell.invoke("start_daemon_service_cmd"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"("Failed to start service: Unit not found.")");
  }
  {
    Rig rig;  // the stop fails, the removal is still made
    rig.script->stop_error = "not running";
    auto reply = testing::run_async(rig.rt, rig.shell.invoke("cleanup_daemon_service"));
    EXPECT_TRUE(reply.ok);
    // A command without a result answers with the JSON value null, not with an empty text.
    EXPECT_EQ(reply.json, "null");
    EXPECT_EQ(rig.calls->back(), "uninstall com.qdz.zorvane");
  }
  {
    Rig rig;
    // An unknown command is rejected with its name in the text, whereas an unknown tray identifier
    // is silently ignored.
    auto reply = testing::run_async(rig.rt, rig.shell.invoke("format_disk"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"("Unknown command: format_disk")");
  }
}

}  // namespace
}  // namespace zorvane::desktop
