#include "zorvane/reconciler/state/status.h"

namespace zorvane::reconciler {
namespace {

template <class T>
OrderedJson value_or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

std::string_view to_string(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::Starting: return "Starting";
    case ServiceState::Running: return "Running";
    case ServiceState::Stopping: return "Stopping";
    case ServiceState::Failed: return "Failed";
  }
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
  if (marker.process && marker.process->port) {
    s.port = marker.process->port;
  } else if (marker.static_info) {
    s.port = marker.static_info->port;
  }
  if (!marker.process && marker.static_info) s.started_at = marker.static_info->mounted_at;
  s.health = marker.health;
  s.restart = marker.restart;
  return s;
}

Result<OrderedJson> to_json(const ServiceStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["state"] = to_string(s.state);
  j["pid"] = value_or_null(s.pid);
  j["port"] = value_or_null(s.port);
  j["started_at"] = time_to_json(s.started_at);
  j["stopped_at"] = time_to_json(s.stopped_at);
  j["error_message"] = value_or_null(s.error_message);
  j["health"] = to_json(s.health);
  j["restart"] = to_json(s.restart);
  if (s.stdout_path) {
    ZORVANE_TRY_ASSIGN(j["stdout_path"], path_to_json(*s.stdout_path));
  }
  if (s.stderr_path) {
    ZORVANE_TRY_ASSIGN(j["stderr_path"], path_to_json(*s.stderr_path));
  }
  return j;
}

Result<OrderedJson> to_json(const ServiceInstance& instance) {
  OrderedJson j = OrderedJson::object();
  write_fields(instance.service, j);
  ZORVANE_TRY_ASSIGN(j["status"], to_json(instance.status));
  return j;
}

OrderedJson to_json(const ReconcilerStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["status"] = to_string(s.status);
  j["manifest_version"] = value_or_null(s.manifest_version);
  j["last_reconciliation_at"] = time_to_json(s.last_reconciliation_at);
  j["next_reconciliation_at"] = time_to_json(s.next_reconciliation_at);
  j["services_total"] = s.services_total;
  j["services_running"] = s.services_running;
  j["services_stopped"] = s.services_stopped;
  j["services_failed"] = s.services_failed;
  j["services_starting"] = s.services_starting;
  j["services_downloading"] = s.services_downloading;
  j["services_initializing"] = s.services_initializing;
  j["services_not_supported"] = s.services_not_supported;
  return j;
}

OrderedJson to_json(const LogEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["timestamp"] = format_rfc3339(e.timestamp);
  j["level"] = e.level;
  j["message"] = e.message;
  j["source"] = to_string(e.source);
  return j;
}

}  // namespace zorvane::reconciler
