// The shell's embedded start over the library's factory, with the core's
// fakes for everything else: when another orchestrator (an agent that is not
// registered, say) holds the data directory, the start stops at once and its
// failure dialog names the directory, the holder's pid and the way out.
#include "desktop/app/embedded_factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "desktop/core/shell.h"
#include "support/desktop/fakes.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/orchestrator/data_dir_lock.h"
#include "zorvane/orchestrator/orchestrator_config.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::desktop::app {
namespace {

// Points the per-user directories at `dir` while it lives.
class UserDirs {
 public:
  explicit UserDirs(const testing::TempDir& dir) {
    for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "share"}, std::pair{"XDG_CACHE_HOME", "cache"}}) {
      const char* old = ::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(name, (dir / sub).c_str(), 1);
    }
  }
  ~UserDirs() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name, old->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(EmbeddedStart, ADataDirectoryHeldByAnotherOrchestratorIsShownInTheFailureDialog) {
  testing::TempDir home;
  UserDirs dirs(home);
  const orchestrator::OrchestratorConfig defaults = orchestrator::OrchestratorConfig::defaults();
  ASSERT_TRUE(defaults.data_dir.native().starts_with(home.path().native())) << defaults.data_dir;
  auto held = orchestrator::DataDirLock::acquire(defaults.data_dir);
  ASSERT_TRUE(held.ok()) << held.error();

  runtime::Runtime rt{2};
  testing::ScriptedUiHost ui;
  testing::RecordingConsole console;
  testing::FakeClock clock;
  testing::FakeProbe probe;
  InstallerConfig installer_config;
  ServiceInstaller installer{installer_config, []() -> Result<std::unique_ptr<ServiceManager>> {
                               return ZorvaneError::platform("no service manager in this test");
                             },
                             probe, clock};
  LibraryOrchestratorFactory factory(rt.executor());
  Shell shell{rt.executor(), ShellDeps{ui, console, clock, installer, factory, nullptr}};

  testing::run_async(rt, shell.embedded_start());
  const std::string error = "State error: Data directory '" + defaults.data_dir.native() +
                            "' is in use by another orchestrator (pid " + std::to_string(::getpid()) + ")";
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"❌ Failed to create embedded Zorvane: " + error + "\n"});
  // The dialog names the holder and the way out: trying again cannot help.
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(ui.dialogs(),
            (std::vector<Dialog>{{DialogKind::Error, "Orchestrator Initialization Failed",
                                  "Failed to initialize Zorvane orchestrator.\n\nError: " + error +
                                      "\n\nAnother Zorvane orchestrator (process " + pid +
                                      ") is using this data directory, and only one can use it at a time.\n\nTo use "
                                      "Zorvane here, stop that process (for example: kill " + pid +
                                      ") and open Zorvane again.\nTo keep the other one, go on with it instead: it "
                                      "keeps running your services, and its control API answers on port 7333 when it "
                                      "was started with --api-enabled.\n\nThe application will now exit.",
                                  DialogButtons::Ok}}));
  EXPECT_EQ(ui.exits(), std::vector<int>{0});
  EXPECT_FALSE(shell.slots().orchestrator->value);  // nothing was built
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace zorvane::desktop::app
