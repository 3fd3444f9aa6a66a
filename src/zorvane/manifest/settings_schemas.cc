// Component schemas of the service settings (health check, restart,
// resources) and of the service overrides.
#include "zorvane/manifest/manifest_schemas.h"
#include "zorvane/manifest/schema_descriptions.h"

namespace zorvane::schema {

using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;
using manifest::MergeStrategy;
using manifest::ResourceConfig;
using manifest::RestartConfig;
using manifest::RestartMode;
using manifest::ServiceOverride;
using manifest::ServiceOverrides;

namespace {

// Builds one alternative of the health check union: an object with the given properties plus
// "method". For "tcp" the required list passed in is empty, so only "method" is required; for
// "http" it is "endpoint" and "method".
Json method_member(std::string_view method, std::string_view description, std::vector<std::pair<std::string_view, Json>> properties,
                   std::vector<std::string_view> required) {
  Schema member = Schema::of("object");
  member.description(description);
  for (std::string_view name : required) member.required(name);
  member.required("method");
  // The vector was passed by value, so moving the schemas out of it leaves nothing of the caller's
  // behind.
  for (auto& [name, schema] : properties) member.property(name, std::move(schema));
  // A one-value enumeration acts as the discriminator. Since the four alternatives pin different
  // values, an object with method "tcp" can satisfy no alternative but that one, which oneOf
  // needs.
  member.property("method", Schema::of("string").enumeration({std::string(method)}));
  return member;
}

}  // namespace

// Method settings and timing share one flat object, as in {"method": "http", "endpoint":
// "/health", "interval": "10s"}. allOf checks the whole object against both halves, so neither
// half may forbid unknown properties: the method half would then reject "interval" and the timing
// half "endpoint".
Json Component<HealthCheckConfig>::compose() {
  // No timing member is marked as required, so a health check may leave out any of them. The
  // durations are plain strings without a pattern; their format is given only in the descriptions.
  const Json timing =
      Schema::of("object")
          .property("delay", Schema::of("string").description(lines({
                                 "Initial delay before first health check (startup grace period)",
                                 "",
                                 "Allows services time to initialize before being checked.",
                                 "Use \"0s\" for fast-start services, longer for databases/heavy apps.",
                                 "",
                                 "Examples: \"0s\", \"15s\", \"30s\", \"60s\"",
                             })))
          .property("interval", Schema::of("string").description(lines({
                                    "Time between health checks (periodic check frequency)",
                                    "",
                                    "How often to check service health after the first check.",
                                    "Balance between fast failure detection and resource usage.",
                                    "",
                                    "Examples: \"5s\", \"10s\", \"30s\", \"1m\"",
                                })))
          .property("timeout", Schema::of("string").description(lines({
                                   "Maximum time to wait for health check response",
                                   "",
                                   "If check doesn't complete within timeout, it's considered failed.",
                                   "",
                                   "Examples: \"3s\", \"5s\", \"10s\"",
                               })))
          .property("retries",
                    unsigned_integer().description("Number of retries before marking unhealthy (0 = unlimited)"));
  // The reference is a string that the compiler cannot check, so renaming the component means
  // changing it here as well.
  return all_of({reference("HealthCheckMethod", "Health check method and method-specific configuration"), timing},
                health_check_config_description());
}

// compose() above only names HealthCheckMethod; appending it here puts the component itself on the
// list, so that the reference has something to point to.
void Component<HealthCheckConfig>::schemas(SchemaList& list) { append<HealthCheckMethod>(list); }

Json Component<HealthCheckMethod>::compose() {
  // What is missing from a required list is optional: expected_status, port, expected_exit_code
  // and indicates_health. The first three are also nullable, so null is as valid as leaving them
  // out, while indicates_health must be a boolean when given. A port has a minimum of 0, but an
  // exit code has no lower bound of its own and may be negative.
  return one_of(
      {
          method_member("http", "HTTP health check",
                        {{"endpoint", Schema::of("string").description("HTTP endpoint path (e.g., \"/health\", \"/\")")},
                         {"expected_status",
                          Schema::nullable("array")
                              .items(unsigned_integer())
                              .description("Expected HTTP status codes (defaults to [200] if not specified)")}},
                        {"endpoint"}),
          method_member("tcp", "TCP port connectivity check",
                        {{"port", Schema::nullable("integer")
                                      .format("int32")
                                      .minimum(0)
                                      .description("Port to check (defaults to service port if available)")}},
                        {}),
          method_member("exec", "Execute command for health check",
                        {{"command", Schema::of("array")
                                         .items(type_only("string"))
                                         .description("Command and arguments to execute")},
                         {"expected_exit_code",
                          Schema::nullable("integer").format("int32").description("Expected exit code (defaults to 0)")}},
                        {"command"}),
          method_member("logpattern", "Log pattern monitoring",
                        {{"pattern", Schema::of("string").description("Regex pattern to search for in logs")},
                         {"indicates_health", Schema::of("boolean").description(
                                                  "Whether pattern indicates health (true) or failure (false)")}},
                        {"pattern"}),
      },
      "Health check method with method-specific configuration");
}

// The three modes are also spelled out in the text of the "mode" property of RestartConfig below,
// so a new mode has to be added in both places.
Json Component<RestartMode>::compose() {
  return Schema::of("string")
      .description("Restart mode determines when and how services should be restarted")
      .enumeration({"never", "limited", "always"});
}

Json Component<RestartConfig>::compose() {
  // The schema does not tie the members to each other: attempts is accepted with any mode, and
  // max_delay may be shorter than delay. By the described formula and defaults, a delay of 15s
  // grows to 30s, 60s, 120s and 240s, and the next step, 480s, is capped at the 5m of max_delay.
  return Schema::of("object")
      .description(restart_config_description())
      .property("mode", reference("RestartMode", lines({
                                                     "Restart mode (never, limited, always)",
                                                     "",
                                                     "**Values:**",
                                                     "- `never` = No restarts",
                                                     "- `limited` = Restart up to `attempts` times",
                                                     "- `always` = Infinite restarts",
                                                 })))
      .property("attempts", unsigned_integer().description(lines({
                                "Number of restart attempts before giving up (only used when mode=limited)",
                                "",
                                "**Examples:**",
                                "- Database: `10` (critical, try many times)",
                                "- Web service: `3` (fail fast if broken)",
                                "- Background job: `5` (moderate retry)",
                            })))
      .property("delay", Schema::of("string").description(lines({
                             "Initial restart delay (base for exponential backoff)",
                             "",
                             "Time to wait before the first restart. Also serves as the base",
                             "for exponential backoff calculation: `delay * 2^attempt_number`",
                             "",
                             "**Examples:**",
                             "- Fast recovery: `\"5s\"` (transient failures)",
                             "- Standard: `\"15s\"` (default, balanced)",
                             "- Slow startup: `\"30s\"` (complex initialization)",
                             "- Rate-limited: `\"60s\"` (respect API limits)",
                         })))
      .property("max_delay", Schema::of("string").description(lines({
                                 "Maximum restart delay (caps exponential backoff growth)",
                                 "",
                                 "Prevents exponential backoff from growing infinitely large.",
                                 "Once reached, all subsequent delays use this value.",
                                 "",
                                 "**Examples:**",
                                 "- Quick recovery: `\"1m\"` (fast retry cycle)",
                                 "- Standard: `\"5m\"` (default, balanced)",
                                 "- Patient: `\"10m\"` (slow initialization)",
                                 "- Very patient: `\"30m\"` (rate-limited APIs)",
                             })));
}

// Goes with the reference to RestartMode in compose(); a further referenced type would need its
// own append here.
void Component<RestartConfig>::schemas(SchemaList& list) { append<RestartMode>(list); }

Json Component<ResourceConfig>::compose() {
  // No limit is required and null is allowed for the three of them, so {} and {"memory": null}
  // both validate. cpu is a number of cores, where 0.5 means half of one, while memory and disk
  // are strings that carry their unit.
  return Schema::of("object")
      .description("Resource constraints (future-ready)")
      .property("memory", Schema::nullable("string").description("Memory limit (e.g., \"512MB\")"))
      .property("cpu", Schema::nullable("number").format("float").description("CPU limit (e.g., 0.5 for 50% of one core)"))
      .property("disk", Schema::nullable("string").description("Disk usage limit (e.g., \"1GB\")"));
}

Json Component<ServiceOverrides>::compose() {
  // The member names are service keys, which cannot be listed in advance, so the schema constrains
  // the values through additional_properties and declares no fixed property.
  return Schema::of("object")
      .description("Service-specific runtime overrides (device-specific overrides)")
      .additional_properties(reference("ServiceOverride", "Per-service configuration overrides"));
}

// Describes the object form, the one that to_json writes. The reader also takes an array of up to
// four values, and {"replace": null} as a strategy, neither of which is described here. No member
// is required, in line with the reader, which leaves absent ones at their defaults. "Append" in
// the texts is what merging does to arguments; the accepted word is still "merge".
Json Component<ServiceOverride>::compose() {
  return Schema::of("object")
      .description("Service override configuration")
      .property("env", text_map(type_only("string")).description("Environment variables to merge or replace"))
      .property("env_merge_strategy", reference("MergeStrategy", "Environment merge strategy (merge or replace)"))
      .property("args", Schema::of("array")
                            .items(type_only("string"))
                            .description("Command-line arguments to append or replace"))
      .property("args_merge_strategy", reference("MergeStrategy", "Arguments merge strategy (append or replace)"));
}

void Component<ServiceOverride>::schemas(SchemaList& list) {
  // One entry per field that refers to the strategy.
  append<MergeStrategy>(list);
  // The two references are env_merge_strategy and args_merge_strategy in compose(), so the number
  // of appends changes together with those fields.
  append<MergeStrategy>(list);
}

// These names are written out separately from kStrategies in service_overrides.cc, which decides
// what is read and written. A new strategy needs the enumerator, an entry in that table and one
// here, or the schema and the reader would disagree.
Json Component<MergeStrategy>::compose() {
  return Schema::of("string")
      .description("Merge strategy for environment variables and arguments")
      .enumeration({"merge", "replace"});
}

}  // namespace zorvane::schema
