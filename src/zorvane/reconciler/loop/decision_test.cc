// The per-service decision as a table: every rule in its order, and the
// restart gates (back-off, attempts, retries, probes that cannot see the
// service) that keep a failing service from a restart storm.
#include "zorvane/reconciler/loop/decision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/reconciler_harness.h"
#include "zorvane/reconciler/health/health.h"

namespace zorvane::reconciler {
using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;
using manifest::RestartMode;
using manifest::Service;

namespace {

using namespace std::chrono_literals;
using testing::binary_service;

// None leaves the fact empty, Same stores the service's own hash, and Different stores a fixed
// text.
enum class MarkerHash { None, Same, Different };
// Unknown has no branch in the test body, so the status stays as the harness made it.
enum class Health { Unknown, Healthy, Unhealthy };
// Only HttpWithPort gives the service a port. HttpNoPort keeps the default method without one,
// while the last two replace the method.
enum class Probe { HttpWithPort, HttpNoPort, TcpNoPort, Exec };

// The defaults describe a running, healthy service with a matching marker, a check not yet due and
// nothing to do, so a row names only what differs. Rows use designated initializers, which must
// follow the order of declaration here; moving a field means reordering the rows that set it.
struct Row {
  const char* name;
  bool instance = true;
  ServiceState state = ServiceState::Running;
  MarkerHash marker = MarkerHash::Same;
  bool stopped = false;
  Health health = Health::Healthy;
  // Weighed against `retries` below: by default 1 and 2 wait, and 3 is enough for a restart.
  std::uint32_t failures = 0;        // health consecutive_failures
  bool due = false;                  // next_check in the past
  RestartMode mode = RestartMode::Limited;
  std::uint32_t attempts = 3;
  // Weighed against `attempts`: in Limited mode a count of 3 with 3 attempts leaves no restart,
  // while Always ignores the count.
  std::uint32_t count = 0;           // restarts so far
  bool eligible_later = false;       // next_eligible in the future
  Probe probe = Probe::HttpWithPort;
  std::uint32_t retries = 3;
  ReconcileAction expected = ReconcileAction::Nothing;
};

// Lets GoogleTest print a failing row by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.name; }

class DecisionTable : public ::testing::TestWithParam<Row> {};

// Builds the service first, then the facts and the instance from it, and asks decide() once with
// the real policy and the real health rule, so a row tests the gates together with their order.
TEST_P(DecisionTable, DecidesByTheFirstRuleThatApplies) {
  const Row& row = GetParam();
  // Read once and shared by the facts and the record, so the offsets of one and ten seconds hold
  // however slowly the test runs.
  const Timestamp now = utc_now();

  const bool has_port = row.probe == Probe::HttpWithPort;
  Service service = binary_service("svc", has_port ? std::optional<std::uint16_t>(18080) : std::nullopt);
  service.restart.mode = row.mode;
  service.restart.attempts = row.attempts;
  service.health_check.retries = row.retries;
  // The method has to be set before the hash is taken below, so that Same describes the finished
  // service for every kind of probe.
  if (row.probe == Probe::Exec) service.health_check.method.value = HealthCheckMethod::Exec{{"/bin/true"}, 0};
  if (row.probe == Probe::TcpNoPort) service.health_check.method.value = HealthCheckMethod::Tcp{};

  DecisionFacts facts;
  facts.stopped_on_request = row.stopped;
  if (row.marker == MarkerHash::Same) facts.marker_hash = service.calculate_runtime_hash();
  if (row.marker == MarkerHash::Different) facts.marker_hash = "0123456789abcdef";
  facts.now = now;

  std::optional<ServiceInstance> instance;
  // Without an instance the state, health and restart fields of a row have no effect; only the
  // stopped mark then chooses between Start and Nothing.
  if (row.instance) {
    ServiceInstance i = testing::running_instance(service);
    i.status.state = row.state;
    if (row.health == Health::Healthy) i.status.health.status = HealthStatus::healthy();
    if (row.health == Health::Unhealthy) i.status.health.status = HealthStatus::unhealthy("probe failed");
    i.status.health.consecutive_failures = row.failures;
    // One second past makes the check due; ten seconds ahead keeps it out of the way, so that the
    // unhealthy rule can be reached.
    i.status.health.next_check = row.due ? now - 1s : now + 10s;
    i.status.restart.count = row.count;
    // Left as the harness made it unless the row asks for a back-off, which then ends one second
    // after the time of the decision.
    if (row.eligible_later) i.status.restart.next_eligible = now + 1s;
    instance = i;
  }

  const HealthChecker checker;
  // Captures the checker by reference, which holds because decide() calls the rule before it
  // returns.
  const HealthDue health_due = [&checker](const HealthInfo& health, const HealthCheckConfig& config, Timestamp t) {
    return checker.should_check(health, config, t);
  };
  const Decision decision = decide(service, instance, facts, PolicyEnforcer{}, health_due);
  // Three rules can answer Restart and only the action is compared, so a row should keep the other
  // two from applying when it is meant to prove one of them.
  EXPECT_EQ(decision.action, row.expected) << to_string(decision.action);
}

// The rows run roughly in rule order, and pairs that differ in one field show what that field
// decides: a failed service in mode Never is checked when due and left alone otherwise. Each name
// also becomes the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecisionTable,
    ::testing::Values(
        Row{.name = "NoInstanceStarts", .instance = false, .expected = ReconcileAction::Start},
        Row{.name = "NoInstanceStoppedOnRequestStaysDown", .instance = false, .stopped = true},
        Row{.name = "StoppedMarkDoesNotSuppressACheck", .stopped = true, .due = true,
            .expected = ReconcileAction::HealthCheck},
        Row{.name = "NoMarkerSkipsTheHashTest", .marker = MarkerHash::None},
        Row{.name = "ChangedHashComesFirst", .state = ServiceState::Failed, .marker = MarkerHash::Different,
            .due = true, .expected = ReconcileAction::Restart},
        Row{.name = "ChangedHashRestartsAHealthyService", .marker = MarkerHash::Different,
            .expected = ReconcileAction::Restart},
        Row{.name = "FailedRestarts", .state = ServiceState::Failed, .expected = ReconcileAction::Restart},
        Row{.name = "FailedModeNeverChecksWhenDue", .state = ServiceState::Failed, .due = true,
            .mode = RestartMode::Never, .expected = ReconcileAction::HealthCheck},
        Row{.name = "FailedModeNeverStaysDown", .state = ServiceState::Failed, .mode = RestartMode::Never},
        Row{.name = "FailedWaitsForItsBackOff", .state = ServiceState::Failed, .count = 1, .eligible_later = true},
        Row{.name = "FailedLimitedStopsAfterItsAttempts", .state = ServiceState::Failed, .count = 3},
        Row{.name = "FailedAlwaysIgnoresTheCount", .state = ServiceState::Failed, .mode = RestartMode::Always,
            .count = 100, .expected = ReconcileAction::Restart},
        Row{.name = "UnhealthyAndDueIsCheckedFirst", .health = Health::Unhealthy, .failures = 3, .due = true,
            .expected = ReconcileAction::HealthCheck},
        Row{.name = "UnhealthyAtRetriesRestarts", .health = Health::Unhealthy, .failures = 3,
            .expected = ReconcileAction::Restart},
        Row{.name = "UnhealthyFirstFailureWaits", .health = Health::Unhealthy, .failures = 1},
        Row{.name = "UnhealthySecondFailureWaits", .health = Health::Unhealthy, .failures = 2},
        Row{.name = "UnhealthyRetriesZeroNeverRestarts", .health = Health::Unhealthy, .failures = 50,
            .retries = 0},
        Row{.name = "UnhealthyNoAttemptsLeft", .health = Health::Unhealthy, .failures = 3, .attempts = 0},
        Row{.name = "UnhealthyWaitsForItsBackOff", .health = Health::Unhealthy, .failures = 3, .count = 1,
            .eligible_later = true},
        Row{.name = "PortlessDefaultCheckNeverRestarts", .health = Health::Unhealthy, .failures = 9,
            .probe = Probe::HttpNoPort},
        Row{.name = "PortlessTcpCheckNeverRestarts", .health = Health::Unhealthy, .failures = 9,
            .probe = Probe::TcpNoPort},
        Row{.name = "PortlessCommandCheckRestarts", .health = Health::Unhealthy, .failures = 3,
            .probe = Probe::Exec, .expected = ReconcileAction::Restart},
        Row{.name = "UnknownWithoutNextCheckIsChecked", .health = Health::Unknown, .due = true,
            .expected = ReconcileAction::HealthCheck},
        Row{.name = "HealthyAndNotDueIsLeftAlone"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane::reconciler
