// Where the application's web view may go. Its pages come from the app's own
// scheme (the origin of api::kWebViewOrigin, "zorvane://localhost"); nothing
// else is ever loaded into it, so no page that arrived by accident can reach
// the shell's commands:
//   app URIs ("zorvane://localhost" and below)      Allow
//   about:blank, about:srcdoc (same-origin frames)   Allow
//   blob: URIs made by an app page                   Download (the log view's file)
//   http(s) link the user clicked / window asked     OpenExternally (the URL opener)
//   anything else                                    Refuse
// Also here: where a download is saved.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorvane::desktop::app {

// "zorvane" and "localhost", split from api::kWebViewOrigin.
std::string_view app_scheme();
std::string_view app_host();
// The page the window opens: "zorvane://localhost/".
std::string app_start_uri();

// True for the app's origin itself and every URI below it.
bool is_app_uri(std::string_view uri);

enum class Navigation { Allow, Download, OpenExternally, Refuse };

// `user_asked`: the navigation is a link the user clicked or a new window
// opened on a user's action.
Navigation decide_navigation(std::string_view uri, bool user_asked);

// The file a download suggested as `suggested` is saved to in `dir`: the
// last path segment of the suggestion with control characters and leading
// dots removed ("download" when nothing is left), and, when `exists` says
// the name is taken, "stem (n).ext" with the smallest free n.
std::filesystem::path download_destination(const std::filesystem::path& dir, std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace zorvane::desktop::app
