#include "zorvane/manifest/resource_config.h"

#include <cmath>
#include <limits>

namespace zorvane::manifest {
namespace {

bool read_cpu(doc::ReadContext& ctx, const doc::Node& node, float& out) {
  double d = 0;
  if (!doc::read_double(ctx, node, d)) return false;
  // Narrowed with round to nearest, as on IEEE hardware, but spelled out past
  // the f32 range, where the cast itself is undefined: up to half a step above
  // the largest f32 (its own shortest text, 3.4028235e38, lies there) rounds
  // to it, from there on the value becomes an infinity.
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = 0x1.ffffffp127;  // the largest f32 plus half a step
  const float sign = std::signbit(d) ? -1.0f : 1.0f;
  if (std::fabs(d) >= kOverflow) {
    out = sign * std::numeric_limits<float>::infinity();
  } else if (std::fabs(d) > kMax) {
    out = sign * std::numeric_limits<float>::max();
  } else {
    out = static_cast<float>(d);
  }
  return true;
}

}  // namespace

bool read_resource_config(doc::ReadContext& ctx, const doc::Node& node, ResourceConfig& out) {
  ResourceConfig r;
  if (ctx.format() == doc::Format::Json && node.is_array()) {
    const auto& items = node.items();
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
      auto scope = ctx.index(i);
      const bool ok = i == 0   ? doc::read_optional_text(ctx, items[i], r.memory)
                      : i == 1 ? doc::read_optional(ctx, items[i], r.cpu, read_cpu)
                               : doc::read_optional_text(ctx, items[i], r.disk);
      if (!ok) return false;
    }
    if (items.size() < 3) return ctx.invalid_length(node, items.size(), "struct ResourceConfig with 3 elements");
    if (items.size() > 3) return ctx.invalid_length(node, items.size(), "fewer elements in array");
    out = std::move(r);
    return true;
  }
  doc::RecordReader reader(ctx, "struct ResourceConfig");
  reader.field("memory", [&](const doc::Node& v) { return doc::read_optional_text(ctx, v, r.memory); });
  reader.field("cpu", [&](const doc::Node& v) { return doc::read_optional(ctx, v, r.cpu, read_cpu); });
  reader.field("disk", [&](const doc::Node& v) { return doc::read_optional_text(ctx, v, r.disk); });
  if (!reader.read(node)) return false;
  out = std::move(r);
  return true;
}

OrderedJson to_json(const ResourceConfig& resources) {
  OrderedJson j = OrderedJson::object();
  if (resources.memory) j["memory"] = *resources.memory;
  if (resources.cpu) j["cpu"] = json_f32(*resources.cpu);
  if (resources.disk) j["disk"] = *resources.disk;
  return j;
}

}  // namespace zorvane::manifest
