/*
 * Reads environment and argument overrides from JSON, applies them to the services of a manifest
 * and writes them back as JSON. The two struct readers fill a local value and move it to the
 * output only once everything has parsed, so a failed read leaves the caller's value as it was.
 * Applying starts at the manifest, finds services by key and changes them in place. Reading and
 * writing share one table of strategy names.
 */
#include "zorvane/manifest/service_overrides.h"

#include "zorvane/log/log.h"
#include "zorvane/manifest/log_targets.h"
#include "zorvane/manifest/manifest.h"

namespace zorvane::manifest {

namespace {

using doc::Node;
using doc::ReadContext;

// The order must follow the enumerators of MergeStrategy: strategy_by_name casts an index to the
// enum and to_string indexes by the enum. "replace" sits at 1, the value of Replace; swapping the
// names would silently swap their meaning.
constexpr std::string_view kStrategies[] = {"merge", "replace"};

bool strategy_by_name(ReadContext& ctx, const Node& at, std::string_view name, MergeStrategy& out) {
  for (std::size_t i = 0; i < std::size(kStrategies); ++i) {
    if (kStrategies[i] == name) {
      out = static_cast<MergeStrategy>(i);
      return true;
    }
  }
  return ctx.unknown_variant(at, name, kStrategies);
}

// "merge", "replace", or the one-key object form {"replace": null}.
bool read_strategy(ReadContext& ctx, const Node& node, MergeStrategy& out) {
  if (node.is_string()) return strategy_by_name(ctx, node, node.text(), out);
  if (node.is_object()) {
    // Checked first so that members()[0] exists. Both {} and {"replace": null, "merge": null} stop
    // here, with lengths 0 and 2.
    if (node.members().size() != 1) return ctx.invalid_length(node, node.members().size(), "map with a single key");
    const doc::Member& m = node.members()[0];
    if (!m.key.is_string()) return ctx.type_error(m.key, "variant identifier");
    if (!strategy_by_name(ctx, m.key, m.key.text(), out)) return false;
    // By now out already holds the strategy, even if this check fails. That does no harm because
    // the callers pass a field of a local override that they drop on failure.
    if (!m.value.is_null()) return ctx.type_error(m.value, "unit variant");
    return true;
  }
  return ctx.type_error(node, "variant identifier");
}

// A null is refused like any other non-object; only leaving the member out gives the default empty
// map.
bool read_env(ReadContext& ctx, const Node& node, StringMap& out) {
  if (!node.is_object()) return ctx.type_error(node, "a map");
  return doc::read_map(ctx, node, out, doc::read_text);
}

bool read_args(ReadContext& ctx, const Node& node, std::vector<std::string>& out) {
  return doc::read_list(ctx, node, out, doc::read_text);
}

// Where the first JSON value of `text` ends (after leading white space), so
// that a request body is read no further than its object. When the value does
// not end, the whole text, for the parser to report.
std::size_t first_value_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return text.size();
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    // A scalar: up to the next white space or delimiter.
    while (i < text.size() && std::string_view(" \t\r\n,]}").find(text[i]) == std::string_view::npos) ++i;
    return i;
  }
  // Counts braces and brackets together without matching their kinds: "{]" ends at 2 and is left
  // for the parser to refuse. The first character here is an opener or a quote, so the depth
  // cannot drop below zero.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not close the string. After a trailing
        // backslash the index passes the end and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

}  // namespace

std::string_view to_string(MergeStrategy strategy) { return kStrategies[static_cast<std::size_t>(strategy)]; }

StringMap ServiceOverride::apply_env(StringMap base) const {
  if (env_merge_strategy == MergeStrategy::Replace) return env;
  // insert_or_assign rather than insert, because the override must win over a key already in the
  // base: {B: 2} with {B: 9} gives {B: 9}.
  for (const auto& [key, value] : env) base.insert_or_assign(key, value);
  return base;
}

std::vector<std::string> ServiceOverride::apply_args(std::vector<std::string> base) const {
  if (args_merge_strategy == MergeStrategy::Replace) return args;
  base.insert(base.end(), args.begin(), args.end());
  return base;
}

// Changes the service in place, and repeating it is not neutral: merging ["--y"] twice into
// ["--x"] gives ["--x", "--y", "--y"], whereas a second env merge changes nothing. A static
// service counts as success, so it does not keep the rest of the manifest from being overridden.
Result<void> Service::override_with(const ServiceOverride& service_override) {
  auto* b = config.binary();
  if (b == nullptr) {
    log::warn(kServiceTarget, "Service overrides do not apply to Static services (service: " + name + ")");
    return ok();
  }
  b->env = service_override.apply_env(b->env);
  b->args = service_override.apply_args(b->args);
  return ok();
}

Result<Manifest*> Manifest::override_with(const ServiceOverrides& overrides) {
  for (const auto& [key, service_override] : overrides.services) {
    auto it = services.find(key);
    // Overrides are kept apart from any one manifest, so a key this manifest lacks is skipped
    // without an error or a new service.
    if (it == services.end()) continue;
    ZORVANE_TRY(it->second.override_with(service_override));
  }
  // The result points at this same manifest, not at a copy, and is valid only as long as it is.
  return this;
}

bool read_service_override(ReadContext& ctx, const Node& node, ServiceOverride& out) {
  ServiceOverride o;
  if (node.is_array()) {
    const auto& items = node.items();
    // The limit lets the last branch below stand for index 3 alone. A shorter array is fine:
    // [{"K": "V"}] sets env and leaves the other three at their defaults.
    if (items.size() > 4) return ctx.invalid_length(node, items.size(), "fewer elements in array");
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto scope = ctx.index(i);
      const bool ok = i == 0   ? read_env(ctx, items[i], o.env)
                      : i == 1 ? read_strategy(ctx, items[i], o.env_merge_strategy)
                      : i == 2 ? read_args(ctx, items[i], o.args)
                               : read_strategy(ctx, items[i], o.args_merge_strategy);
      if (!ok) return false;
    }
    out = std::move(o);
    return true;
  }
  if (!node.is_object()) return ctx.type_error(node, "struct ServiceOverride");
  doc::RecordReader reader(ctx, "struct ServiceOverride");
  // The callbacks write into o when reader.read runs; a member that is absent never calls its own,
  // so the default stays.
  reader.field("env", [&](const Node& v) { return read_env(ctx, v, o.env); });
  reader.field("env_merge_strategy", [&](const Node& v) { return read_strategy(ctx, v, o.env_merge_strategy); });
  reader.field("args", [&](const Node& v) { return read_args(ctx, v, o.args); });
  reader.field("args_merge_strategy", [&](const Node& v) { return read_strategy(ctx, v, o.args_merge_strategy); });
  if (!reader.read(node)) return false;
  out = std::move(o);
  return true;
}

bool read_service_overrides(ReadContext& ctx, const Node& node, ServiceOverrides& out) {
  if (!node.is_object()) return ctx.type_error(node, "struct ServiceOverrides");
  ServiceOverrides overrides;
  for (const doc::Member& m : node.members()) {
    if (!m.key.is_string()) return ctx.type_error(m.key, "a string key");
    auto scope = ctx.key(m.key.text());
    ServiceOverride o;
    // One bad override fails the whole document, including entries already read.
    if (!read_service_override(ctx, m.value, o)) return false;
    overrides.services.insert_or_assign(m.key.text(), std::move(o));  // the later entry wins
  }
  out = std::move(overrides);
  return true;
}

doc::Parsed<ServiceOverrides> read_service_overrides_json(std::string_view text) {
  return doc::read_document<ServiceOverrides>(doc::Format::Json, text, read_service_overrides);
}

// Cuts the text before parsing, so "{} x" is read as "{}" here, while read_service_overrides_json
// refuses it for the trailing x.
doc::Parsed<ServiceOverrides> read_service_overrides_json_prefix(std::string_view text) {
  return read_service_overrides_json(text.substr(0, first_value_end(text)));
}

OrderedJson to_json(const ServiceOverride& service_override) {
  OrderedJson j = OrderedJson::object();
  // Starting from an explicit object makes an empty env come out as {}, which read_env accepts,
  // and not as null, which it refuses.
  OrderedJson env = OrderedJson::object();
  for (const auto& [key, value] : service_override.env) env[key] = value;
  j["env"] = std::move(env);
  j["env_merge_strategy"] = to_string(service_override.env_merge_strategy);
  j["args"] = service_override.args;
  j["args_merge_strategy"] = to_string(service_override.args_merge_strategy);
  return j;
}

OrderedJson to_json(const ServiceOverrides& overrides) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [name, service_override] : overrides.services) j[name] = to_json(service_override);
  return j;
}

std::string ServiceOverrides::to_json_string() const { return to_compact_json(to_json(*this)); }

}  // namespace zorvane::manifest
