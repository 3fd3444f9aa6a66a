/*
 * Expands the templates in a manifest's services in place. Manifest::render_with gathers the host,
 * orchestrator and version values once, then for each service builds a context with
 * template_context and sends the source and the type-specific texts through
 * Service::render_template. The first text that fails ends the run with an error naming its field;
 * texts rendered before it keep their new values.
 */
#include "zorvane/manifest/render.h"

#include "zorvane/manifest/template/engine.h"
#include "zorvane/text.h"

namespace zorvane::manifest {

namespace {

// Puts the field in front of the engine's own message, so a fault in the third argument starts
// with "Failed to render args[2]: ".
ZorvaneError render_failure(std::string_view field, const ZorvaneError& engine_error) {
  std::string message = "Failed to render ";
  message.append(field).append(": ").append(engine_error.message());
  return ZorvaneError::template_error(std::move(message));
}

// Renders every value of the map in place; keys stay as written.
Result<void> render_values(const templating::TemplateEngine& engine, const nlohmann::json& context, StringMap& map,
                           std::string_view prefix) {
  for (auto& [key, value] : map) {
    // With prefix "env." and key "MODE" an error names "env.MODE".
    const std::string field = std::string(prefix) + key;
    ZORVANE_TRY_ASSIGN(value, Service::render_template(engine, value, context, field));
  }
  return ok();
}

}  // namespace

nlohmann::json template_context(const ManifestVars& vars, const Service& service) {
  std::uint16_t port = 0;
  if (const auto* s = service.config.static_config()) {
    port = s->port;
  } else if (const auto* b = service.config.binary()) {
    port = b->port.value_or(0);
  }
  // Uses the service's name, not its key in the services map: key "api-key" with name "api" and
  // data directory "/d" gives "/d/services/api".
  const std::filesystem::path service_dir = std::filesystem::path("services") / service.name;
  return nlohmann::json{
      {"HostPlatform", vars.host.platform},
      {"HostArch", vars.host.arch},
      {"HostLanIp", vars.host.lan_ip},
      {"HostHomeDir", vars.host.home_dir},
      {"HostTransientSecret", vars.host.transient_secret},
      {"OrchestratorVersion", vars.orchestrator.version},
      {"OrchestratorDataDir", display_path(vars.orchestrator.data_dir)},
      {"OrchestratorCacheDir", display_path(vars.orchestrator.cache_dir)},
      {"ManifestVersion", vars.manifest_version},
      {"ServiceName", service.name},
      {"ServicePort", port},
      {"ServiceDataDir", display_path(vars.orchestrator.data_dir / service_dir)},
      {"ServiceCacheDir", display_path(vars.orchestrator.cache_dir / service_dir)},
  };
}

Result<std::string> Service::render_template(const templating::TemplateEngine& engine, std::string_view text,
                                             const nlohmann::json& context, std::string_view field) {
  Result<std::string> rendered = engine.render(text, context);
  if (!rendered) return render_failure(field, rendered.error());
  return std::move(rendered).value();
}

Result<void> Manifest::render_with(HostVars host, OrchestratorVars orchestrator) {
  const ManifestVars vars{std::move(host), std::move(orchestrator), version};
  for (auto& [key, service] : services) {
    // Built before any text of the service changes. The name and port it reads are not among the
    // rendered fields, so it stays valid for all of them.
    const nlohmann::json context = template_context(vars, service);
    const templating::TemplateEngine engine;  // a fresh engine for every service
    ZORVANE_TRY_ASSIGN(service.source, Service::render_template(engine, service.source, context, "source"));
    if (auto* s = service.config.static_config()) {
      ZORVANE_TRY(render_values(engine, context, s->runtime_config, "runtime_config."));
    } else if (auto* b = service.config.binary()) {
      ZORVANE_TRY(render_values(engine, context, b->env, "env."));
      for (std::size_t i = 0; i < b->args.size(); ++i) {
        // Counted from zero, and made before rendering so that a failure can name the argument's
        // position.
        const std::string field = "args[" + std::to_string(i) + "]";
        ZORVANE_TRY_ASSIGN(b->args[i], Service::render_template(engine, b->args[i], context, field));
      }
    }
  }
  return ok();
}

}  // namespace zorvane::manifest
