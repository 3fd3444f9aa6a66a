/*
 * Turns a TrayMenu into GTK menu items and hands the finished menu to the indicator. Each call of
 * set() builds a whole new menu, while the indicator is kept from the first call that manages to
 * create it. An item's "activate" signal runs a plain function here, which forwards to item_chosen
 * or quit_chosen and so to the functions given to the constructor. The signals hold a raw pointer
 * to the TrayIndicator, so it must outlive the menu.
 */
#include "desktop/app/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "desktop/app/main_window.h"

namespace zorvane::desktop::app {
namespace {

constexpr const char* kIndicatorId = "zorvane";
constexpr const char* kIconName = "zorvane-tray";

// Bundles the tray and the item's id, since a GTK callback gets a single data pointer. Each is
// owned by its signal connection.
struct ItemChoice {
  TrayIndicator* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem* /*item*/, gpointer data) {
  auto* choice = static_cast<ItemChoice*>(data);
  choice->tray->item_chosen(choice->id);
}

void on_quit_activate(GtkMenuItem* /*item*/, gpointer data) { static_cast<TrayIndicator*>(data)->quit_chosen(); }

// GLib calls this when the connection goes away, at the latest with its menu item.
void free_choice(gpointer data, GClosure* /*closure*/) { delete static_cast<ItemChoice*>(data); }

// The indicator host loads its icon by name from a directory: the
// application icon is written there once per process.
Result<std::filesystem::path> icon_directory() {
  const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "zorvane-desktop";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ZorvaneError::file_system(dir, "cannot create the tray icon directory: " + ec.message());
  GdkPixbuf* icon = application_icon();
  if (icon == nullptr) return ZorvaneError::state("the application icon is missing from the embedded assets");
  const std::filesystem::path file = dir / (std::string(kIconName) + ".png");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    // Frees the text that message was copied from, so the copy has to come first.
    g_clear_error(&error);
    return ZorvaneError::file_system(file, "cannot write the tray icon: " + message);
  }
  return dir;
}

}  // namespace

TrayIndicator::TrayIndicator(std::function<void(const std::string&)> on_item, std::function<void()> on_quit)
    : on_item_(std::move(on_item)), on_quit_(std::move(on_quit)) {}

Result<void> TrayIndicator::set(const TrayMenu& menu) {
  if (indicator_ == nullptr) {
    // A failure returns with indicator_ still null, so the next call starts over.
    ZORVANE_TRY_ASSIGN(std::filesystem::path icons, icon_directory());
    indicator_ = app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icons.c_str());
    if (indicator_ == nullptr) return ZorvaneError::platform("cannot create the tray indicator");
    // A new indicator is passive, which hosts do not show.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  GtkWidget* items = gtk_menu_new();
  for (const TrayItem& entry : menu.items) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case TrayItem::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case TrayItem::Kind::Quit:
        item = gtk_menu_item_new_with_label(entry.text.empty() ? "Quit" : entry.text.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(on_quit_activate), this);
        break;
      case TrayItem::Kind::Item:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        // The id is copied because the caller's menu may be gone by the time of a click.
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemChoice{this, entry.id},
                              free_choice, GConnectFlags(0));
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
  }
  // GTK 3 widgets start hidden; without this the menu would show no entries.
  gtk_widget_show_all(items);
  app_indicator_set_menu(indicator_, GTK_MENU(items));
  app_indicator_set_title(indicator_, menu.tooltip.c_str());
  return ok();
}

}  // namespace zorvane::desktop::app
