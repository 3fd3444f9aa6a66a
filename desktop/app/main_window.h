// The window "main": title "Zorvane", 1200 x 800, at least 1000 x 700,
// showing the web view. A close request never closes it: it is handed to
// `on_close_request` (the shell asks "Confirm Exit"). Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop/app/web_view.h"

namespace zorvane::desktop::app {

inline constexpr const char* kWindowTitle = "Zorvane";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 1000;
inline constexpr int kWindowMinHeight = 700;

// The application icon (the web interface's own), or null when the
// embedded assets hold none.
GdkPixbuf* application_icon();

class MainWindow {
 public:
  MainWindow(WebViewHooks hooks, std::function<void()> on_close_request);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window with the start page.
  void open();
  // Shows it, gives it the keyboard focus and, when asked, restores it
  // from the minimised state.
  void bring_forward(bool unminimize);
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  AppWebView& web_view() { return *web_view_; }

  void close_requested() { on_close_request_(); }

 private:
  GtkWidget* window_ = nullptr;
  std::unique_ptr<AppWebView> web_view_;
  std::function<void()> on_close_request_;
};

}  // namespace zorvane::desktop::app
