#include "support/instance_markers.h"

namespace zorvane::testing {

reconciler::InstanceMarker binary_marker(const std::string& name, uint32_t pid, std::optional<uint16_t> port,
                                         Timestamp started) {
  reconciler::InstanceMarker m;
  m.service_name = name;
  m.service_type = "binary";
  m.service_runtime_hash = "h";
  reconciler::ProcessInfo p;
  p.pid = pid;
  p.port = port;
  p.binary_path = "/bin/" + name;
  p.started_at = started;
  m.process = p;
  m.created_at = started;
  return m;
}

}  // namespace zorvane::testing
