// The per-process secret offered to manifest templates as HostTransientSecret:
// a version-4 UUID from the kernel's random generator, made anew each time an
// orchestrator is built and held in memory only.
//
// The type has no display form (no to_string, no stream output), so it cannot
// become a log field or part of a status document by accident; the one way
// to the text is reveal(), used when the template variables are built.
#pragma once

#include <string>

namespace zorvane::orchestrator {

class TransientSecret {
 public:
  // 36 characters, lower-case hexadecimal in the groups 8-4-4-4-12. Never fails.
  static TransientSecret generate();

  const std::string& reveal() const { return value_; }

  bool operator==(const TransientSecret&) const = default;

 private:
  explicit TransientSecret(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

}  // namespace zorvane::orchestrator
