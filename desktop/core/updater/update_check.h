// check_for_updates: asks the updater, offers an update in a Yes/No dialog,
// downloads and installs it with progress reports, then restarts.
//
// interactive is false for the start-up check: "no update" and a failed check
// are then reported only on standard output / standard error; an available
// update is always offered. Lines:
//   err "Failed to check for updates: {}\n"        dialog "Update Check Error" (interactive)
//   out "No updates available\n"                   dialog "No Updates Available" (interactive)
//   out "Update available: {} -> {}\n"             dialog "Update Available" (Yes/No, always)
//   out "User declined update\n"
//   out "User confirmed update, downloading and installing...\n"
//   the progress lines (progress.h), out "Update download completed, installing...\n"
//   err "Failed to download and install update: {}\n"  dialog "Update Error" (always)
//   out "Update installed successfully, preparing to restart...\n", dialog
//   "Update Complete", out "Restarting application...\n", UiHost::restart.
// Without an updater (no key configured) it ends without any output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "desktop/core/ui_host.h"
#include "desktop/core/updater/updater.h"

namespace zorvane::desktop {

using UpdaterSource = std::function<Result<std::shared_ptr<Updater>>()>;

class UpdateCheck {
 public:
  UpdateCheck(UiHost& ui, Console& console, std::string app_version, UpdaterSource updaters)
      : ui_(ui), console_(console), app_version_(std::move(app_version)), updaters_(std::move(updaters)) {}

  boost::asio::awaitable<void> check_for_updates(bool interactive);

 private:
  UiHost& ui_;
  Console& console_;
  std::string app_version_;
  UpdaterSource updaters_;
};

}  // namespace zorvane::desktop
