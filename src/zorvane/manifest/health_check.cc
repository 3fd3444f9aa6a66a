/*
 * Converts health settings between a document record and HealthCheckConfig. Reading takes two
 * passes over one flat object: read_health_check takes the shared settings and keeps the other
 * members, then read_method finds the tag among those and reads the rest as the chosen method's
 * keys. Writing flattens the same way, so method keys and shared keys end up side by side.
 * Durations stay as text here and are parsed when a duration accessor is called.
 */
#include "zorvane/manifest/health_check.h"

#include <fmt/format.h>

#include "zorvane/utils/duration.h"

namespace zorvane::manifest {
namespace {

using doc::Node;
using doc::ReadContext;
using doc::RecordReader;

// The order must match the alternatives of HealthCheckMethod::value: tag() indexes this table with
// the variant's index, and the switch in read_method uses the position found here. Moving "tcp" to
// the front, for instance, would label an Http value "tcp".
constexpr std::string_view kMethods[] = {"http", "tcp", "exec", "logpattern"};

bool ignore(const Node&) { return true; }

// The method from the keys the health record kept, in document order.
bool read_method(ReadContext& ctx, const Node& at, std::span<const doc::Member* const> kept,
                 HealthCheckMethod& out) {
  // Held in a local so that it lasts until the function returns and covers the tag as well as the
  // method's keys.
  auto resolved = ctx.mode(doc::Scalars::Resolved);
  const doc::Member* tag = nullptr;
  // The tag is looked up before other keys are read, so "method" may stand after the keys that
  // depend on it.
  if (!doc::find_member(ctx, at, kept, "method", tag)) return false;
  std::size_t index = 0;
  {
    // The inner block ends this scope before the method's own keys are read, so their errors are
    // not placed under "method".
    auto scope = ctx.key("method");
    if (!doc::read_variant_tag(ctx, tag->value, kMethods, index)) return false;
  }
  RecordReader r(ctx, "struct HealthCheckMethod");
  // The tag is still among the kept members, so it gets a field of its own that accepts it without
  // reading it twice.
  r.field("method", ignore);
  switch (index) {
    case 0: {
      HealthCheckMethod::Http m;
      r.required("endpoint", [&](const Node& v) { return doc::read_text(ctx, v, m.endpoint); });
      r.field("expected_status", [&](const Node& v) {
        return doc::read_optional(ctx, v, m.expected_status, [](ReadContext& c, const Node& n, auto& list) {
          return doc::read_list(c, n, list, doc::read_integer<std::uint16_t>);
        });
      });
      // The fields registered above run here. `out` is assigned after they succeed, so a failed
      // read leaves the method it held.
      if (!r.read_members(at, kept)) return false;
      out.value = std::move(m);
      return true;
    }
    case 1: {
      HealthCheckMethod::Tcp m;
      r.field("port", [&](const Node& v) { return doc::read_optional(ctx, v, m.port, doc::read_integer<std::uint16_t>); });
      if (!r.read_members(at, kept)) return false;
      out.value = m;
      return true;
    }
    case 2: {
      HealthCheckMethod::Exec m;
      r.required("command", [&](const Node& v) { return doc::read_list(ctx, v, m.command, doc::read_text); });
      r.field("expected_exit_code", [&](const Node& v) {
        return doc::read_optional(ctx, v, m.expected_exit_code, doc::read_integer<std::int32_t>);
      });
      if (!r.read_members(at, kept)) return false;
      out.value = std::move(m);
      return true;
    }
    // Index 3, "logpattern".
    default: {
      HealthCheckMethod::LogPattern m;
      r.required("pattern", [&](const Node& v) { return doc::read_text(ctx, v, m.pattern); });
      r.field("indicates_health", [&](const Node& v) { return doc::read_bool(ctx, v, m.indicates_health); });
      if (!r.read_members(at, kept)) return false;
      out.value = std::move(m);
      return true;
    }
  }
}

}  // namespace

std::string_view HealthCheckMethod::tag() const { return kMethods[value.index()]; }

std::optional<std::string> HealthCheckMethod::http_url(std::uint16_t port) const {
  const Http* h = http();
  if (h == nullptr) return std::nullopt;
  return fmt::format("http://localhost:{}{}", port, h->endpoint);
}

std::optional<std::chrono::nanoseconds> HealthCheckConfig::delay_duration(std::string* error) const {
  return parse_duration(delay, error);
}

std::optional<std::chrono::nanoseconds> HealthCheckConfig::timeout_duration(std::string* error) const {
  return parse_duration(timeout, error);
}

bool read_health_check(ReadContext& ctx, const Node& node, HealthCheckConfig& out) {
  // Starts from the struct's defaults, which stand for keys the document leaves out, and is moved
  // to `out` once both passes succeed.
  HealthCheckConfig h;
  std::vector<const doc::Member*> kept;
  RecordReader r(ctx, "struct HealthCheckConfig");
  r.field("delay", [&](const Node& v) { return doc::read_text(ctx, v, h.delay); });
  r.field("interval", [&](const Node& v) { return doc::read_text(ctx, v, h.interval); });
  r.field("timeout", [&](const Node& v) { return doc::read_text(ctx, v, h.timeout); });
  r.field("retries", [&](const Node& v) { return doc::read_integer(ctx, v, h.retries); });
  // Members that match no field above are collected as pointers into `node` and handed to
  // read_method within this call.
  r.keep_rest(&kept);
  if (!r.read(node)) return false;
  if (!read_method(ctx, node, kept, h.method)) return false;
  out = std::move(h);
  return true;
}

OrderedJson to_json(const HealthCheckConfig& health) {
  OrderedJson j = OrderedJson::object();
  // Keys are written in the order of these assignments: method, its own keys, then the shared
  // settings.
  j["method"] = health.method.tag();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // Absent optionals are left out instead of written as null, so a Tcp method without a port
        // yields just "method" before the shared settings.
        if constexpr (std::is_same_v<M, HealthCheckMethod::Http>) {
          j["endpoint"] = m.endpoint;
          if (m.expected_status) j["expected_status"] = *m.expected_status;
        } else if constexpr (std::is_same_v<M, HealthCheckMethod::Tcp>) {
          if (m.port) j["port"] = *m.port;
        } else if constexpr (std::is_same_v<M, HealthCheckMethod::Exec>) {
          j["command"] = m.command;
          if (m.expected_exit_code) j["expected_exit_code"] = *m.expected_exit_code;
        } else {
          j["pattern"] = m.pattern;
          j["indicates_health"] = m.indicates_health;
        }
      },
      health.method.value);
  j["delay"] = health.delay;
  j["interval"] = health.interval;
  j["timeout"] = health.timeout;
  j["retries"] = health.retries;
  return j;
}

}  // namespace zorvane::manifest
