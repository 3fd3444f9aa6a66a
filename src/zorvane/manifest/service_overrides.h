// Per-device overrides of the environment and arguments of binary services,
// kept apart from the manifest and applied to every manifest processed.
//
// JSON form: {"<service name>": {"env": {...}, "env_merge_strategy": "merge",
// "args": [...], "args_merge_strategy": "replace"}, ...}; an override may
// also be an array of up to four values in that field order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zorvane/manifest/service.h"
#include "zorvane/utils/document.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::manifest {

enum class MergeStrategy { Merge, Replace };

// "merge" or "replace".
std::string_view to_string(MergeStrategy strategy);

struct ServiceOverride {
  StringMap env;
  MergeStrategy env_merge_strategy = MergeStrategy::Merge;
  std::vector<std::string> args;
  MergeStrategy args_merge_strategy = MergeStrategy::Merge;

  // Merge: the base with the override's variables set into it. Replace: the
  // override's variables alone.
  StringMap apply_env(StringMap base) const;
  // Merge: the base followed by the override's arguments, duplicates kept.
  // Replace: the override's arguments alone.
  std::vector<std::string> apply_args(std::vector<std::string> base) const;

  bool operator==(const ServiceOverride&) const = default;
};

struct ServiceOverrides {
  std::map<std::string, ServiceOverride, std::less<>> services;  // keyed by the manifest's service keys

  // Compact JSON, every override with all four members.
  std::string to_json_string() const;

  bool operator==(const ServiceOverrides&) const = default;
};

bool read_service_override(doc::ReadContext& ctx, const doc::Node& node, ServiceOverride& out);
bool read_service_overrides(doc::ReadContext& ctx, const doc::Node& node, ServiceOverrides& out);

// The stored document: one JSON object and nothing but white space after it.
doc::Parsed<ServiceOverrides> read_service_overrides_json(std::string_view text);
// A request body: one JSON object; whatever follows its closing brace is not read.
doc::Parsed<ServiceOverrides> read_service_overrides_json_prefix(std::string_view text);

OrderedJson to_json(const ServiceOverride& service_override);
OrderedJson to_json(const ServiceOverrides& overrides);

}  // namespace zorvane::manifest
