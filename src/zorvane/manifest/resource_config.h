// Declared resource limits of a service. Nothing applies them; they are read,
// copied and written back.
#pragma once

#include <optional>
#include <string>

#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::manifest {

struct ResourceConfig {
  std::optional<std::string> memory;  // free text, such as "512MB"
  std::optional<float> cpu;           // cores, such as 0.5
  std::optional<std::string> disk;    // free text, such as "1GB"

  bool operator==(const ResourceConfig&) const = default;
};

// An object (in JSON also an array of exactly memory, cpu, disk); each key
// optional, null meaning absent.
bool read_resource_config(doc::ReadContext& ctx, const doc::Node& node, ResourceConfig& out);
// "memory", "cpu", "disk", each only when present; a cpu that is not finite as null.
OrderedJson to_json(const ResourceConfig& resources);

}  // namespace zorvane::manifest
