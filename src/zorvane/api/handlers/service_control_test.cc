// The status rules of the service routes, by the words of the error text.
#include "zorvane/api/handlers/service_control.h"

#include <gtest/gtest.h>

namespace zorvane::api {

// GoogleTest finds this printer by argument-dependent lookup, so it must stand in the namespace of
// Failure. Inside the unnamed namespace below it would not be found, and failed comparisons would
// not print the status and text this way.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.status << " " << f.error; }

namespace {

// `name` is passed to the rule separately from the error, which may carry the service name in its
// own text as well.
struct Case {
  std::string name;
  ZorvaneError error;
  Failure expected;
};

// The rows compare the whole answer, so they also pin the prefixes that each kind of error adds to
// its display text. Changing such a prefix can break a row or even move an error to another rule.
TEST(ServiceRouteRules, OperationFailureStatusFollowsTheFirstMatchingWord) {
  const std::vector<Case> cases = {
      {"web", ZorvaneError::service("web", "Failed to start: Service 'web' error: Service is already running"),
       {409, "Service 'web' cannot be started: Service 'web' error: Failed to start: Service 'web' error: Service is "
             "already running"}},
      {"web", ZorvaneError::invalid_state_transition("Running -> Starting"),
       {409, "Service 'web' cannot be started: Invalid state transition: Running -> Starting"}},
      // "State error: " has no lower-case "state": not rule 1.
      {"web", ZorvaneError::state("Reconciler is busy"),
       {422, "Failed to start service 'web': State error: Reconciler is busy"}},
      // The name is part of the searched text.
      {"my-state", ZorvaneError::service("my-state", "Failed to start: Network error: refused"),
       {409, "Service 'my-state' cannot be started: Service 'my-state' error: Failed to start: Network error: refused"}},
      {"web", ZorvaneError::service_not_found("web"),
       {422, "Service 'web' cannot be started: Service 'web' not found"}},
      {"web", ZorvaneError::manifest("No manifest loaded"),
       {422, "Service 'web' cannot be started: Manifest error: No manifest loaded"}},
      {"web", ZorvaneError::config("port not configured"),
       {422, "Service 'web' cannot be started: Configuration error: port not configured"}},
      // "Not found" in capitals is none of the words.
      {"web", ZorvaneError::network("HTTP 404 Not Found from 'x'"),
       {422, "Failed to start service 'web': Network error: HTTP 404 Not Found from 'x'"}},
  };
  for (const Case& c : cases) {
    // Every row runs as a start, since the action only changes the wording and never the status.
    EXPECT_EQ(operation_failure(c.name, kStartAction, c.error), c.expected) << c.error.to_string();
  }
  // The refusal names the operation by its verb, the conflicts by its participle.
  EXPECT_EQ(operation_failure("web", kRestartAction, ZorvaneError::process("boom")).error,
            "Failed to restart service 'web': Process error: boom");
  EXPECT_EQ(operation_failure("web", kStopAction, ZorvaneError::process("boom")).error,
            "Failed to stop service 'web': Process error: boom");
  // This text matches the second rule, so it uses the participle "stopped", unlike the two
  // fallback texts above.
  EXPECT_EQ(operation_failure("web", kStopAction, ZorvaneError::service_not_found("web")).error,
            "Service 'web' cannot be stopped: Service 'web' not found");
}

TEST(ServiceRouteRules, HealthAndLogFailures) {
  // The display text also holds the service prefix, but the "not running" answer drops all of it
  // and names only the service.
  EXPECT_EQ(health_check_failure("web", ZorvaneError::service("web", "Service is not running")),
            (Failure{422, "Service 'web' is not running"}));
  EXPECT_EQ(health_check_failure("web", ZorvaneError::timeout("probe")),
            (Failure{422, "Health check failed for service 'web': Operation timed out: probe"}));
  EXPECT_EQ(logs_failure("web", ZorvaneError::manifest("No manifest loaded")),
            (Failure{404, "Failed to get logs for service 'web': Manifest error: No manifest loaded"}));
  EXPECT_EQ(logs_failure("web", ZorvaneError::service("web", "Service not found in manifest")).status, 404u);
  // Only the status is compared, because the message of a standard error code is left to the
  // library and can differ between platforms.
  EXPECT_EQ(logs_failure("web", ZorvaneError::io(std::make_error_code(std::errc::illegal_byte_sequence))).status,
            500u);
}

}  // namespace
}  // namespace zorvane::api
