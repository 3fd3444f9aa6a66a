/*
 * Carries out the shell's requests on GTK from whatever thread they come from. Work on the window,
 * the tray and the dialogs is posted to the main loop, or run directly when a method finds itself
 * already there. The attached pointers are read when the work runs, not when it is queued. A
 * dialog blocks its asking thread on a future, which the response signal or the dialog's
 * destruction fulfils. Restart and exit bypass the main loop.
 */
#include "desktop/app/gtk_ui_host.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <memory>

#include "desktop/app/main_thread.h"
#include "desktop/core/reexec.h"
#include "desktop/core/service_installer.h"

namespace zorvane::desktop::app {
namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return GTK_MESSAGE_INFO;
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

DialogAnswer answer_of(gint response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return DialogAnswer::Ok;
    case GTK_RESPONSE_YES:
      return DialogAnswer::Yes;
    case GTK_RESPONSE_NO:
      return DialogAnswer::No;
    // Closing the dialog from its title bar or with Escape gives GTK_RESPONSE_DELETE_EVENT, which
    // lands here, even for a dialog that has only an OK button.
    default:
      return DialogAnswer::Dismissed;
  }
}

using Answered = std::function<void(DialogAnswer)>;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answered = static_cast<Answered*>(data);
  if (*answered) {
    // Moved out and cleared before the call, so free_answered finds nothing left to report. A
    // second answer would throw, because a promise can be set only once.
    Answered once = std::move(*answered);
    *answered = nullptr;
    once(answer_of(response));
  }
  // A response does not close a GtkDialog by itself. Destroying the widget also drops the signal
  // connection, which leads GLib to call free_answered.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_answered(gpointer data, GClosure* /*closure*/) {
  auto* answered = static_cast<Answered*>(data);
  // A dialog destroyed without a response (its parent went away) counts as
  // dismissed.
  if (*answered) (*answered)(DialogAnswer::Dismissed);
  delete answered;
}

void open_dialog(GtkWindow* parent, const Dialog& dialog, Answered answered) {
  // The text is passed as an argument to "%s" because GTK takes a printf format here; a text such
  // as "50% done" would otherwise be read as a conversion.
  GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(dialog.kind),
                                             dialog.buttons == DialogButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                             "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  // The connection owns the heap copy of the callback from here on, and free_answered is the one
  // place that deletes it.
  g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new Answered(std::move(answered)), free_answered,
                        GConnectFlags(0));
  gtk_widget_show(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace

[[noreturn]] void end_process(int code) {
  // _exit skips the C library's own flushing, so buffered output would be lost without these two
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void GtkUiHost::emit(std::string_view event, std::string_view payload) {
  // The views are copied into strings because the work runs later, when the caller's text may be
  // gone.
  post_to_main([this, event = std::string(event), payload = std::string(payload)] {
    if (MainWindow* window = window_.load()) window->web_view().emit(event, payload);
  });
}

DialogAnswer GtkUiHost::show_dialog(const Dialog& dialog) {
  // Blocking the main loop's own thread would freeze the dialog with it.
  if (on_main_thread()) return DialogAnswer::Dismissed;
  // Shared because std::function needs a callable that can be copied, and a promise can only be
  // moved.
  auto answer = std::make_shared<std::promise<DialogAnswer>>();
  std::future<DialogAnswer> answered = answer->get_future();
  post_to_main([this, dialog, answer] {
    MainWindow* window = window_.load();
    open_dialog(window != nullptr ? window->window() : nullptr, dialog,
                [answer](DialogAnswer a) { answer->set_value(a); });
  });
  // Waits without a time limit, so the main loop has to be running for this to return.
  return answered.get();
}

void GtkUiHost::show_main_window(bool unminimize) {
  auto show = [this, unminimize] {
    if (MainWindow* window = window_.load()) window->bring_forward(unminimize);
  };
  if (on_main_thread()) {
    show();
  } else {
    post_to_main(show);
  }
}

Result<void> GtkUiHost::set_tray(const TrayMenu& menu) {
  if (on_main_thread()) {
    TrayIndicator* tray = tray_.load();
    // Before attach there is no tray to change, and that counts as success.
    if (tray == nullptr) return ok();
    return tray->set(menu);
  }
  // From a task: the menu changes on the main loop; the set-up call above is
  // the one whose failure counts.
  post_to_main([this, menu] {
    if (TrayIndicator* tray = tray_.load()) (void)tray->set(menu);
  });
  return ok();
}

void GtkUiHost::restart() {
  // A successful exec replaces the process without flushing the standard streams, so it is done
  // beforehand.
  std::fflush(stdout);
  std::fflush(stderr);
  Result<void> restarted = reexec_self(argv_);
  // Only a failed exec comes back.
  console_.err(fmt::format("Failed to restart the application: {}\n", error_text(restarted.error())));
}

void GtkUiHost::exit(int code) { end_process(code); }

Result<std::filesystem::path> GtkUiHost::resource_dir() {
  // Resources are looked for beside the executable: /opt/demo/app gives /opt/demo.
  ZORVANE_TRY_ASSIGN(std::filesystem::path executable, own_executable());
  return executable.parent_path();
}

}  // namespace zorvane::desktop::app
