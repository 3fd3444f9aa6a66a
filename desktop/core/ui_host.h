// What the desktop shell's core needs of the window system and the terminal,
// so that every decision of the shell can run headless under tests: the UI
// host (events to the web view, native message dialogs, the main window, the
// tray, restart and exit) and the console (progress lines on standard output,
// failures on standard error).
//
// The GTK adapter implements UiHost over the window, the tray and the web
// view; tests use a scripted host (tests/support/desktop/fakes.h) that
// records what was shown and answers dialogs from a list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/result.h"

namespace zorvane::desktop {

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, YesNo };
// Dismissed: the dialog was closed without choosing a button.
enum class DialogAnswer { Ok, Yes, No, Dismissed };

struct Dialog {
  DialogKind kind = DialogKind::Info;
  std::string title;
  std::string text;
  DialogButtons buttons = DialogButtons::Ok;
  bool operator==(const Dialog&) const = default;
};

// One entry of the tray menu: an item with its identifier (the menu-event
// key), text and whether it can be chosen; a separator; or the quit item,
// which the window system handles itself.
struct TrayItem {
  enum class Kind { Item, Separator, Quit };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const TrayItem&) const = default;
};

struct TrayMenu {
  std::string tooltip;
  std::vector<TrayItem> items;
  bool operator==(const TrayMenu&) const = default;
};

class UiHost {
 public:
  virtual ~UiHost() = default;

  // Sends `event` to every listener of the web view with `payload`, a
  // compact JSON text. Never fails: an event the window system refuses is
  // dropped. Thread-safe.
  virtual void emit(std::string_view event, std::string_view payload) = 0;
  // Shows a native message dialog and blocks the calling thread until it is
  // answered. The core calls it from the blocking pool, never from a thread
  // of the runtime. Thread-safe: several dialogs may be open at once.
  virtual DialogAnswer show_dialog(const Dialog& dialog) = 0;
  // Asks the window "main" to show itself and take the keyboard focus, and,
  // when `unminimize`, to leave the minimised state. Failures are ignored.
  virtual void show_main_window(bool unminimize) = 0;
  // Puts `menu` and its tooltip on the tray icon (replacing what was there).
  // Fails when the tray cannot be built.
  virtual Result<void> set_tray(const TrayMenu& menu) = 0;
  // Ends this process and launches the application again; no graceful
  // shutdown. Does not return in the real host.
  virtual void restart() = 0;
  // Ends the process at once with `code`. Does not return in the real host.
  virtual void exit(int code) = 0;
  // The application's resource directory (where bundled files live).
  virtual Result<std::filesystem::path> resource_dir() = 0;
};

// The shell's lines: each text is written as given (it carries its own line
// feed) and flushed at once. Thread-safe.
class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
};

// The process's standard output and standard error.
class StdConsole final : public Console {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
};

}  // namespace zorvane::desktop
