// The log targets of the desktop application, declared once here for its
// files: the application itself and its web view each log under a target of
// their own.
#pragma once

#include <string_view>

namespace zorvane::desktop::app {

// The application: its start, links it opens.
inline constexpr std::string_view kDesktopTarget = "zorvane::desktop";
// The web view: embedded assets, navigation, downloads.
inline constexpr std::string_view kWebViewTarget = "zorvane::desktop::web_view";

}  // namespace zorvane::desktop::app
