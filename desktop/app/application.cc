#include "desktop/app/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/app/bridge_commands.h"
#include "desktop/app/embedded_factory.h"
#include "desktop/app/gtk_ui_host.h"
#include "desktop/app/log_targets.h"
#include "desktop/app/main_thread.h"
#include "desktop/app/main_window.h"
#include "desktop/app/memory_release.h"
#include "desktop/app/single_instance.h"
#include "desktop/app/tray_indicator.h"
#include "desktop/app/url_opener.h"
#include "desktop/core/clock.h"
#include "desktop/core/http_probe.h"
#include "desktop/core/reexec.h"
#include "desktop/core/service_installer.h"
#include "desktop/core/shell.h"
#include "desktop/core/updater/update_check.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/open_files.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::desktop::app {
namespace {

void run_failed(Console& console, std::string_view why) {
  console.err(fmt::format("error while running the application: {}\n", why));
}

boost::asio::awaitable<void> answer_call(BridgeCommands& bridge, BridgeCall call,
                                         std::function<void(CommandReply)> reply) {
  CommandReply answer = co_await bridge.call(std::move(call));
  reply(std::move(answer));
}


// Everything the application holds for its life, in the order it is built.
struct Application {
  explicit Application(std::vector<std::string> argv)
      : host(console, std::move(argv)),
        installer(InstallerConfig{}, [] { return native_service_manager(); }, probe, clock),
        orchestrators(runtime.executor()),
        updates(host, console, kAppVersion, [this] { return make_updater(); }),
        shell(runtime.executor(), ShellDeps{host, console, clock, installer, orchestrators, &updates}),
        bridge([this](std::string command) { return shell.invoke(std::move(command)); }, opener) {}

  Result<std::shared_ptr<Updater>> make_updater() {
    if (!package_installer) {
      ZORVANE_TRY_ASSIGN(std::filesystem::path executable, own_executable());
      package_installer = std::make_unique<ExecutableDirInstaller>(executable);
    }
    ZORVANE_TRY_ASSIGN(auto updater, Updater::create(UpdaterSettings::from_build(kAppVersion), fetcher, *package_installer));
    return std::shared_ptr<Updater>(std::move(updater));
  }

  StdConsole console;
  // The shell's runtime: the same small number of threads as the agent's
  // default, whatever the machine's cores.
  runtime::Runtime runtime{runtime::kDefaultThreads};
  RuntimeClock clock;
  LoopbackHttpProbe probe;
  GtkUiHost host;
  ServiceInstaller installer;
  LibraryOrchestratorFactory orchestrators;
  DownloaderFetcher fetcher;
  std::unique_ptr<ExecutableDirInstaller> package_installer;
  UpdateCheck updates;
  Shell shell;
  ProgramUrlOpener opener;
  BridgeCommands bridge;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<TrayIndicator> tray;
  std::optional<InstanceListener> instance;
};

// A later launch connected: show the window (once for every launch waiting).
gboolean on_second_launch(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* app = static_cast<Application*>(data);
  if (app->instance && app->instance->accept_pending() > 0) app->shell.on_second_instance();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  log::install_stderr_subscriber(log::Level::Info);
  StdConsole console;

  Result<std::optional<InstanceListener>> claimed = claim_single_instance(default_instance_name());
  if (!claimed) {
    run_failed(console, error_text(claimed.error()));
    return kExitFailure;
  }
  if (!claimed.value()) return 0;  // the running instance shows its window

  // Before anything else is opened or launched, as the agent does: the
  // embedded orchestrator's services count against the raised limit, and
  // what the launcher starts (services, commands, the link opener) gets the
  // limit this process inherited.
  reconciler::raise_open_file_limit_for_services(kDesktopTarget);

  g_set_prgname("zorvane-desktop");
  g_set_application_name("Zorvane");
  if (!gtk_init_check(&argc, &argv)) {
    run_failed(console, "cannot open a display");
    return kExitFailure;
  }
  mark_main_thread();

  auto app = std::make_unique<Application>(arguments);
  app->runtime.start();
  Application& a = *app;

  WebViewHooks hooks;
  hooks.on_call = [&a](BridgeCall call, std::function<void(CommandReply)> reply) {
    runtime::spawn(a.runtime.executor(), answer_call(a.bridge, std::move(call), std::move(reply)));
  };
  hooks.open_externally = [&a](std::string url) {
    if (Result<void> opened = a.opener.open(url); !opened) {
      log::warn(kDesktopTarget, "Link not opened", {{"url", url}, {"error", error_text(opened.error())}});
    }
  };
  a.window = std::make_unique<MainWindow>(std::move(hooks), [&a] { (void)a.shell.on_close_requested(); });
  a.tray = std::make_unique<TrayIndicator>([&a](const std::string& id) { a.shell.on_tray_menu(id); },
                                           [] { end_process(0); });
  a.host.attach(a.window.get(), a.tray.get());

  a.instance.emplace(std::move(*claimed.value()));
  g_unix_fd_add(a.instance->fd(), G_IO_IN, on_second_launch, &a);

  if (Result<void> setup = a.shell.setup(); !setup) {
    console.err(fmt::format("Failed to setup app: {}\n", error_text(setup.error())));
    return kExitFailure;
  }
  a.window->open();
  start_memory_release();
  gtk_main();
  // The main loop ends only when GTK is told to quit; the process ends with it.
  end_process(0);
}

}  // namespace zorvane::desktop::app
