/*
 * Reads, checks and writes a service's restart policy. read_restart_config fills a local record
 * from an array or an object and hands it to the caller only when everything was read, so a failed
 * read leaves the caller's record as it was. The delays are read as plain text; validate() is the
 * step that parses them as durations.
 */
#include "zorvane/manifest/restart_config.h"

#include "zorvane/utils/duration.h"

namespace zorvane::manifest {
namespace {

// The order must match the enumerators of RestartMode, because an index here is cast to a mode and
// a mode back to an index: "limited" is entry 1, as is Limited.
constexpr std::string_view kModes[] = {"never", "limited", "always"};

// Names match exactly, case included, so "Never" is rejected. out is written only on a match.
bool mode_by_name(doc::ReadContext& ctx, const doc::Node& at, std::string_view name, RestartMode& out) {
  for (std::size_t i = 0; i < std::size(kModes); ++i) {
    if (kModes[i] == name) {
      out = static_cast<RestartMode>(i);
      return true;
    }
  }
  return ctx.unknown_variant(at, name, kModes);
}

bool read_mode(doc::ReadContext& ctx, const doc::Node& node, RestartMode& out) {
  // In YAML any scalar is taken as the name it spells.
  if (node.is_string() || (ctx.yaml() && node.from_yaml_scalar())) return mode_by_name(ctx, node, node.text(), out);
  if (ctx.format() == doc::Format::Json && node.is_object()) {
    // The one-key form of a unit variant: {"never": null}.
    if (node.members().size() != 1) return ctx.invalid_length(node, node.members().size(), "map with a single key");
    const doc::Member& m = node.members()[0];
    // The key is checked before the value, so an unknown mode is reported even when its value is
    // wrong too.
    if (!mode_by_name(ctx, m.key, m.key.text(), out)) return false;
    // out already holds the mode if this fails; read_restart_config passes in its local record, so
    // its caller does not see that.
    if (!m.value.is_null()) return ctx.type_error(m.value, "unit variant");
    return true;
  }
  return ctx.type_error(node, "variant identifier");
}

}  // namespace

std::string_view to_string(RestartMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

std::string_view display_name(RestartMode mode) {
  switch (mode) {
    case RestartMode::Never: return "Never";
    case RestartMode::Limited: return "Limited";
    case RestartMode::Always: return "Always";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new mode lacks a case.
  return "Limited";
}

// RestartConfig repeats these two texts as member defaults, so change them together.
std::string default_restart_delay() { return "15s"; }
std::string default_restart_max_delay() { return "5m"; }

Result<void> RestartConfig::validate() const {
  std::string why;
  if (!parse_duration(delay, &why)) {
    return ZorvaneError::with_context("Invalid restart delay configuration '" + delay + "'", why);
  }
  if (!parse_duration(max_delay, &why)) {
    return ZorvaneError::with_context("Invalid restart max_delay configuration '" + max_delay + "'", why);
  }
  return ok();
}

bool read_restart_config(doc::ReadContext& ctx, const doc::Node& node, RestartConfig& out) {
  // Starts from the member defaults, which stand for whatever is left out: ["always"] gives 3
  // attempts, "15s" and "5m".
  RestartConfig r;
  if (ctx.format() == doc::Format::Json && node.is_array()) {
    const auto& items = node.items();
    // Reads at most four values before the length check, so a bad value among them is reported
    // ahead of surplus ones.
    for (std::size_t i = 0; i < items.size() && i < 4; ++i) {
      auto scope = ctx.index(i);
      const bool ok = i == 0   ? read_mode(ctx, items[i], r.mode)
                      : i == 1 ? doc::read_integer(ctx, items[i], r.attempts)
                      : i == 2 ? doc::read_text(ctx, items[i], r.delay)
                               : doc::read_text(ctx, items[i], r.max_delay);
      if (!ok) return false;
    }
    if (items.size() > 4) return ctx.invalid_length(node, items.size(), "fewer elements in array");
    out = std::move(r);
    return true;
  }
  doc::RecordReader reader(ctx, "struct RestartConfig");
  reader.field("mode", [&](const doc::Node& v) { return read_mode(ctx, v, r.mode); });
  reader.field("attempts", [&](const doc::Node& v) { return doc::read_integer(ctx, v, r.attempts); });
  reader.field("delay", [&](const doc::Node& v) { return doc::read_text(ctx, v, r.delay); });
  reader.field("max_delay", [&](const doc::Node& v) { return doc::read_text(ctx, v, r.max_delay); });
  if (!reader.read(node)) return false;
  out = std::move(r);
  return true;
}

OrderedJson to_json(const RestartConfig& restart) {
  OrderedJson j = OrderedJson::object();
  // Uses the lower-case form, the one read_mode accepts when the document is read back.
  j["mode"] = to_string(restart.mode);
  j["attempts"] = restart.attempts;
  j["delay"] = restart.delay;
  j["max_delay"] = restart.max_delay;
  return j;
}

}  // namespace zorvane::manifest
