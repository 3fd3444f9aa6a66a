/*
 * Builds the top-level window around the web view and controls when it is seen. The constructor
 * sets everything up while the window is still hidden; open() then starts the page and shows it,
 * and bring_forward() brings it back later. A user's attempt to close is passed to the MainWindow
 * and refused at the GTK level, so the web view and its page live on.
 */
#include "desktop/app/main_window.h"

#include "desktop/web_assets/web_assets.h"
#include "zorvane/http/compression.h"

namespace zorvane::desktop::app {
namespace {

constexpr std::string_view kIconPath = "/logo192.png";

gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  static_cast<MainWindow*>(data)->close_requested();
  // Without TRUE, GTK's default handling would destroy the window and the web view inside it.
  return TRUE;  // vetoed: the window stays
}

}  // namespace

GdkPixbuf* application_icon() {
  // Decoded on the first call and kept for the life of the process, a null result included.
  // Callers borrow the pointer and take a reference of their own if they need one.
  static GdkPixbuf* icon = []() -> GdkPixbuf* {
    const web_assets::WebAsset* asset = web_assets::find_web_asset(web_assets::embedded_web_assets(), kIconPath);
    if (asset == nullptr) return nullptr;
    const std::string png = http::brotli_decompress(asset->brotli);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    // The loader can decode in pieces, so the image counts as complete only after close has
    // succeeded too.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the pixbuf it returns; this extra reference keeps it alive once the loader
      // is released below.
      if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
  }();
  return icon;
}

MainWindow::MainWindow(WebViewHooks hooks, std::function<void()> on_close_request)
    : on_close_request_(std::move(on_close_request)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = application_icon()) gtk_window_set_icon(GTK_WINDOW(window_), icon);
  // The handler receives this as a raw pointer, so the object has to stay at its address while the
  // signal is connected.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  web_view_ = std::make_unique<AppWebView>(std::move(hooks));
  gtk_container_add(GTK_CONTAINER(window_), web_view_->widget());
}

void MainWindow::open() {
  web_view_->load_start_page();
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::bring_forward(bool unminimize) {
  // Shown first because the window may be hidden, and presenting then raises it. A minimized
  // window is restored explicitly only when the caller asks for it.
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  if (unminimize) gtk_window_deiconify(GTK_WINDOW(window_));
}

}  // namespace zorvane::desktop::app
