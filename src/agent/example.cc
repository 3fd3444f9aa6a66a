/*
 * Publishes the archives of an example directory on loopback and applies the manifest of the same
 * directory if the history is empty. Both functions hand failures back as a Result and leave the
 * reaction to the caller.
 */
#include "agent/example.h"

#include "agent/log_targets.h"
#include "zorvane/log/log.h"
#include "zorvane/orchestrator/orchestrator.h"

namespace zorvane::agent {
using manifest::Manifest;

Result<reconciler::StaticServerHandle> serve_example_archives(boost::asio::any_io_executor executor,
                                                              const std::filesystem::path& dir) {
  reconciler::StaticServerConfig config;
  config.service_name = "example archives";
  config.bind_address = "127.0.0.1";
  config.port = kExampleArchivePort;
  config.serve_dir = dir / "archives";
  return reconciler::spawn_static_server(std::move(executor), std::move(config));
}

// dir is taken by value because the coroutine uses it after a suspension, when a caller's
// temporary would be gone; orchestrator is a reference and must outlive the coroutine.
boost::asio::awaitable<Result<void>> load_example_on_first_start(orchestrator::Orchestrator& orchestrator,
                                                                 std::filesystem::path dir) {
  Result<std::optional<Manifest>> latest = co_await orchestrator.get_latest_manifest();
  if (!latest) co_return std::move(latest).error();
  // Two levels: a failed Result means the history could not be read, an empty optional inside a
  // good one means nothing is stored.
  if (latest.value()) {
    log::info(kAgentTarget, "A manifest is stored; the example manifest is not applied again");
    co_return ok();
  }
  const std::string path = (dir / "manifest.json").string();
  Result<Manifest> applied = co_await orchestrator.apply_manifest_from_file(path);
  if (!applied) co_return std::move(applied).error();
  log::info(kAgentTarget, "Example manifest applied", {{"path", path}, {"services", applied.value().services.size()}});
  co_return ok();
}

}  // namespace zorvane::agent
