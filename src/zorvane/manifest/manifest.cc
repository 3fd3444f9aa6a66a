/*
 * Turns manifest text into a Manifest and back. Text is tried as JSON, then as YAML, by the typed
 * readers; checked() then fills empty names and validates before a loader hands the manifest out.
 * The read_manifest functions stop short of that step. resolve() is a separate, later step that
 * changes the manifest in place for one platform.
 */
#include "zorvane/manifest/manifest.h"

#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/manifest/log_targets.h"
#include "zorvane/manifest/title_case.h"
#include "zorvane/text.h"
#include "zorvane/utils/duration.h"
#include "zorvane/utils/files.h"

namespace zorvane::manifest {
namespace {

using doc::Node;
using doc::ReadContext;

bool read_services(ReadContext& ctx, const Node& node, ServiceMap& out) {
  return doc::read_map(ctx, node, out, read_service);
}

bool read_applied_at(ReadContext& ctx, const Node& node, std::optional<Timestamp>& out) {
  return doc::read_optional(ctx, node, out, doc::read_timestamp);
}

}  // namespace

bool read_manifest(ReadContext& ctx, const Node& node, Manifest& out) {
  // Filled locally, so `out` is untouched when a read fails.
  Manifest m;
  // The positional form, version, services, source, applied_at, is accepted from JSON alone; a
  // YAML sequence goes on to the record reader below.
  if (ctx.format() == doc::Format::Json && node.is_array()) {
    const auto& items = node.items();
    // Items are read before the count is checked, so a bad item is reported ahead of a wrong
    // length. An array of two good items passes the loop and then fails with length 2; with five,
    // the fifth is not read.
    for (std::size_t i = 0; i < items.size() && i < 4; ++i) {
      auto scope = ctx.index(i);
      const bool ok = i == 0   ? doc::read_text(ctx, items[i], m.version)
                      : i == 1 ? read_services(ctx, items[i], m.services)
                      : i == 2 ? doc::read_optional_text(ctx, items[i], m.source)
                               : read_applied_at(ctx, items[i], m.applied_at);
      if (!ok) return false;
    }
    if (items.size() < 4) return ctx.invalid_length(node, items.size(), "struct Manifest with 4 elements");
    if (items.size() > 4) return ctx.invalid_length(node, items.size(), "fewer elements in array");
    out = std::move(m);
    return true;
  }
  doc::RecordReader r(ctx, "struct Manifest");
  r.required("version", [&](const Node& v) { return doc::read_text(ctx, v, m.version); });
  r.required("services", [&](const Node& v) { return read_services(ctx, v, m.services); });
  r.field("source", [&](const Node& v) { return doc::read_optional_text(ctx, v, m.source); });
  r.field("applied_at", [&](const Node& v) { return read_applied_at(ctx, v, m.applied_at); });
  if (!r.read(node)) return false;
  out = std::move(m);
  return true;
}

doc::Parsed<Manifest> read_manifest_json(std::string_view text) {
  return doc::read_document<Manifest>(doc::Format::Json, text, read_manifest);
}

doc::Parsed<Manifest> read_manifest_yaml(std::string_view text) {
  return doc::read_document<Manifest>(doc::Format::Yaml, text, read_manifest);
}

OrderedJson to_json(const Manifest& m) {
  OrderedJson j = OrderedJson::object();
  j["version"] = m.version;
  // ServiceMap is ordered, so services come out sorted by key and not in the order of the source
  // document.
  OrderedJson services = OrderedJson::object();
  for (const auto& [key, service] : m.services) services[key] = to_json(service);
  j["services"] = std::move(services);
  if (m.source) j["source"] = *m.source;
  if (m.applied_at) j["applied_at"] = format_rfc3339(*m.applied_at);
  return j;
}

std::string Manifest::to_json_string() const { return to_compact_json(to_json(*this)); }

namespace {

// JSON, else YAML; only the YAML reader's failure is kept: JSON is a subset
// the YAML reader reads again.
doc::Parsed<Manifest> read_either(std::string_view text) {
  log::debug(kManifestTarget, "Parsing manifest string");
  auto parsed = read_manifest_json(text);
  // The second attempt replaces the JSON failure, so callers see the YAML reader's error when both
  // fail.
  if (!parsed) parsed = read_manifest_yaml(text);
  return parsed;
}

}  // namespace

Result<Manifest> Manifest::from_string(std::string_view text) {
  auto parsed = read_either(text);
  // This message uses the full error text, unlike from_loaded_text, which takes the bare form and
  // adds the origin.
  if (!parsed) return ZorvaneError::manifest("Failed to parse as JSON or YAML: " + parsed.error().to_string());
  return checked(std::move(parsed).value());
}

Result<Manifest> Manifest::from_loaded_text(std::string_view text, std::string_view origin) {
  auto parsed = read_either(text);
  if (!parsed) {
    return ZorvaneError::manifest(
        fmt::format("Failed to parse as JSON or YAML: {}: {}", origin, parsed.error().to_bare_string()));
  }
  return checked(std::move(parsed).value());
}

Result<Manifest> Manifest::checked(Manifest m) {
  for (auto& [key, service] : m.services) {
    // A service under the key "db" with no name becomes "db"; a name that is given stays, even if
    // it differs from the key. This comes before validate(), so services are validated with their
    // names filled in.
    if (service.name.empty()) service.name = key;
  }
  ZORVANE_TRY(m.validate());
  return m;
}

Result<Manifest> Manifest::load_file(const std::string& path) {
  log::info(kManifestTarget, "Loading manifest from file: " + path);
  std::string text, error;
  const ReadTextOptions options{.follow_symlinks = true, .regular_only = true, .max_bytes = kMaxFileBytes};
  if (!read_utf8_file(path, text, error, options)) {
    return ZorvaneError::file_system(path, "Failed to read manifest file: " + error);
  }
  ZORVANE_TRY_ASSIGN(Manifest m, from_loaded_text(text, path));
  // Set after parsing, so the path replaces any "source" the document itself carried.
  m.source = path;
  return m;
}

Result<void> Manifest::validate() const {
  // An empty services map passes; the version is the one field of the manifest itself that is
  // tested here.
  if (version.empty()) return ZorvaneError::manifest("Manifest version cannot be empty");
  for (const auto& [key, service] : services) ZORVANE_TRY(service.validate());
  return ok();
}

Result<Manifest*> Manifest::resolve(const Platform& platform) {
  for (auto& [key, service] : services) {
    // Name and label are filled first, so the service already has them when its own resolve()
    // runs.
    if (service.name.empty()) service.name = key;
    if (service.label.empty()) service.label = title_case(key);
    // The resolved service replaces the entry in the map. A failure returns at once, leaving
    // earlier services resolved and later ones as they were.
    ZORVANE_TRY_ASSIGN(service, service.resolve(platform));
  }
  // Points to this same manifest, not a copy, so it is valid only as long as the manifest is.
  return this;
}

}  // namespace zorvane::manifest
