/*
 * Reads and writes the JSON form of an instance marker and the records inside it: process, static
 * information, health and restart. Each record reader fills a local value through a RecordReader
 * and moves it to the output only after everything was accepted, so a failed read leaves the
 * caller's record as it was. The writers build ordered objects by hand under the keys the readers
 * look for, and a path that cannot be written fails the whole marker. Reading settles only the
 * form; whether the service type agrees with the records present is left to validate().
 */
#include "zorvane/reconciler/state/types.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace {

using doc::Member;
using doc::Node;
using doc::ReadContext;
using doc::RecordReader;

// The order matters: tag() indexes this table with the numeric value of the status kind, and
// read_flattened_status treats position 2 as unhealthy. Keep it in step with the enum.
constexpr std::string_view kStatusTags[] = {"unknown", "healthy", "unhealthy"};

// Gives, for example, Some(2025-03-04T09:15:27Z), or None without a time.
std::string debug_time(const std::optional<Timestamp>& t) {
  return t ? "Some(" + format_rfc3339(*t) + ")" : "None";
}

// ---- readers ---------------------------------------------------------------

bool read_path(ReadContext& ctx, const Node& node, std::filesystem::path& out) {
  std::string text;
  if (!doc::read_text(ctx, node, text)) return false;
  out = std::filesystem::path(std::move(text));
  return true;
}

bool read_optional_time(ReadContext& ctx, const Node& node, std::optional<Timestamp>& out) {
  return doc::read_optional(ctx, node, out, doc::read_timestamp);
}

// Accepts an object or a sequence. A sequence has no keys, so its elements go by the order in
// which the fields are registered here; reordering these calls would change what a sequence means.
bool read_process_info(ReadContext& ctx, const Node& node, ProcessInfo& out) {
  ProcessInfo p;
  RecordReader r(ctx, "struct ProcessInfo");
  r.required("pid", [&](const Node& v) { return doc::read_integer(ctx, v, p.pid); });
  // Registered with field and not required, so a record without the key still reads and leaves the
  // port empty.
  r.field("port", [&](const Node& v) { return doc::read_optional(ctx, v, p.port, doc::read_integer<std::uint16_t>); });
  r.required("binary_path", [&](const Node& v) { return read_path(ctx, v, p.binary_path); });
  r.required("env", [&](const Node& v) { return doc::read_map(ctx, v, p.env, doc::read_text); });
  r.required("args", [&](const Node& v) { return doc::read_list(ctx, v, p.args, doc::read_text); });
  r.required("started_at", [&](const Node& v) { return doc::read_timestamp(ctx, v, p.started_at); });
  r.required("stdout_path", [&](const Node& v) { return read_path(ctx, v, p.stdout_path); });
  r.required("stderr_path", [&](const Node& v) { return read_path(ctx, v, p.stderr_path); });
  // The start stamp's keys, newer than the sequence form: an object's only.
  std::optional<std::uint64_t> ticks;
  // Held apart from the process until both values are known; an empty boot_id counts as absent.
  std::optional<std::string> boot_id;
  if (!node.is_array()) {
    r.field("start_ticks", [&](const Node& v) { return doc::read_optional(ctx, v, ticks, doc::read_integer<std::uint64_t>); });
    r.field("boot_id", [&](const Node& v) { return doc::read_optional(ctx, v, boot_id, doc::read_text); });
  }
  // The callbacks registered above run during this call, so ticks and boot_id can be judged only
  // after it.
  if (!r.read_object_or_sequence(node)) return false;
  // Only both together tell the process; either alone is dropped.
  if (ticks && boot_id && !boot_id->empty()) p.start_stamp = platform::StartStamp{*ticks, std::move(*boot_id)};
  out = std::move(p);
  return true;
}

// Works like read_process_info, but all four fields are required, the port included.
bool read_static_info(ReadContext& ctx, const Node& node, StaticInfo& out) {
  StaticInfo s;
  RecordReader r(ctx, "struct StaticInfo");
  r.required("port", [&](const Node& v) { return doc::read_integer(ctx, v, s.port); });
  r.required("extracted_path", [&](const Node& v) { return read_path(ctx, v, s.extracted_path); });
  r.required("root_path", [&](const Node& v) { return doc::read_text(ctx, v, s.root_path); });
  r.required("mounted_at", [&](const Node& v) { return doc::read_timestamp(ctx, v, s.mounted_at); });
  if (!r.read_object_or_sequence(node)) return false;
  out = std::move(s);
  return true;
}

// The status flattened into a health object, from the members the object's
// own fields did not take. Only "status" and "status_reason" count.
bool read_flattened_status(ReadContext& ctx, const Node& at, std::span<const Member* const> rest,
                           HealthStatus& out) {
  // Both members are collected before either value is judged, so "status_reason" may come before
  // "status" in the object.
  const Member* status = nullptr;
  const Member* reason = nullptr;
  for (const Member* m : rest) {
    std::string_view key;
    if (!doc::read_field_key(ctx, m->key, key)) return false;
    // The slot is the pointer that belongs to the key, so one check serves both names: a second
    // "status" finds its pointer already set and is refused as a duplicate.
    const Member** slot = key == "status" ? &status : key == "status_reason" ? &reason : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return ctx.duplicate_field(m->key, key);
    *slot = m;
  }
  if (status == nullptr) return ctx.missing_field(at, "status");

  std::size_t tag = 0;
  {
    // The scope lasts for this block only, so complaints about the value are raised under "status"
    // while the later checks are not.
    auto scope = ctx.key("status");
    const Node& v = status->value;
    // Only the names: a number, although it could stand for a position, is refused.
    if (!v.is_string()) return ctx.type_error(v, "a string");
    const auto* found = std::find(std::begin(kStatusTags), std::end(kStatusTags), v.text());
    if (found == std::end(kStatusTags)) return ctx.unknown_variant(v, v.text(), kStatusTags);
    // The distance from the start of the table is the tag, so "healthy" gives 1 and "unhealthy"
    // gives 2.
    tag = static_cast<std::size_t>(found - std::begin(kStatusTags));
  }

  if (tag == 2) {
    // Only a missing member is caught here; a reason that is present but null goes on to
    // read_text.
    if (reason == nullptr) return ctx.missing_field(at, "status_reason");
    auto scope = ctx.key("status_reason");
    std::string text;
    if (!doc::read_text(ctx, reason->value, text)) return false;
    out = HealthStatus::unhealthy(std::move(text));
    return true;
  }
  // An unknown or healthy status may have a null reason or none. A reason with text beside
  // "healthy" is refused, not dropped.
  if (reason != nullptr && !reason->value.is_null()) {
    auto scope = ctx.key("status_reason");
    return ctx.type_error(reason->value, "null");
  }
  // Tag 2 has returned above, so only 0 and 1 are left.
  out = tag == 0 ? HealthStatus::unknown() : HealthStatus::healthy();
  return true;
}

}  // namespace

// ---- health status and records -------------------------------------------

std::string_view HealthStatus::tag() const { return kStatusTags[static_cast<std::size_t>(kind_)]; }

std::string HealthStatus::debug_string() const {
  switch (kind_) {
    case Kind::Unknown: return "Unknown";
    case Kind::Healthy: return "Healthy";
    case Kind::Unhealthy: return "Unhealthy(" + debug_quoted(reason_) + ")";
  }
  return "Unknown";
}

std::string HealthInfo::debug_string() const {
  // Doubled braces are fmt's way to print a single literal brace.
  return fmt::format("HealthInfo {{ status: {}, consecutive_failures: {}, last_check: {}, next_check: {} }}",
                     status.debug_string(), consecutive_failures, debug_time(last_check), debug_time(next_check));
}

// Returns the message of the first rule broken, or nothing when all hold, so the order of the
// checks decides what is reported. A "binary" marker with only static information is told that its
// process is missing, not that it has the wrong record.
std::optional<std::string> InstanceMarker::validate() const {
  if (service_type != "binary" && service_type != "static") {
    return "Invalid service_type: '" + service_type + "'. Must be 'binary' or 'static'";
  }
  if (service_type == "binary" && !process) return std::string("Binary service missing process information");
  if (service_type == "static" && !static_info) return std::string("Static service missing static information");
  // By now the record matching the type is known to be present, so this catches an extra one of
  // the other kind.
  if (process && static_info) return std::string("Service cannot have both process and static information");
  if (service_name.empty()) return std::string("Service name cannot be empty");
  if (service_runtime_hash.empty()) return std::string("Service runtime hash cannot be empty");
  return std::nullopt;
}

// Hands the current UTC time to the overload that takes the time as an argument.
void InstanceMarker::touch() { touch(utc_now()); }

// The start stamp may be empty, as read_process_info leaves it when ticks or boot_id is missing;
// the start time is then all that is passed on.
platform::RecordedStart recorded_start(const ProcessInfo& process) {
  // A start time outside the system clock's range is clamped to it, and so
  // lies before this boot or far from any real start.
  return platform::RecordedStart(process.started_at.to_sys_time(), process.start_stamp);
}

// Needs the type text and the record together. A "binary" marker without a process is neither
// binary nor static, so do not use one test as the negation of the other.
bool InstanceMarker::is_binary() const { return service_type == "binary" && process.has_value(); }

bool InstanceMarker::is_static() const { return service_type == "static" && static_info.has_value(); }

// ---- writers ---------------------------------------------------------------

OrderedJson time_to_json(const std::optional<Timestamp>& t) {
  // Both branches are wrapped because the conditional operator needs one common type for the
  // string and the null.
  return t ? OrderedJson(format_rfc3339(*t)) : OrderedJson(nullptr);
}

Result<OrderedJson> path_to_json(const std::filesystem::path& path) {
  // A file path may hold arbitrary bytes while JSON text has to be Unicode, so the check comes
  // before the path becomes a JSON string.
  if (!is_valid_utf8(path.native())) return ZorvaneError::serialization("path contains invalid UTF-8 characters");
  return OrderedJson(path.native());
}

OrderedJson to_json(const HealthInfo& h) {
  OrderedJson j = OrderedJson::object();
  j["status"] = h.status.tag();
  // The tag and reason sit beside the counters, not in a nested object, which is the layout
  // read_flattened_status expects. It demands a reason for "unhealthy" and refuses a non-null one
  // otherwise, hence the condition.
  if (h.status.is_unhealthy()) j["status_reason"] = h.status.reason();
  j["consecutive_failures"] = h.consecutive_failures;
  j["last_check"] = time_to_json(h.last_check);
  j["next_check"] = time_to_json(h.next_check);
  return j;
}

OrderedJson to_json(const RestartInfo& r) {
  OrderedJson j = OrderedJson::object();
  j["count"] = r.count;
  j["last_restart"] = time_to_json(r.last_restart);
  j["next_eligible"] = time_to_json(r.next_eligible);
  j["consecutive_failures"] = r.consecutive_failures;
  return j;
}

Result<OrderedJson> to_json(const ProcessInfo& p) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = p.pid;
  j["port"] = p.port ? OrderedJson(*p.port) : OrderedJson(nullptr);
  ZORVANE_TRY_ASSIGN(j["binary_path"], path_to_json(p.binary_path));
  // Set before the loop so that an empty environment is written as {}. Without this line the key
  // would be missing and read_process_info, which requires it, would refuse the record.
  j["env"] = OrderedJson::object();
  for (const auto& [key, value] : p.env) j["env"][key] = value;
  j["args"] = p.args;
  j["started_at"] = format_rfc3339(p.started_at);
  ZORVANE_TRY_ASSIGN(j["stdout_path"], path_to_json(p.stdout_path));
  ZORVANE_TRY_ASSIGN(j["stderr_path"], path_to_json(p.stderr_path));
  // Writes both keys or neither, since the reader makes a stamp only from the pair. Without a
  // stamp they are left out, not null.
  if (p.start_stamp) {
    j["start_ticks"] = p.start_stamp->ticks;
    j["boot_id"] = p.start_stamp->boot_id;
  }
  return j;
}

Result<OrderedJson> to_json(const StaticInfo& s) {
  OrderedJson j = OrderedJson::object();
  j["port"] = s.port;
  ZORVANE_TRY_ASSIGN(j["extracted_path"], path_to_json(s.extracted_path));
  j["root_path"] = s.root_path;
  j["mounted_at"] = format_rfc3339(s.mounted_at);
  return j;
}

// Writes the marker as it stands, without calling validate(); one with neither process nor static
// information gets null for both.
Result<OrderedJson> to_json(const InstanceMarker& m) {
  OrderedJson j = OrderedJson::object();
  j["service_name"] = m.service_name;
  j["service_type"] = m.service_type;
  j["service_runtime_hash"] = m.service_runtime_hash;
  if (m.process) {
    ZORVANE_TRY_ASSIGN(j["process"], to_json(*m.process));
  } else {
    j["process"] = nullptr;
  }
  if (m.static_info) {
    ZORVANE_TRY_ASSIGN(j["static_info"], to_json(*m.static_info));
  } else {
    j["static_info"] = nullptr;
  }
  j["health"] = to_json(m.health);
  j["restart"] = to_json(m.restart);
  j["created_at"] = format_rfc3339(m.created_at);
  j["updated_at"] = format_rfc3339(m.updated_at);
  return j;
}

// ---- readers ---------------------------------------------------------------

bool read_health_info(ReadContext& ctx, const Node& node, HealthInfo& out) {
  HealthInfo h;
  std::vector<const Member*> rest;
  RecordReader r(ctx, "struct HealthInfo");
  r.required("consecutive_failures", [&](const Node& v) { return doc::read_integer(ctx, v, h.consecutive_failures); });
  r.field("last_check", [&](const Node& v) { return read_optional_time(ctx, v, h.last_check); });
  r.field("next_check", [&](const Node& v) { return read_optional_time(ctx, v, h.next_check); });
  // Has to be set before the read: it collects the members that the three fields above did not
  // take, among them the two status keys.
  r.keep_rest(&rest);
  // Only an object will do here, unlike the other records, because the flattened status is found
  // by key and a sequence has none.
  if (!r.read(node)) return false;
  if (!read_flattened_status(ctx, node, rest, h.status)) return false;
  out = std::move(h);
  return true;
}

// Both counters are required, while either time may be missing and then stays empty.
bool read_restart_info(ReadContext& ctx, const Node& node, RestartInfo& out) {
  RestartInfo ri;
  RecordReader r(ctx, "struct RestartInfo");
  r.required("count", [&](const Node& v) { return doc::read_integer(ctx, v, ri.count); });
  r.field("last_restart", [&](const Node& v) { return read_optional_time(ctx, v, ri.last_restart); });
  r.field("next_eligible", [&](const Node& v) { return read_optional_time(ctx, v, ri.next_eligible); });
  r.required("consecutive_failures", [&](const Node& v) { return doc::read_integer(ctx, v, ri.consecutive_failures); });
  if (!r.read_object_or_sequence(node)) return false;
  out = std::move(ri);
  return true;
}

// Takes any text as the service type and does not ask for a matching record. A marker of type
// "static" without static information reads successfully and fails only in validate().
bool read_instance_marker(ReadContext& ctx, const Node& node, InstanceMarker& out) {
  InstanceMarker m;
  RecordReader r(ctx, "struct InstanceMarker");
  r.required("service_name", [&](const Node& v) { return doc::read_text(ctx, v, m.service_name); });
  r.required("service_type", [&](const Node& v) { return doc::read_text(ctx, v, m.service_type); });
  r.required("service_runtime_hash", [&](const Node& v) { return doc::read_text(ctx, v, m.service_runtime_hash); });
  // Null, which the writer gives for an absent record, and a missing key both leave the marker
  // without a process.
  r.field("process", [&](const Node& v) { return doc::read_optional(ctx, v, m.process, read_process_info); });
  r.field("static_info", [&](const Node& v) { return doc::read_optional(ctx, v, m.static_info, read_static_info); });
  r.required("health", [&](const Node& v) { return read_health_info(ctx, v, m.health); });
  r.required("restart", [&](const Node& v) { return read_restart_info(ctx, v, m.restart); });
  r.required("created_at", [&](const Node& v) { return doc::read_timestamp(ctx, v, m.created_at); });
  r.required("updated_at", [&](const Node& v) { return doc::read_timestamp(ctx, v, m.updated_at); });
  if (!r.read_object_or_sequence(node)) return false;
  out = std::move(m);
  return true;
}

// The result has been read but not validated, so call validate() on the marker before relying on
// its type and records agreeing.
doc::Parsed<InstanceMarker> parse_instance_marker(std::string_view text) {
  return doc::read_document<InstanceMarker>(doc::Format::Json, text, read_instance_marker);
}

std::string_view to_string(ReconcileAction action) {
  switch (action) {
    case ReconcileAction::Start: return "Start";
    case ReconcileAction::Stop: return "Stop";
    case ReconcileAction::Restart: return "Restart";
    case ReconcileAction::HealthCheck: return "HealthCheck";
    case ReconcileAction::Nothing: return "Nothing";
  }
  // Reached only by a value outside the enum, which then reads as no action.
  return "Nothing";
}

}  // namespace zorvane::reconciler
