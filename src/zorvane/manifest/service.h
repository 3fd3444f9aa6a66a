// One service of a manifest: what to fetch, how to run it (its type-specific
// part), its health, restart and resource settings and its per-platform
// variants.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zorvane/manifest/health_check.h"
#include "zorvane/manifest/platform.h"
#include "zorvane/manifest/resource_config.h"
#include "zorvane/manifest/restart_config.h"
#include "zorvane/result.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::templating {
class TemplateEngine;
}  // namespace zorvane::templating

namespace zorvane::manifest {

struct ServiceOverride;

using StringMap = std::map<std::string, std::string, std::less<>>;

enum class ServiceType { Binary, Static };

// "binary" or "static".
std::string_view to_string(ServiceType type);

// A valid service name becomes one path component of the marker, data and
// cache directories: not empty, not "." or "..", no "/", "\\" or NUL, at
// most 255 bytes, so nothing in it can lead outside them and every directory
// named after it can be made.
bool is_single_path_component(std::string_view name);

std::string default_root_path();   // "/"
std::string default_index_file();  // "index.html"

// The type-specific part of a service, tagged in documents by the key "type",
// whose keys stand in the service's own object.
struct ServiceConfig {
  // An executable from the archive, run as a process.
  struct Binary {
    std::optional<std::uint16_t> port;
    std::optional<std::string> binary;  // path of the executable in the unpacked archive
    StringMap env;
    std::vector<std::string> args;
    bool operator==(const Binary&) const = default;
  };
  // The archive's files, served by the built-in HTTP file server.
  struct Static {
    std::uint16_t port = 0;
    std::string root_path = "/";
    std::string index_file = "index.html";
    bool spa_mode = false;
    StringMap runtime_config;  // handed to the web application at "/config.json"
    bool operator==(const Static&) const = default;
  };

  std::variant<Binary, Static> value;

  ServiceType type() const { return value.index() == 0 ? ServiceType::Binary : ServiceType::Static; }
  const Binary* binary() const { return std::get_if<Binary>(&value); }
  Binary* binary() { return std::get_if<Binary>(&value); }
  const Static* static_config() const { return std::get_if<Static>(&value); }
  Static* static_config() { return std::get_if<Static>(&value); }

  bool operator==(const ServiceConfig&) const = default;
};

// Replacement settings of a service for one platform; an absent field keeps
// the service's own setting.
struct ServiceVariant {
  std::optional<std::string> source;
  std::optional<ResourceConfig> resources;
  std::optional<HealthCheckConfig> health_check;
  std::optional<RestartConfig> restart;
  std::optional<ServiceConfig> config;  // the whole type-specific part, type included

  bool operator==(const ServiceVariant&) const = default;
};

using VariantMap = std::map<std::string, ServiceVariant, std::less<>>;

struct Service {
  std::string name;  // filled from the service's key when empty
  std::string label;
  std::optional<std::string> description;
  std::string source;  // URL of the archive
  ResourceConfig resources;
  HealthCheckConfig health_check;
  RestartConfig restart;
  std::string shutdown_timeout = "5s";
  std::optional<VariantMap> variants;
  ServiceConfig config;

  ServiceType service_type() const { return config.type(); }

  // The checks a loaded manifest passes, in order: a name that is a single
  // path component, a source, an executable or variants for a binary service,
  // a port other than 0, restart durations that parse. The first failure is
  // a Manifest error naming the service.
  Result<void> validate() const;

  // `shutdown_timeout` parsed; 5 seconds when it does not parse.
  std::chrono::nanoseconds shutdown_timeout_duration() const;

  // A copy with the variant for the platform applied ("os-arch" first, else
  // "os") and the variants removed. Never fails.
  Result<Service> resolve(const Platform& platform) const;

  // Fingerprints (service_hash.cc): the first 16 lower-case hexadecimal
  // digits of the SHA-256 of `source`, naming its cache directory; and all 64
  // digits of the SHA-256 of the source and the type-specific settings, whose
  // change means restart.
  std::string calculate_source_hash() const;
  std::string calculate_runtime_hash() const;

  // Applies one override (service_overrides.cc): a binary service's env and
  // args change; a static service only logs a warning. Never fails.
  Result<void> override_with(const ServiceOverride& service_override);

  // Renders one text (render.cc); the engine's failure becomes a Template
  // error "Failed to render {field}: {engine's error}".
  static Result<std::string> render_template(const templating::TemplateEngine& engine, std::string_view text,
                                             const nlohmann::json& context, std::string_view field);

  bool operator==(const Service&) const = default;
};

bool read_service_config(doc::ReadContext& ctx, const doc::Node& at, std::span<const doc::Member* const> kept,
                         ServiceConfig& out);
bool read_service_variant(doc::ReadContext& ctx, const doc::Node& node, ServiceVariant& out);
bool read_service(doc::ReadContext& ctx, const doc::Node& node, Service& out);

// The type-specific keys ("type" first) into an enclosing object.
void write_fields(const ServiceConfig& config, OrderedJson& object);
// The service's keys in their written order into an enclosing object.
void write_fields(const Service& service, OrderedJson& object);
OrderedJson to_json(const ServiceVariant& variant);
OrderedJson to_json(const Service& service);

}  // namespace zorvane::manifest
