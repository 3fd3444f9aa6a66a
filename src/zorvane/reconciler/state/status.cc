/*
 * Builds a service's runtime status from a process record or an instance marker, and turns the
 * status records into JSON. Writing goes through the field tables in the header, which decide the
 * keys and their order; only the service instance is put together by hand.
 */
#include "zorvane/reconciler/state/status.h"

namespace zorvane::reconciler {

std::string_view to_string(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::Starting: return "Starting";
    case ServiceState::Running: return "Running";
    case ServiceState::Stopping: return "Stopping";
    case ServiceState::Failed: return "Failed";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "Stopped";
}

std::string_view to_string(ReconcilerStatusEnum status) {
  return status == ReconcilerStatusEnum::Running ? "running" : "stopped";
}

std::string_view to_string(LogSource source) {
  switch (source) {
    case LogSource::Stdout: return "stdout";
    case LogSource::Stderr: return "stderr";
    case LogSource::System: return "system";
  }
  return "system";
}

ServiceStatus ServiceStatus::from_process_info(const ProcessInfo& process, std::optional<std::uint16_t> port) {
  ServiceStatus s;
  s.state = ServiceState::Running;
  s.pid = process.pid;
  s.port = port;
  s.started_at = process.started_at;
  s.stdout_path = process.stdout_path;
  s.stderr_path = process.stderr_path;
  return s;
}

ServiceStatus ServiceStatus::from_marker(const InstanceMarker& marker) {
  ServiceStatus s;
  s.state = ServiceState::Running;
  if (const auto& p = marker.process) {
    s.pid = p->pid;
    s.started_at = p->started_at;
    s.stdout_path = p->stdout_path;
    s.stderr_path = p->stderr_path;
  }
  // A static port also fills in for a process without one: no process port and static port 3000
  // give 3000.
  if (marker.process && marker.process->port) {
    s.port = marker.process->port;
  } else if (marker.static_info) {
    s.port = marker.static_info->port;
  }
  // Unlike the port, the mount time does not fill in beside a process.
  if (!marker.process && marker.static_info) s.started_at = marker.static_info->mounted_at;
  s.health = marker.health;
  s.restart = marker.restart;
  return s;
}

Result<OrderedJson> to_json(const ServiceStatus& s) { return fields_json(s, kServiceStatusFields); }

Result<OrderedJson> to_json(const ServiceInstance& instance) {
  OrderedJson j = OrderedJson::object();
  // The service's keys go in first because the ordered object keeps insertion order and "status"
  // has to come last.
  write_fields(instance.service, j);
  ZORVANE_TRY_ASSIGN(j["status"], to_json(instance.status));
  return j;
}

OrderedJson to_json(const ReconcilerStatus& s) { return fields_json(s, kReconcilerStatusFields); }

OrderedJson to_json(const LogEntry& e) { return fields_json(e, kLogEntryFields); }

}  // namespace zorvane::reconciler
