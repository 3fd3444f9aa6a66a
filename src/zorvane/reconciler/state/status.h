// The status documents the control API shows: the runtime status of one
// service, a manifest service with its status, the reconciler's own status and
// one line of a service's output. Output records only: built for one answer,
// written as JSON, never read back. Each record's table of fields (beside it,
// record_fields.h) gives its JSON keys, their order and the descriptions of
// its component schema (state_schemas.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/manifest/service.h"
#include "zorvane/reconciler/state/record_fields.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

using manifest::Service;

enum class ServiceState { Stopped, Starting, Running, Stopping, Failed };

// "Stopped", "Starting", "Running", "Stopping", "Failed".
std::string_view to_string(ServiceState state);

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> stopped_at;
  std::optional<std::string> error_message;
  HealthInfo health;
  RestartInfo restart;
  std::optional<std::filesystem::path> stdout_path;  // key left out when absent
  std::optional<std::filesystem::path> stderr_path;  // key left out when absent

  // Running, with the process's pid, start time and log paths, the given port
  // (not the process's own) and default health and restart records.
  static ServiceStatus from_process_info(const ProcessInfo& process, std::optional<std::uint16_t> port);
  // Running whatever the marker holds, with its health and restart records
  // copied; pid, port, start time and log paths from the process information
  // when present, else port and mount time from the static information. The
  // marker is not validated.
  static ServiceStatus from_marker(const InstanceMarker& marker);

  bool operator==(const ServiceStatus&) const = default;
};

inline constexpr std::tuple kServiceStatusFields{
    Field{"state", &ServiceStatus::state, "Current state of the service"},
    Field{"pid", &ServiceStatus::pid, "Process ID if the service is running (for binary services)"},
    Field{"port", &ServiceStatus::port, "Port the service is listening on"},
    Field{"started_at", &ServiceStatus::started_at, "When the service was started"},
    Field{"stopped_at", &ServiceStatus::stopped_at, "When the service was stopped"},
    Field{"error_message", &ServiceStatus::error_message, "Error message if the service failed"},
    Field{"health", &ServiceStatus::health, "Health check information"},
    Field{"restart", &ServiceStatus::restart, "Restart policy information"},
    Field{"stdout_path", &ServiceStatus::stdout_path, "Path to stdout log file"},
    Field{"stderr_path", &ServiceStatus::stderr_path, "Path to stderr log file"},
};

// One manifest service with its status: the service's own keys at the top
// level, then "status".
struct ServiceInstance {
  Service service;
  ServiceStatus status;
  // The runtime hash of the marker the instance was read from, as discovery
  // read it (what a pass's decision compares with the service's own); none
  // for an instance not read from a marker. Not part of the JSON form.
  std::optional<std::string> marker_runtime_hash = std::nullopt;

  bool operator==(const ServiceInstance&) const = default;
};

enum class ReconcilerStatusEnum { Running, Stopped };

// "running", "stopped".
std::string_view to_string(ReconcilerStatusEnum status);

struct ReconcilerStatus {
  ReconcilerStatusEnum status = ReconcilerStatusEnum::Stopped;
  std::optional<std::string> manifest_version;
  std::optional<Timestamp> last_reconciliation_at;
  std::optional<Timestamp> next_reconciliation_at;
  std::uint64_t services_total = 0;
  std::uint64_t services_running = 0;
  std::uint64_t services_stopped = 0;
  std::uint64_t services_failed = 0;
  std::uint64_t services_starting = 0;
  std::uint64_t services_downloading = 0;
  std::uint64_t services_initializing = 0;
  std::uint64_t services_not_supported = 0;

  bool operator==(const ReconcilerStatus&) const = default;
};

inline constexpr std::tuple kReconcilerStatusFields{
    Field{"status", &ReconcilerStatus::status},
    Field{"manifest_version", &ReconcilerStatus::manifest_version},
    Field{"last_reconciliation_at", &ReconcilerStatus::last_reconciliation_at},
    Field{"next_reconciliation_at", &ReconcilerStatus::next_reconciliation_at},
    Field{"services_total", &ReconcilerStatus::services_total},
    Field{"services_running", &ReconcilerStatus::services_running},
    Field{"services_stopped", &ReconcilerStatus::services_stopped},
    Field{"services_failed", &ReconcilerStatus::services_failed},
    Field{"services_starting", &ReconcilerStatus::services_starting},
    Field{"services_downloading", &ReconcilerStatus::services_downloading},
    Field{"services_initializing", &ReconcilerStatus::services_initializing},
    Field{"services_not_supported", &ReconcilerStatus::services_not_supported},
};

enum class LogSource { Stdout, Stderr, System };

// "stdout", "stderr", "system".
std::string_view to_string(LogSource source);

struct LogEntry {
  Timestamp timestamp{};
  std::string level;  // "info" for standard output, "error" for standard error
  std::string message;
  LogSource source = LogSource::Stdout;

  bool operator==(const LogEntry&) const = default;
};

inline constexpr std::tuple kLogEntryFields{
    Field{"timestamp", &LogEntry::timestamp},
    Field{"level", &LogEntry::level},
    Field{"message", &LogEntry::message},
    Field{"source", &LogEntry::source},
};

// The JSON forms, keys in field order, absent optionals as null except the
// log paths of a status, which are left out. A status (and so an instance)
// whose log path is not valid UTF-8 fails with a Serialization error whose
// message is "path contains invalid UTF-8 characters".
Result<OrderedJson> to_json(const ServiceStatus& status);
Result<OrderedJson> to_json(const ServiceInstance& instance);
OrderedJson to_json(const ReconcilerStatus& status);
OrderedJson to_json(const LogEntry& entry);

}  // namespace zorvane::reconciler
