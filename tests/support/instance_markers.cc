/*
 * Fills in marker records from a few arguments, deriving the hash and paths from the service name
 * so that equal arguments give equal markers; nothing is started or written to disk.
 */
#include "support/instance_markers.h"

namespace zorvane::testing {

reconciler::InstanceMarker binary_marker(const std::string& name, uint32_t pid, std::optional<uint16_t> port,
                                         Timestamp started) {
  reconciler::InstanceMarker m;
  m.service_name = name;
  m.service_type = "binary";
  m.service_runtime_hash = "h-" + name;
  reconciler::ProcessInfo p;
  p.pid = pid;
  p.port = port;
  p.binary_path = "/cache/services/" + name + "/bin/" + name;
  p.env = {{"MODE", "prod"}};
  // Port 8080 gives "--port" "8080"; with no port the argument reads "none" while the port field
  // itself stays empty.
  p.args = {"--port", port ? std::to_string(*port) : "none"};
  p.started_at = started;
  p.stdout_path = "/data/services/" + name + "/stdout.log";
  p.stderr_path = "/data/services/" + name + "/stderr.log";
  // This copies p, so a process field set after this line would not reach the marker.
  m.process = p;
  m.created_at = started;
  return m;
}

reconciler::InstanceMarker static_marker(const std::string& name, const std::filesystem::path& extracted,
                                         uint16_t port, Timestamp mounted) {
  reconciler::InstanceMarker m;
  m.service_name = name;
  m.service_type = "static";
  m.service_runtime_hash = "h-" + name;
  m.static_info = reconciler::StaticInfo{port, extracted, "/app", mounted};
  m.created_at = mounted;
  return m;
}

}  // namespace zorvane::testing
