// The head of a stored manifest: its version, where it came from and when it
// was applied, read from its JSON without building its services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorvane/utils/document.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::manifest {

struct ManifestHead {
  std::string version;
  std::optional<std::string> source;
  std::optional<Timestamp> applied_at;
};

// The members "version" (a string), "source" and "applied_at" (a string or
// null, the time in RFC 3339) of the manifest's JSON object, or the first,
// third and fourth item of its array form. Everything else is only checked to
// be JSON, nested no deeper than the document reader allows, and the whole
// text one value: a text the full reader refuses as JSON is refused here too,
// with the JSON parser's message. Nothing is held per member read past, so
// the memory it takes does not grow with the number of services.
doc::Parsed<ManifestHead> read_manifest_head_json(std::string_view text);

}  // namespace zorvane::manifest
