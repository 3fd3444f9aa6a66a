/*
 * Runs one update check as a single coroutine, from asking the updater to restarting the
 * application. Each outcome that ends the flow early returns at its own step, so a later step can
 * rely on the earlier ones having succeeded. Console lines and dialogs are issued in step with the
 * flow, and each dialog is awaited before it continues.
 */
#include "desktop/core/updater/update_check.h"

#include <fmt/format.h>

#include "desktop/core/dialogs.h"
#include "desktop/core/service_installer.h"
#include "desktop/core/updater/progress.h"

namespace zorvane::desktop {

boost::asio::awaitable<void> UpdateCheck::check_for_updates(bool interactive) {
  Result<std::shared_ptr<Updater>> updater = updaters_();
  // A failed source and a null updater both end the check silently, even when interactive.
  if (!updater || !*updater) co_return;

  Result<std::optional<AvailableUpdate>> checked = co_await (*updater)->check();
  if (!checked) {
    const std::string e = error_text(checked.error());
    console_.err(fmt::format("Failed to check for updates: {}\n", e));
    if (interactive) {
      const Dialog d{DialogKind::Error, "Update Check Error", fmt::format("Failed to check for updates: {}", e),
                     DialogButtons::Ok};
      (void)co_await ask(ui_, d);
    }
    co_return;
  }
  if (!*checked) {
    console_.out("No updates available\n");
    if (interactive) {
      const Dialog d{DialogKind::Info, "No Updates Available",
                     fmt::format("You're running the latest version (v{}).", app_version_), DialogButtons::Ok};
      (void)co_await ask(ui_, d);
    }
    co_return;
  }
  // Moved into the coroutine's own frame, so the reference given to download_and_install stays
  // valid while it is awaited.
  const AvailableUpdate update = std::move(**checked);
  console_.out(fmt::format("Update available: {} -> {}\n", update.current_version, update.version.text));
  const Dialog offer{DialogKind::Info, "Update Available",
                     fmt::format("Update v{} is available. Would you like to install it now?", update.version.text),
                     DialogButtons::YesNo};
  // Any answer other than Yes counts as declining.
  if (co_await ask(ui_, offer) != DialogAnswer::Yes) {
    console_.out("User declined update\n");
    co_return;
  }
  console_.out("User confirmed update, downloading and installing...\n");
  // Shared because the chunk callback may be copied into a download job; each copy keeps the
  // progress state alive.
  auto progress = std::make_shared<DownloadProgress>(ui_, console_);
  const ChunkFn on_chunk = [progress](std::uint64_t n, std::optional<std::uint64_t> total) {
    progress->on_chunk(n, total);
  };
  // Captures this, so the UpdateCheck must outlive the running coroutine.
  const std::function<void()> on_finish = [this] { console_.out("Update download completed, installing...\n"); };
  Result<void> installed = co_await (*updater)->download_and_install(update, on_chunk, on_finish);
  if (!installed) {
    const std::string e = error_text(installed.error());
    console_.err(fmt::format("Failed to download and install update: {}\n", e));
    const Dialog d{DialogKind::Error, "Update Error", fmt::format("Failed to install update: {}", e), DialogButtons::Ok};
    (void)co_await ask(ui_, d);
    co_return;
  }
  console_.out("Update installed successfully, preparing to restart...\n");
  const Dialog done{DialogKind::Info, "Update Complete",
                    "Update downloaded and installed successfully. The application will restart to apply the update.",
                    DialogButtons::Ok};
  (void)co_await ask(ui_, done);
  // Reached only once the dialog above has been answered, so the user is told before the restart.
  console_.out("Restarting application...\n");
  ui_.restart();
}

}  // namespace zorvane::desktop
