// How the health of a service is probed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::manifest {

// The probe method, tagged in documents by the key "method", whose keys stand
// in the same object as the other health settings.
struct HealthCheckMethod {
  struct Http {
    std::string endpoint;                                      // appended to the local base URL
    std::optional<std::vector<std::uint16_t>> expected_status;  // absent: 200 only
    bool operator==(const Http&) const = default;
  };
  struct Tcp {
    std::optional<std::uint16_t> port;  // absent: the running instance's port
    bool operator==(const Tcp&) const = default;
  };
  struct Exec {
    std::vector<std::string> command;            // program and arguments, no shell
    std::optional<std::int32_t> expected_exit_code;  // absent: 0
    bool operator==(const Exec&) const = default;
  };
  struct LogPattern {
    std::string pattern;          // regular expression searched in the stdout log
    bool indicates_health = true;  // false: finding it means failure
    bool operator==(const LogPattern&) const = default;
  };

  std::variant<Http, Tcp, Exec, LogPattern> value = Http{"/health", std::nullopt};

  // "http", "tcp", "exec", "logpattern".
  std::string_view tag() const;
  const Http* http() const { return std::get_if<Http>(&value); }
  const Tcp* tcp() const { return std::get_if<Tcp>(&value); }
  const Exec* exec() const { return std::get_if<Exec>(&value); }
  const LogPattern* log_pattern() const { return std::get_if<LogPattern>(&value); }

  // For the http method: "http://localhost:{port}" followed by the endpoint
  // exactly as stored; absent for the other methods.
  std::optional<std::string> http_url(std::uint16_t port) const;

  bool operator==(const HealthCheckMethod&) const = default;
};

struct HealthCheckConfig {
  HealthCheckMethod method;
  std::string delay = "0s";     // before the first probe
  std::string interval = "10s";  // between probes
  std::string timeout = "3s";   // longest time a probe may take
  std::uint32_t retries = 3;    // carried; not consulted by the prober

  // The texts parsed by the duration parser; no fallback of their own (on
  // failure `error`, when given, receives the parser's description).
  std::optional<std::chrono::nanoseconds> delay_duration(std::string* error = nullptr) const;
  std::optional<std::chrono::nanoseconds> timeout_duration(std::string* error = nullptr) const;

  bool operator==(const HealthCheckConfig&) const = default;
};

// An object whose key "method" chooses the method; the method's keys are read
// with the types the document gives them.
bool read_health_check(doc::ReadContext& ctx, const doc::Node& node, HealthCheckConfig& out);
// One flat object: "method", the method's own keys, "delay", "interval",
// "timeout", "retries".
OrderedJson to_json(const HealthCheckConfig& health);

}  // namespace zorvane::manifest
