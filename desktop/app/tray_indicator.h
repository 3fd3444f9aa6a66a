// The tray on the desktop's status notifier (ayatana-appindicator): the
// application icon with the core's menu (tray.h). Items report their
// identifier; the quit item reports itself separately. The indicator host
// opens the menu on a click, so a left click is never seen by the shell.
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include "desktop/core/ui_host.h"
#include "zorvane/result.h"

typedef struct _AppIndicator AppIndicator;

namespace zorvane::desktop::app {

class TrayIndicator {
 public:
  TrayIndicator(std::function<void(const std::string& id)> on_item, std::function<void()> on_quit);
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  // Puts the menu and its tooltip up (creating the indicator the first time).
  Result<void> set(const TrayMenu& menu);

  void item_chosen(const std::string& id) { on_item_(id); }
  void quit_chosen() { on_quit_(); }

 private:
  std::function<void(const std::string&)> on_item_;
  std::function<void()> on_quit_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace zorvane::desktop::app
