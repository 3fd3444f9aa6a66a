// The instance marker: the persisted record of one running service instance
// (what was started, from which runtime hash, how its health checks and
// restarts stand), with the records inside it, their JSON form (the content
// of "instance.json"), its reader and its printed forms; and the action a
// reconciliation pass chooses for one service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/manifest/service.h"
#include "zorvane/platform/process_table.h"
#include "zorvane/result.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/timestamp.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::reconciler {

using manifest::StringMap;

// How the process of a binary service was started.
struct ProcessInfo {
  std::uint32_t pid = 0;  // also the id of the process group it leads
  std::optional<std::uint16_t> port;
  std::filesystem::path binary_path;
  StringMap env;  // set on top of the inherited environment
  std::vector<std::string> args;
  Timestamp started_at{};
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  // The process's start stamp (its start in clock ticks after boot and the
  // boot's id), when the system could tell it at the start: what knows the
  // process again whatever the wall clock does meanwhile. In the file the
  // keys "start_ticks" and "boot_id" after the others, written only when
  // known (so that a marker without them reads as before); a marker without
  // them, one an earlier version wrote, is judged by `started_at`.
  std::optional<platform::StartStamp> start_stamp;

  bool operator==(const ProcessInfo&) const = default;
};

// What the marker recorded of its process, for System::identity.
platform::RecordedStart recorded_start(const ProcessInfo& process);

// How far the start time the system reports for a marker's pid may lie from
// the marker's `started_at` for the process to count as the one it recorded
// (discovery's liveness test and the controller's "runs already" test), for
// a marker without a start stamp.
inline constexpr std::chrono::seconds kIdentityTolerance{2};

// How the content of a static service is served.
struct StaticInfo {
  std::uint16_t port = 0;
  std::filesystem::path extracted_path;
  std::string root_path;
  Timestamp mounted_at{};

  bool operator==(const StaticInfo&) const = default;
};

// The outcome of the latest health check: unknown, healthy, or unhealthy with
// the checker's reason.
class HealthStatus {
 public:
  enum class Kind { Unknown, Healthy, Unhealthy };

  HealthStatus() = default;
  static HealthStatus unknown() { return HealthStatus(Kind::Unknown, {}); }
  static HealthStatus healthy() { return HealthStatus(Kind::Healthy, {}); }
  static HealthStatus unhealthy(std::string reason) { return HealthStatus(Kind::Unhealthy, std::move(reason)); }

  Kind kind() const { return kind_; }
  bool is_unknown() const { return kind_ == Kind::Unknown; }
  bool is_healthy() const { return kind_ == Kind::Healthy; }
  bool is_unhealthy() const { return kind_ == Kind::Unhealthy; }
  // The reason of an unhealthy status; empty otherwise.
  const std::string& reason() const { return reason_; }

  // "unknown", "healthy", "unhealthy".
  std::string_view tag() const;
  // Unknown, Healthy, Unhealthy("reason") with the reason quoted.
  std::string debug_string() const;

  bool operator==(const HealthStatus&) const = default;

 private:
  HealthStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_ = Kind::Unknown;
  std::string reason_;
};

struct HealthInfo {
  HealthStatus status;
  std::uint32_t consecutive_failures = 0;
  std::optional<Timestamp> last_check;
  std::optional<Timestamp> next_check;  // absent: due now

  // HealthInfo { status: Healthy, consecutive_failures: 0, last_check: None,
  // next_check: Some(2025-03-04T09:15:40Z) }
  std::string debug_string() const;

  bool operator==(const HealthInfo&) const = default;
};

struct RestartInfo {
  std::uint32_t count = 0;
  std::optional<Timestamp> last_restart;
  std::optional<Timestamp> next_eligible;
  std::uint32_t consecutive_failures = 0;

  bool operator==(const RestartInfo&) const = default;
};

struct InstanceMarker {
  std::string service_name;
  std::string service_type;  // "binary" or "static"; any other text is refused by validate
  std::string service_runtime_hash;
  std::optional<ProcessInfo> process;     // binary services
  std::optional<StaticInfo> static_info;  // static services
  HealthInfo health;
  RestartInfo restart;
  Timestamp created_at{};
  Timestamp updated_at{};

  // The consistency checks, in order; the first that fails gives the text:
  // the type is "binary" or "static", a binary marker has `process`, a
  // static one `static_info`, not both are present, the name and the runtime
  // hash are not empty. Empty when the marker is valid.
  std::optional<std::string> validate() const;
  // Sets `updated_at` to the current UTC time (or to `now`).
  void touch();
  void touch(Timestamp now) { updated_at = now; }
  // The type is exactly "binary" and `process` is present.
  bool is_binary() const;
  // The type is exactly "static" and `static_info` is present.
  bool is_static() const;

  bool operator==(const InstanceMarker&) const = default;
};

// The JSON form. Every member is always written, an absent optional as null;
// only "status_reason" is left out (for a status other than unhealthy). The
// writers of records holding paths fail, with a Serialization error whose
// message is "path contains invalid UTF-8 characters", for a path that is not
// valid UTF-8.
OrderedJson to_json(const HealthInfo& health);
OrderedJson to_json(const RestartInfo& restart);
Result<OrderedJson> to_json(const ProcessInfo& process);
Result<OrderedJson> to_json(const StaticInfo& info);
Result<OrderedJson> to_json(const InstanceMarker& marker);

// A path as a JSON string, or the writer's failure.
Result<OrderedJson> path_to_json(const std::filesystem::path& path);
// A time as its RFC 3339 text, or null when absent.
OrderedJson time_to_json(const std::optional<Timestamp>& time);

// The readers: no defaults (every required field must be given, null only
// for optional ones), duplicate fields refused, unknown keys skipped, a key
// repeated inside "env" keeping its later value. Every record but HealthInfo
// is also read from its sequence form (an array of exactly its field values).
// The health status is one of the strings "unknown", "healthy", "unhealthy",
// with "status_reason" a string exactly for "unhealthy".
bool read_health_info(doc::ReadContext& ctx, const doc::Node& node, HealthInfo& out);
bool read_restart_info(doc::ReadContext& ctx, const doc::Node& node, RestartInfo& out);
bool read_instance_marker(doc::ReadContext& ctx, const doc::Node& node, InstanceMarker& out);
// One whole JSON document as a marker; not validated.
doc::Parsed<InstanceMarker> parse_instance_marker(std::string_view text);

// What one reconciliation pass decided for one service.
enum class ReconcileAction { Start, Stop, Restart, HealthCheck, Nothing };

// "Start", "Stop", "Restart", "HealthCheck", "Nothing".
std::string_view to_string(ReconcileAction action);

}  // namespace zorvane::reconciler
