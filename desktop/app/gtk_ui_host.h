// UiHost over GTK: events go into the web view, dialogs are GTK message
// dialogs posted to the main loop and answered through their "response"
// signal (no nested main loop; several may be open at once, each blocking
// only the thread that asked), the window and the tray are the main loop's,
// restart re-executes the application, exit ends the process at once.
//
// The window and the tray are attached after construction (they need the
// shell, which needs this host); calls that come before are dropped.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/app/tray_indicator.h"
#include "desktop/core/ui_host.h"

namespace zorvane::desktop::app {

class GtkUiHost final : public UiHost {
 public:
  // `argv`: the arguments a restart starts the application with again.
  GtkUiHost(Console& console, std::vector<std::string> argv) : console_(console), argv_(std::move(argv)) {}

  // Main thread, before the main loop runs.
  void attach(MainWindow* window, TrayIndicator* tray) {
    window_ = window;
    tray_ = tray;
  }

  void emit(std::string_view event, std::string_view payload) override;
  DialogAnswer show_dialog(const Dialog& dialog) override;
  void show_main_window(bool unminimize) override;
  Result<void> set_tray(const TrayMenu& menu) override;
  void restart() override;
  void exit(int code) override;
  Result<std::filesystem::path> resource_dir() override;

 private:
  Console& console_;
  std::vector<std::string> argv_;
  std::atomic<MainWindow*> window_ = nullptr;
  std::atomic<TrayIndicator*> tray_ = nullptr;
};

// Ends the process with `code` after flushing the standard streams; no
// destructor runs, no window is closed one by one.
[[noreturn]] void end_process(int code);

}  // namespace zorvane::desktop::app
