// The log targets of the manifest model, declared once here for every file
// of the room: loading a manifest, applying service overrides, and the
// templates' log helper each log under a target of their own.
#pragma once

#include <string_view>

namespace zorvane::manifest {

// Parsing and loading a manifest (a string, a file, a URL).
inline constexpr std::string_view kManifestTarget = "zorvane::manifest::manifest";
// A service's overrides, where they do not apply.
inline constexpr std::string_view kServiceTarget = "zorvane::manifest::service";
// The `log` helper of a template.
inline constexpr std::string_view kTemplateTarget = "zorvane::manifest::template";

}  // namespace zorvane::manifest
