/*
 * Builds the library's error values and renders them as text. Each factory fixes a category and
 * fills the detail text, and some also keep a name, path, I/O code or list of supported types.
 * with_context() picks its category from words in the context and then goes through the same
 * factories. to_string() combines the category's wording with the stored parts, so the prefixes
 * are not part of message().
 */
#include "zorvane/error.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <ostream>

#include "zorvane/text.h"

namespace zorvane {

// The code is kept beside its text, so callers can test io_error() instead of parsing the message.
ZorvaneError ZorvaneError::io(std::error_code code) {
  ZorvaneError e(ErrorKind::Io, code.message());
  e.io_ = code;
  return e;
}
// Factories of this short form set the category and message only; name, path, I/O code and
// supported types stay empty.
ZorvaneError ZorvaneError::config(std::string m) { return {ErrorKind::Config, std::move(m)}; }
ZorvaneError ZorvaneError::manifest(std::string m) { return {ErrorKind::Manifest, std::move(m)}; }
ZorvaneError ZorvaneError::service(std::string name, std::string m) {
  ZorvaneError e(ErrorKind::Service, std::move(m));
  e.name_ = std::move(name);
  return e;
}
ZorvaneError ZorvaneError::process(std::string m) { return {ErrorKind::Process, std::move(m)}; }
ZorvaneError ZorvaneError::health_check(std::string name, std::string m) {
  ZorvaneError e(ErrorKind::HealthCheck, std::move(m));
  e.name_ = std::move(name);
  return e;
}
ZorvaneError ZorvaneError::binary(std::string m) { return {ErrorKind::Binary, std::move(m)}; }
ZorvaneError ZorvaneError::state(std::string m) { return {ErrorKind::State, std::move(m)}; }
ZorvaneError ZorvaneError::platform(std::string m) { return {ErrorKind::Platform, std::move(m)}; }
ZorvaneError ZorvaneError::network(std::string m) { return {ErrorKind::Network, std::move(m)}; }
// The path stays out of the message, because to_string() puts it in front; a message that repeats
// it would show it twice.
ZorvaneError ZorvaneError::file_system(std::filesystem::path path, std::string m) {
  ZorvaneError e(ErrorKind::FileSystem, std::move(m));
  e.path_ = std::move(path);
  return e;
}
ZorvaneError ZorvaneError::api(std::string m) { return {ErrorKind::Api, std::move(m)}; }
ZorvaneError ZorvaneError::serialization(std::string m) { return {ErrorKind::Serialization, std::move(m)}; }
ZorvaneError ZorvaneError::resource_limit(std::string m) { return {ErrorKind::ResourceLimit, std::move(m)}; }
ZorvaneError ZorvaneError::service_not_found(std::string name) {
  // `name` is copied into the message here and moved only on the next line; moving it here would
  // leave nothing reliable for name_.
  ZorvaneError e(ErrorKind::ServiceNotFound, name);
  e.name_ = std::move(name);
  return e;
}
ZorvaneError ZorvaneError::invalid_state_transition(std::string m) {
  return {ErrorKind::InvalidStateTransition, std::move(m)};
}
ZorvaneError ZorvaneError::timeout(std::string m) { return {ErrorKind::Timeout, std::move(m)}; }
ZorvaneError ZorvaneError::permission_denied(std::string m) { return {ErrorKind::PermissionDenied, std::move(m)}; }
ZorvaneError ZorvaneError::template_error(std::string m) { return {ErrorKind::Template, std::move(m)}; }
ZorvaneError ZorvaneError::unsupported_service_type(std::string type_name, std::vector<std::string> supported) {
  // The detail text is just the type name; the sentence around it and the supported list are added
  // by to_string().
  ZorvaneError e(ErrorKind::UnsupportedServiceType, std::move(type_name));
  e.supported_ = std::move(supported);
  return e;
}
ZorvaneError ZorvaneError::service_control(std::string m) { return {ErrorKind::ServiceControl, std::move(m)}; }

namespace {

// Full Unicode lower-case mapping (not only ASCII), as keyword matching needs.
std::string lower_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's settings. Under Turkish rules
  // "CONFIG" would get a dotless i and no longer match "config".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

ZorvaneError ZorvaneError::with_context(std::string_view context, std::string_view cause) {
  std::string message;
  // The 2 is for the ": " between context and cause.
  message.reserve(context.size() + 2 + cause.size());
  message.append(context).append(": ").append(cause);

  // Only the context decides the category; the first matching rule wins.
  const std::string lowered = lower_full(context);
  // Matches substrings, not whole words, so "reconfigure" counts as "config".
  auto has = [&](std::string_view keyword) { return lowered.find(keyword) != std::string::npos; };
  // The order of these tests is part of the behaviour: "Failed to save process state" holds two
  // keywords and becomes Process, because that test comes before the one for "state".
  if (has("config")) return config(std::move(message));
  if (has("manifest")) return manifest(std::move(message));
  if (has("process")) return process(std::move(message));
  if (has("network")) return network(std::move(message));
  if (has("state") || has("database")) return state(std::move(message));
  if (has("binary")) return binary(std::move(message));
  if (has("template") || has("render")) return template_error(std::move(message));
  // A context without a keyword also ends up as Config.
  return config(std::move(message));
}

std::string ZorvaneError::to_string() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new ErrorKind without a text here.
  switch (kind_) {
    case ErrorKind::Io: return "I/O error: " + message_;
    case ErrorKind::Config: return "Configuration error: " + message_;
    case ErrorKind::Manifest: return "Manifest error: " + message_;
    case ErrorKind::Service: return "Service '" + name_ + "' error: " + message_;
    case ErrorKind::Process: return "Process error: " + message_;
    case ErrorKind::HealthCheck: return "Health check failed for '" + name_ + "': " + message_;
    case ErrorKind::Binary: return "Binary management error: " + message_;
    case ErrorKind::State: return "State error: " + message_;
    case ErrorKind::Platform: return "Platform error: " + message_;
    case ErrorKind::Network: return "Network error: " + message_;
    case ErrorKind::FileSystem: return "File system error at '" + display_path(path_) + "': " + message_;
    case ErrorKind::Api: return "API error: " + message_;
    case ErrorKind::Serialization: return "Serialization error: " + message_;
    case ErrorKind::ResourceLimit: return "Resource limit exceeded: " + message_;
    // Rendered from name_; the factory gives message_ the same name.
    case ErrorKind::ServiceNotFound: return "Service '" + name_ + "' not found";
    case ErrorKind::InvalidStateTransition: return "Invalid state transition: " + message_;
    case ErrorKind::Timeout: return "Operation timed out: " + message_;
    case ErrorKind::PermissionDenied: return "Permission denied: " + message_;
    case ErrorKind::Template: return "Template error: " + message_;
    // Type "foo" with supported types "a" and "b" gives "Unsupported service type 'foo'. Supported
    // types: a, b".
    case ErrorKind::UnsupportedServiceType: {
      std::string out = "Unsupported service type '" + message_ + "'. Supported types: ";
      for (size_t i = 0; i < supported_.size(); ++i) {
        if (i != 0) out += ", ";
        out += supported_[i];
      }
      return out;
    }
    case ErrorKind::ServiceControl: return "Service control error: " + message_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return message_;
}

// Compares every field, so two Io errors with the same text but different codes are unequal. Paths
// are compared by their elements, without looking at the file system.
bool ZorvaneError::operator==(const ZorvaneError& other) const {
  return kind_ == other.kind_ && message_ == other.message_ && name_ == other.name_ && path_ == other.path_ &&
         io_ == other.io_ && supported_ == other.supported_;
}

std::ostream& operator<<(std::ostream& os, const ZorvaneError& error) { return os << error.to_string(); }

}  // namespace zorvane
