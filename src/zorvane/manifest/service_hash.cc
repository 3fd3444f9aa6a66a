// The two fingerprints of a service.
#include "zorvane/manifest/digest.h"
#include "zorvane/manifest/service.h"

namespace zorvane::manifest {

namespace {

// StringMap is ordered by std::less<std::string>, which compares the keys'
// bytes as unsigned values: its iteration order is the ascending byte order
// the runtime hash needs.
void update_sorted(manifest::Sha256& sha, const StringMap& map) {
  for (const auto& [key, value] : map) {
    sha.update(key);
    sha.update(value);
  }
}

}  // namespace

std::string Service::calculate_source_hash() const {
  manifest::Sha256 sha;
  sha.update(source);
  const auto digest = sha.finish();
  return manifest::to_hex(digest.data(), 8);
}

std::string Service::calculate_runtime_hash() const {
  manifest::Sha256 sha;
  sha.update(source);
  if (const auto* s = config.static_config()) {
    sha.update("static");
    sha.update(std::to_string(s->port));
    sha.update(s->root_path);
    sha.update(s->index_file);
    sha.update(s->spa_mode ? "spa_mode:true" : "spa_mode:false");
    update_sorted(sha, s->runtime_config);
  } else if (const auto* b = config.binary()) {
    sha.update("binary");
    if (b->port) sha.update(std::to_string(*b->port));
    if (b->binary) sha.update(*b->binary);
    update_sorted(sha, b->env);
    for (const std::string& arg : b->args) sha.update(arg);
  }
  const auto digest = sha.finish();
  return manifest::to_hex(digest.data(), digest.size());
}

}  // namespace zorvane::manifest
