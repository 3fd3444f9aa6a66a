// Component schemas of the manifest documents: Manifest, Service,
// ServiceConfig and ServiceVariant.
#include "zorvane/manifest/manifest_schemas.h"

namespace zorvane::schema {

using manifest::HealthCheckConfig;
using manifest::Manifest;
using manifest::ResourceConfig;
using manifest::RestartConfig;
using manifest::Service;
using manifest::ServiceConfig;
using manifest::ServiceVariant;

// Only version and services are required; source and applied_at may be absent or null, as the
// writer leaves absent values out. The result is compared byte for byte with a golden document, so
// a reworded description or a moved property means rewriting that document too, and the
// description's length is tested on its own.
Json Component<Manifest>::compose() {
  return Schema::of("object")
      .description(
          "Manifest after platform filtering and config merging\n\n"
          "This is the resolved form of a manifest after:\n"
          "- Platform-specific services have been selected\n"
          "- Templates have been processed\n"
          "- Configuration has been merged\n\n"
          "Unlike ManifestWithVariants, this contains only services for the current platform.")
      .required("version")
      .required("services")
      .property("version", Schema::of("string").description("Original manifest version"))
      .property("services", text_map(reference("Service")).description("Services for current platform"))
      .property("source",
                Schema::nullable("string").description("Source URL or file path where this manifest was loaded from"))
      .property("applied_at",
                Schema::nullable("string").format("date-time").description("Timestamp when this manifest was applied"));
}

// Appends what Manifest refers to, not Manifest itself: Service and then Service's 13 entries, 14
// in all. Only 8 of those names are distinct, because ServiceVariant leads to components that
// Service has already appended. Repeats stay in the list, so whoever reads it must accept the same
// name twice.
void Component<Manifest>::schemas(SchemaList& list) {
  append<Service>(list);
  Component<Service>::schemas(list);
}

// A service is written as one flat object, with the type-specific fields beside the common ones:
// "label" and "source" stand next to "type" and "env". That is why the schema is an allOf of a
// reference and an inline object, where the same JSON object has to satisfy both parts.
Json Component<Service>::compose() {
  // The name is not required because it is also the key under "services", so a document may leave
  // it out. Settings that have defaults, such as the health check and the restart policy, are
  // optional here for a like reason.
  const Json common =
      Schema::of("object")
          .required("label")
          .required("source")
          .property("name", Schema::of("string").description("Service name (key from manifest)"))
          .property("label", Schema::of("string").description("Display label (from manifest or auto-generated)"))
          .property("description", Schema::nullable("string").description("Service description"))
          .property("source", Schema::of("string").description("Source URL or path"))
          .property("resources", reference("ResourceConfig", "Resource constraints"))
          .property("health_check", reference("HealthCheckConfig", "Health check configuration"))
          .property("restart", reference("RestartConfig", "Restart policy"))
          .property("shutdown_timeout", Schema::of("string").description("Graceful shutdown timeout (default: \"5s\")"))
          .property("variants", Schema::nullable("object")
                                    .description("Platform variants (optional - None means resolved)")
                                    .additional_properties(reference("ServiceVariant"))
                                    .property_names(type_only("string")));
  return all_of({reference("ServiceConfig", "Type-specific configuration"), common},
                "Service ready for execution\n\n"
                "This is the resolved form of a service after:\n"
                "- Platform-specific variant selection\n"
                "- Template variable substitution\n"
                "- Configuration merging\n\n"
                "Unlike ServiceWithVariants, this type has no variants - it's ready to run.");
}

// Direct references come first and nested lists after them, and the tests fix this order. The five
// appends are followed by 1 entry from HealthCheckConfig, 1 from RestartConfig and 6 from
// ServiceVariant, which makes 13. A new reference in compose() needs its append here, or the list
// no longer covers what the schema points to.
void Component<Service>::schemas(SchemaList& list) {
  append<ResourceConfig>(list);
  append<HealthCheckConfig>(list);
  append<RestartConfig>(list);
  append<ServiceVariant>(list);
  append<ServiceConfig>(list);
  // ResourceConfig and ServiceConfig have no call here: they are declared without a list, so there
  // is no schemas() to call on them.
  Component<HealthCheckConfig>::schemas(list);
  Component<RestartConfig>::schemas(list);
  Component<ServiceVariant>::schemas(list);
}

// The two alternatives are told apart by "type", which both require and which has one permitted
// value in each. {"type":"binary"} matches the first alone, while {"type":"static"} matches
// neither until a port is added.
Json Component<ServiceConfig>::compose() {
  // The port may be null or absent here, so it is built on a nullable integer with its own format
  // and lower bound instead of the unsigned_integer() helper that the static alternative uses for
  // its required port.
  const Json binary =
      Schema::of("object")
          .description("Binary executable service configuration")
          .required("type")
          .property("port", Schema::nullable("integer")
                                .format("int32")
                                .minimum(0)
                                .description("Port number (optional for binary services)"))
          .property("binary", Schema::nullable("string").description("Binary path within source"))
          .property("env", text_map(type_only("string")).description("Environment variables"))
          .property("args", Schema::of("array").items(type_only("string")).description("Command-line arguments"))
          .property("type", Schema::of("string").enumeration({"binary"}));
  const Json static_files =
      Schema::of("object")
          .description("Static file serving service configuration")
          .required("port")
          .required("type")
          .property("port", unsigned_integer().description("Port number (required for static services)"))
          .property("root_path", Schema::of("string").description("Root path for static file serving"))
          .property("index_file", Schema::of("string").description("Index file for static serving"))
          .property("spa_mode", Schema::of("boolean").description("SPA mode for client-side routing"))
          .property("runtime_config",
                    text_map(type_only("string"))
                        .description("Runtime configuration for static services (served at /config.json)\n"
                                     "Supports environment variable substitution: ${VAR_NAME:-default_value}"))
          .property("type", Schema::of("string").enumeration({"static"}));
  // Keep binary first and static second: the tests reach the static alternative by position, as
  // oneOf[1], and the golden document fixes the order as well.
  return one_of({binary, static_files},
                "Service type-specific configuration\n\n"
                "This enum contains the configuration fields specific to each service type.\n"
                "It ensures type safety by preventing invalid combinations of fields.");
}

// Mirrors Service's allOf, but with nothing required in the common part and with nullable
// references, since a variant names just what it overrides.
Json Component<ServiceVariant>::compose() {
  const Json common =
      Schema::of("object")
          .property("source", Schema::nullable("string").description("Source override"))
          .property("resources", nullable_reference("ResourceConfig", "Resource constraints override"))
          .property("health_check", nullable_reference("HealthCheckConfig", "Health check override"))
          .property("restart", nullable_reference("RestartConfig", "Restart policy override"));
  return all_of({nullable_reference("ServiceConfig", "Type-specific configuration overrides"), common},
                "Platform-specific service variant\n\n"
                "Variants allow platform-specific overrides of service configuration.\n"
                "All fields are optional - if not provided, the base service configuration is used.");
}

// Four direct references, then HealthCheckMethod and RestartMode through the nested lists, make 6
// entries. When Service calls this, all six are names that its own list holds too; they are still
// appended, because this list must also be complete when it is asked for alone.
void Component<ServiceVariant>::schemas(SchemaList& list) {
  append<ResourceConfig>(list);
  append<HealthCheckConfig>(list);
  append<RestartConfig>(list);
  append<ServiceConfig>(list);
  Component<HealthCheckConfig>::schemas(list);
  Component<RestartConfig>::schemas(list);
}

}  // namespace zorvane::schema
