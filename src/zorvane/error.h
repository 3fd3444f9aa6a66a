// The library's one error type and the result type every fallible operation returns.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvane {

// The 21 categories, in their fixed order.
enum class ErrorKind {
  Io,
  Config,
  Manifest,
  Service,
  Process,
  HealthCheck,
  Binary,
  State,
  Platform,
  Network,
  FileSystem,
  Api,
  Serialization,
  ResourceLimit,
  ServiceNotFound,
  InvalidStateTransition,
  Timeout,
  PermissionDenied,
  Template,
  UnsupportedServiceType,
  ServiceControl,
};

// A plain, movable value. `to_string()` is the only rendering the system uses:
// it is what logs, API bodies and status codes are derived from.
class ZorvaneError {
 public:
  static ZorvaneError io(std::error_code code);
  static ZorvaneError config(std::string message);
  static ZorvaneError manifest(std::string message);
  static ZorvaneError service(std::string name, std::string message);
  static ZorvaneError process(std::string message);
  static ZorvaneError health_check(std::string name, std::string message);
  static ZorvaneError binary(std::string message);
  static ZorvaneError state(std::string message);
  static ZorvaneError platform(std::string message);
  static ZorvaneError network(std::string message);
  static ZorvaneError file_system(std::filesystem::path path, std::string message);
  static ZorvaneError api(std::string message);
  static ZorvaneError serialization(std::string message);
  static ZorvaneError resource_limit(std::string message);
  static ZorvaneError service_not_found(std::string name);
  static ZorvaneError invalid_state_transition(std::string message);
  static ZorvaneError timeout(std::string message);
  static ZorvaneError permission_denied(std::string message);
  static ZorvaneError template_error(std::string message);
  static ZorvaneError unsupported_service_type(std::string type_name, std::vector<std::string> supported);
  static ZorvaneError service_control(std::string message);

  // Wraps a foreign failure: the message is "{context}: {cause}" and the
  // category follows keywords of the context alone (see error.cc).
  static ZorvaneError with_context(std::string_view context, std::string_view cause);

  ErrorKind kind() const { return kind_; }
  // The detail text: the message, or for ServiceNotFound the name, or for
  // UnsupportedServiceType the type name, or for Io the I/O error's text.
  const std::string& message() const { return message_; }
  // The service name of Service, HealthCheck and ServiceNotFound; empty otherwise.
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  const std::error_code& io_error() const { return io_; }
  const std::vector<std::string>& supported_types() const { return supported_; }

  // Adds `text` to the end of the detail text; the category, name, path and
  // I/O error stay. For what a caller knows of the failure that its source
  // could not say.
  void append_to_message(std::string_view text) { message_ += text; }

  std::string to_string() const;
  bool operator==(const ZorvaneError& other) const;

 private:
  ZorvaneError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string message_;
  std::string name_;
  std::filesystem::path path_;
  std::error_code io_;
  std::vector<std::string> supported_;
};

std::ostream& operator<<(std::ostream& os, const ZorvaneError& error);

}  // namespace zorvane
