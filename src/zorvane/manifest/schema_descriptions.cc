/*
 * Supplies two Markdown texts as views of constants built into the program. Each function returns
 * its whole text without allocating or formatting, so calls need no order and share no changing
 * state. The texts state timing rules and then apply them in YAML scenarios, which means that a
 * changed rule or sample value has to be carried through the comments and computed waits that
 * depend on it.
 */
#include "zorvane/manifest/schema_descriptions.h"

namespace zorvane::schema {

// The three timings answer different questions: when checking starts, how often it repeats and how
// long one check may last. In the database scenario the first check comes 45 seconds after the
// start, the next one 30 seconds after that, and each check has 5 seconds to finish. The restart
// policy is kept out of this text except to say that recovery belongs to it.
std::string_view health_check_config_description() {
  // The raw literal ends only at a closing parenthesis followed by `md` and a quote, so the quoted
  // durations, backticks and parentheses inside need no escapes. Text begins right after the
  // opening parenthesis; a line break there would become part of the description.
  static constexpr std::string_view kText = R"md(Health check configuration with explicit method selection

# Purpose

Health checks monitor running services so that failures are detected early. They report a service's health; the restart policy decides how a failed service recovers.

# Timing Configuration

## `delay` - Initial Startup Grace Period

How long to wait after a service starts before its first check, so that it can finish initializing first.

**Examples:**
- Fast-start web service: `"0s"` (ready as soon as it listens)
- Slow-start database: `"30s"` (opens and recovers its data first)
- Heavy application: `"60s"` (loads large caches or models)

## `interval` - Periodic Check Frequency

Time between two checks once the first check has run.

**Examples:**
- Critical service: `"5s"` (failures are noticed quickly)
- Stable service: `"30s"` (little overhead)
- Resource-intensive check: `"60s"` (the check itself is costly)

## `timeout` - Maximum Check Duration

How long one check may take; a check that does not finish in time counts as failed.

**Examples:**
- Fast HTTP check: `"3s"` (a local endpoint answers at once)
- Slow command: `"10s"` (an exec check that does real work)

# Real-World Scenarios

## Scenario 1: Fast Static Web App

```yaml
health_check:
  method: http
  delay: "0s"      # files are served at once
  interval: "10s"  # regular check
  timeout: "3s"    # local files answer fast
```

## Scenario 2: Slow Database Service

```yaml
health_check:
  method: tcp
  delay: "45s"     # recovery and warm-up take a while
  interval: "30s"  # stable, check less often
  timeout: "5s"    # a busy database may answer slowly
```

## Scenario 3: Microservice with Dependencies

```yaml
health_check:
  method: http
  endpoint: "/health"
  delay: "15s"     # waits for its dependencies
  interval: "10s"  # notice lost dependencies soon
  timeout: "3s"    # the health route is cheap
```)md";
  // The view refers to a string literal with static lifetime, so callers may keep it after the
  // call. It carries its own length, and the text has no newline after the last code fence.
  return kText;
}

// The backoff formula counts attempts from zero: the first wait is `delay` itself, and each later
// one doubles until `max_delay` cuts it off. In the first scenario 30s grows through 60s, 120s and
// 240s to 480s; the next doubling gives 960s and is cut to 600s. Ten attempts thus have five
// growing waits and five capped ones. Changing `delay`, `max_delay` or `attempts` in a sample
// means working out its list of waits again.
std::string_view restart_config_description() {
  // Indentation inside the literal is content: the YAML samples need it for nesting and the text
  // diagrams for alignment. Reindenting it along with the surrounding C++ would change the
  // published description.
  static constexpr std::string_view kText = R"md(Restart policy configuration with exponential backoff for crash loop protection

# Purpose

A service that fails is restarted after a wait that doubles with every further failure, so that a service crashing right at start does not spin in a tight start-crash-restart loop that burns CPU and floods the logs.

**Important:** the restart policy works independently from health checks. Health checks detect and report problems; the restart policy decides how a failed service recovers.

# Timing Configuration

## `mode` - Restart Mode

- `never`: no restarts, manual intervention required
- `limited`: restart up to `attempts` times (recommended)
- `always`: infinite restarts (use with caution)

**Examples:**
- Critical database: `mode: always`
- Web service: `mode: limited, attempts: 3`
- One-shot job: `mode: never`

## `attempts` - Maximum Restart Attempts

How many restarts are tried before the service is given up. Used only with `mode: limited`.

**Examples:**
- `3`: fail fast when something is clearly broken
- `5`: moderate retrying for ordinary services
- `10`: critical services that deserve many tries

## `delay` - Initial Restart Delay (Base Delay)

The wait before the first restart, and the base of the exponential backoff for every restart after it.

**Formula:** `actual_delay = delay * 2^attempt_number`, capped at `max_delay`

**Examples:**
- `"5s"`: quick recovery from transient failures
- `"30s"`: services with a slow, complex start
- `"60s"`: clients that must respect API rate limits

## `max_delay` - Maximum Backoff Cap

The longest wait between two restarts. Once the backoff reaches it, every further wait uses this value.

**Examples:**
- `"1m"`: fast retry cycle
- `"5m"`: balanced default
- `"30m"`: rate-limited APIs

# Crash Loop Protection

Without delays a broken service loops tightly:

```text
start -> crash -> restart -> crash -> restart -> crash -> restart -> ...
         (hundreds of restarts a minute, logs flooded, CPU busy)
```

With exponential backoff the waits grow:

```text
start -> crash -> wait 15s -> restart -> crash -> wait 30s -> restart
      -> crash -> wait 60s -> restart -> ...   (time to recover or to look)
```

# Real-World Scenarios

## Scenario 1: Critical Database (Many Retries)

```yaml
restart:
  mode: limited
  attempts: 10
  delay: "30s"
  max_delay: "10m"
```

Waits between restarts:
- 30s, 60s, 120s, 240s, 480s
- then 600s (capped) for the remaining attempts

## Scenario 2: Fast-Fail Web Service

```yaml
restart:
  mode: limited
  attempts: 3
  delay: "10s"
  max_delay: "30s"
```

Waits between restarts:
- 10s, 20s
- then 30s (capped)

## Scenario 3: Rate-Limited API Client

```yaml
restart:
  mode: limited
  attempts: 5
  delay: "60s"
  max_delay: "15m"
```

Waits between restarts:
- 60s, 120s, 240s, 480s
- then 900s (capped)

## Scenario 4: Infinite Restarts (Use Carefully)

```yaml
restart:
  mode: always
  attempts: 0
  delay: "15s"
  max_delay: "5m"
```

**Warning:** a service that can never start is restarted forever, every 5 minutes once the cap is reached. Suits:
- Core services that must always run
- Services that recover by themselves once a dependency returns
- Workers whose failures are watched by other means

## Scenario 5: No Restarts (Manual Recovery)

```yaml
restart:
  mode: never
  attempts: 0
  delay: "15s"
  max_delay: "5m"
```

Suits:
- One-shot jobs and migrations
- Debugging a service that keeps failing
- Services whose failure needs a human decision

# Common Patterns

**Transient Failures** (network blips, brief resource shortages): `delay` 5s to 15s, `attempts` 3 to 5, `max_delay` 1m to 5m.

**Startup Dependencies** (waiting for a database or another service): `delay` 15s to 30s, `attempts` 5 to 10, `max_delay` 5m to 10m.

**Rate-Limited Services** (remote APIs with quotas): `delay` 60s or more, `attempts` 3 to 5, `max_delay` 15m to 30m.)md";
  // The other samples follow the same arithmetic. With 10s and a 30s cap, the third wait would be
  // 40s and becomes 30s; with 60s and a 15m cap, the fifth would be 960s and becomes 900s. The
  // endless policy starts at 15s and reaches its 5m cap on the sixth wait, where 480s is cut to
  // 300s.
  return kText;
}

}  // namespace zorvane::schema
