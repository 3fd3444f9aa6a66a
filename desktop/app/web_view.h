// The application's web view: the embedded web interface served from the
// app's own scheme (registered secure and CORS-enabled, so the pages are a
// secure context and their origin is api::kWebViewOrigin), the bridge script
// at document start, the "zorvane" message handler that carries the page's
// calls, events delivered into the page, navigation confined to the app's
// pages (navigation.h), downloads saved to the user's download directory,
// clipboard access for the pages, and developer tools in debug builds only.
//
// Main thread only, except that `reply` of a call may be used from any thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "desktop/app/bridge_commands.h"

typedef struct _WebKitWebView WebKitWebView;

namespace zorvane::desktop::app {

struct WebViewHooks {
  // A call from an app page; `reply` answers it exactly once.
  std::function<void(BridgeCall call, std::function<void(CommandReply)> reply)> on_call;
  // An http(s) link the user clicked, for the URL opener.
  std::function<void(std::string url)> open_externally;
};

class AppWebView {
 public:
  explicit AppWebView(WebViewHooks hooks);
  AppWebView(const AppWebView&) = delete;
  AppWebView& operator=(const AppWebView&) = delete;

  GtkWidget* widget() const;
  void load_start_page();
  // Dispatches the event to the page's listeners; dropped when no app page
  // is shown.
  void emit(std::string_view event, std::string_view payload);

  // Signal handlers (called by GLib).
  const WebViewHooks& hooks() const { return hooks_; }

 private:
  WebViewHooks hooks_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace zorvane::desktop::app
