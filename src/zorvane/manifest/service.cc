/*
 * Reads services from document nodes, writes them back as ordered JSON, validates them and applies
 * platform variants. A reader takes the common keys first and keeps the remaining members, which a
 * second pass interprets according to their `type`. Results are built in locals and moved out on
 * success, so a failed service or variant read leaves the caller's object untouched. Writers put
 * the type-specific keys back into the same flat object.
 */
#include "zorvane/manifest/service.h"

#include <fmt/format.h>

#include "zorvane/utils/duration.h"

namespace zorvane::manifest {
namespace {

using doc::Node;
using doc::ReadContext;
using doc::RecordReader;

// The order must match `ServiceType`: `to_string` indexes this table by the enum value, and
// `read_service_config` takes index 0 as binary.
constexpr std::string_view kTypes[] = {"binary", "static"};

// Accepts `type` without storing it, because `read_service_config` has already used that member to
// choose the record reader.
bool ignore(const Node&) { return true; }

bool read_string_map(ReadContext& ctx, const Node& node, StringMap& out) {
  return doc::read_map(ctx, node, out, doc::read_text);
}

// `kept` holds the members that the enclosing record did not claim, so this reads part of a larger
// object. `b` may be partly filled on failure; the caller then drops it.
bool read_binary(ReadContext& ctx, const Node& at, std::span<const doc::Member* const> kept,
                 ServiceConfig::Binary& b) {
  RecordReader r(ctx, "struct Binary");
  r.field("type", ignore);
  // An absent port stays distinct from port 0: `validate` lets the first pass for a binary service
  // and rejects the second.
  r.field("port", [&](const Node& v) { return doc::read_optional(ctx, v, b.port, doc::read_integer<std::uint16_t>); });
  r.field("binary", [&](const Node& v) { return doc::read_optional_text(ctx, v, b.binary); });
  r.field("env", [&](const Node& v) { return read_string_map(ctx, v, b.env); });
  r.field("args", [&](const Node& v) { return doc::read_list(ctx, v, b.args, doc::read_text); });
  return r.read_members(at, kept);
}

bool read_static(ReadContext& ctx, const Node& at, std::span<const doc::Member* const> kept,
                 ServiceConfig::Static& s) {
  RecordReader r(ctx, "struct Static");
  r.field("type", ignore);
  // Only the port is required here; keys left out keep the member defaults of `Static`, such as
  // `index.html`.
  r.required("port", [&](const Node& v) { return doc::read_integer(ctx, v, s.port); });
  r.field("root_path", [&](const Node& v) { return doc::read_text(ctx, v, s.root_path); });
  r.field("index_file", [&](const Node& v) { return doc::read_text(ctx, v, s.index_file); });
  r.field("spa_mode", [&](const Node& v) { return doc::read_bool(ctx, v, s.spa_mode); });
  r.field("runtime_config", [&](const Node& v) { return read_string_map(ctx, v, s.runtime_config); });
  return r.read_members(at, kept);
}

}  // namespace

bool is_single_path_component(std::string_view name) {
  // 255 bytes is the longest file name the file systems in use hold (NAME_MAX).
  constexpr std::size_t kMaxName = 255;
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxName) return false;
  // The explicit length of 3 keeps the NUL in the search set; a view built from the bare literal
  // would stop before it. So `a/b` is refused, while `a.b` passes.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string_view to_string(ServiceType type) { return kTypes[static_cast<std::size_t>(type)]; }
std::string default_root_path() { return "/"; }
std::string default_index_file() { return "index.html"; }

bool read_service_config(ReadContext& ctx, const Node& at, std::span<const doc::Member* const> kept,
                         ServiceConfig& out) {
  // The type-specific keys keep the types the document gives them.
  auto resolved = ctx.mode(doc::Scalars::Resolved);
  // The tag is looked up before any other type-specific key, since it decides which keys are valid
  // and whether a port is required.
  const doc::Member* tag = nullptr;
  if (!doc::find_member(ctx, at, kept, "type", tag)) return false;
  std::size_t index = 0;
  {
    // The scope ends with this block, so the key `type` is entered only while the tag's own value
    // is read.
    auto scope = ctx.key("type");
    if (!doc::read_variant_tag(ctx, tag->value, kTypes, index)) return false;
  }
  if (index == 0) {
    ServiceConfig::Binary b;
    if (!read_binary(ctx, at, kept, b)) return false;
    out.value = std::move(b);
  } else {
    ServiceConfig::Static s;
    if (!read_static(ctx, at, kept, s)) return false;
    out.value = std::move(s);
  }
  return true;
}

// Common settings must read correctly, but the type-specific part is optional. A variant with only
// `source` gets no `config`, and `resolve` then keeps the service's own. Type-specific keys count
// only together with a readable `type`.
bool read_service_variant(ReadContext& ctx, const Node& node, ServiceVariant& out) {
  ServiceVariant v;
  std::vector<const doc::Member*> kept;
  RecordReader r(ctx, "struct ServiceVariant");
  r.field("source", [&](const Node& n) { return doc::read_optional_text(ctx, n, v.source); });
  r.field("resources", [&](const Node& n) { return doc::read_optional(ctx, n, v.resources, read_resource_config); });
  r.field("health_check",
          [&](const Node& n) { return doc::read_optional(ctx, n, v.health_check, read_health_check); });
  r.field("restart", [&](const Node& n) { return doc::read_optional(ctx, n, v.restart, read_restart_config); });
  // Must be set before `read`, which fills `kept`. The pointers refer to members of the document,
  // so they are used only while `node` is alive.
  r.keep_rest(&kept);
  if (!r.read(node)) return false;
  // A type-specific part that cannot be read leaves the variant without one;
  // its failure is not the document's.
  ReadContext own(ctx.format());
  ServiceConfig config;
  if (read_service_config(own, node, kept, config)) v.config = std::move(config);
  out = std::move(v);
  return true;
}

// Unlike in a variant, the type-specific part is read with the caller's context, and its failure
// fails the whole service.
bool read_service(ReadContext& ctx, const Node& node, Service& out) {
  Service s;
  std::vector<const doc::Member*> kept;
  RecordReader r(ctx, "struct Service");
  r.field("name", [&](const Node& v) { return doc::read_text(ctx, v, s.name); });
  r.required("label", [&](const Node& v) { return doc::read_text(ctx, v, s.label); });
  r.field("description", [&](const Node& v) { return doc::read_optional_text(ctx, v, s.description); });
  r.required("source", [&](const Node& v) { return doc::read_text(ctx, v, s.source); });
  r.field("resources", [&](const Node& v) { return read_resource_config(ctx, v, s.resources); });
  r.field("health_check", [&](const Node& v) { return read_health_check(ctx, v, s.health_check); });
  r.field("restart", [&](const Node& v) { return read_restart_config(ctx, v, s.restart); });
  r.field("shutdown_timeout", [&](const Node& v) { return doc::read_text(ctx, v, s.shutdown_timeout); });
  r.field("variants", [&](const Node& v) {
    return doc::read_optional(ctx, v, s.variants, [](ReadContext& c, const Node& n, VariantMap& m) {
      return doc::read_map(c, n, m, read_service_variant);
    });
  });
  r.keep_rest(&kept);
  if (!r.read(node)) return false;
  if (!read_service_config(ctx, node, kept, s.config)) return false;
  out = std::move(s);
  return true;
}

// Unset optionals are left out, whereas `env`, `args` and `runtime_config` are written even when
// empty.
void write_fields(const ServiceConfig& config, OrderedJson& j) {
  j["type"] = to_string(config.type());
  if (const auto* b = config.binary()) {
    if (b->port) j["port"] = *b->port;
    if (b->binary) j["binary"] = *b->binary;
    j["env"] = b->env;
    j["args"] = b->args;
  } else if (const auto* s = config.static_config()) {
    j["port"] = s->port;
    j["root_path"] = s->root_path;
    j["index_file"] = s->index_file;
    j["spa_mode"] = s->spa_mode;
    j["runtime_config"] = s->runtime_config;
  }
}

// Writes only the settings the variant has, so an absent one is not turned into an override when
// the JSON is read back.
OrderedJson to_json(const ServiceVariant& v) {
  OrderedJson j = OrderedJson::object();
  if (v.source) j["source"] = *v.source;
  if (v.resources) j["resources"] = to_json(*v.resources);
  if (v.health_check) j["health_check"] = to_json(*v.health_check);
  if (v.restart) j["restart"] = to_json(*v.restart);
  if (v.config) write_fields(*v.config, j);
  return j;
}

void write_fields(const Service& s, OrderedJson& j) {
  j["name"] = s.name;
  j["label"] = s.label;
  if (s.description) j["description"] = *s.description;
  j["source"] = s.source;
  j["resources"] = to_json(s.resources);
  j["health_check"] = to_json(s.health_check);
  j["restart"] = to_json(s.restart);
  j["shutdown_timeout"] = s.shutdown_timeout;
  // Present but empty variants are written as an empty object, which keeps them distinct from
  // absent ones.
  if (s.variants) {
    OrderedJson variants = OrderedJson::object();
    for (const auto& [key, variant] : *s.variants) variants[key] = to_json(variant);
    j["variants"] = std::move(variants);
  }
  // Comes last, so `type` and its companions follow the common keys in the output.
  write_fields(s.config, j);
}

OrderedJson to_json(const Service& s) {
  OrderedJson j = OrderedJson::object();
  write_fields(s, j);
  return j;
}

Result<void> Service::validate() const {
  if (!is_single_path_component(name)) {
    return ZorvaneError::manifest(
        fmt::format("Service '{}' has an invalid name: names must be a single path component", name));
  }
  if (source.empty()) return ZorvaneError::manifest(fmt::format("Service '{}' must have a 'source' field", name));
  // Collects the port from either alternative so that one check below covers both; it stays empty
  // for a binary service without a port.
  std::optional<std::uint16_t> port;
  if (const auto* b = config.binary()) {
    // With variants present the executable may come from one of them, so its absence is accepted
    // at this point.
    if (!b->binary && !variants) {
      return ZorvaneError::manifest(
          fmt::format("Service '{}' of type 'binary' must have 'binary' field or variants", name));
    }
    port = b->port;
  } else if (const auto* s = config.static_config()) {
    port = s->port;
  }
  if (port && *port == 0) {
    return ZorvaneError::manifest(fmt::format("Service '{}' has invalid port: 0 (port 0 is not allowed)", name));
  }
  if (auto r = restart.validate(); !r) {
    return ZorvaneError::manifest(fmt::format("Service '{}': {}", name, r.error().to_string()));
  }
  return ok();
}

std::chrono::nanoseconds Service::shutdown_timeout_duration() const {
  // Unparsable text yields the fallback instead of an error, and `validate` does not check this
  // field.
  return parse_duration(shutdown_timeout).value_or(std::chrono::seconds(5));
}

// Settings are replaced whole, not merged. If the variant's config is binary and gives only `env`,
// the result has no `args` or port, even where the service had them.
Result<Service> Service::resolve(const Platform& platform) const {
  Service out = *this;
  if (!variants) return out;
  const ServiceVariant* chosen = nullptr;
  if (!variants->empty()) {
    // The exact platform wins over the bare OS name, and just one variant is applied: settings
    // missing from the exact match are not filled from the OS entry.
    auto it = variants->find(platform.as_string());
    if (it == variants->end()) it = variants->find(platform.os);
    if (it != variants->end()) chosen = &it->second;
  }
  if (chosen) {
    if (chosen->source) out.source = *chosen->source;
    if (chosen->resources) out.resources = *chosen->resources;
    if (chosen->health_check) out.health_check = *chosen->health_check;
    if (chosen->restart) out.restart = *chosen->restart;
    if (chosen->config) out.config = *chosen->config;
  }
  // Runs even when nothing matched, so the result has no variants and resolving it again returns
  // it unchanged.
  out.variants.reset();
  return out;
}

}  // namespace zorvane::manifest
