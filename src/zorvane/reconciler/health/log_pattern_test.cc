// The log-pattern probe over what a service wrote, copied into its log as the
// controller copies it: a prompt that no line feed ends reaches the log once
// the service is quiet, and a match at the end of a full (10 MiB) log is found
// whatever its first lines hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/copier_thread.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::reconciler {
using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;

namespace {

namespace fs = std::filesystem;

// Lines of 100 bytes, as many as fill `bytes`.
std::string filler(size_t bytes) {
  std::string line = "2024-05-01T12:00:00Z INFO request served path=/api/items status=200";
  line.resize(99, '.');
  line += '\n';
  std::string out;
  out.reserve(bytes);
  while (out.size() + line.size() <= bytes) out += line;
  return out;
}

TEST(LogPatternOverServiceOutput, ThePatternIsJudgedOnWhatTheServiceWrote) {
  const size_t full = 10 * 1024 * 1024 - 4096;  // a log just below its rotation
  struct Case {
    const char* name;
    std::string earlier;  // the log before the service writes (earlier runs)
    std::string output;   // what the service writes, the stream left open
    std::string logged;   // what the log ends with once the copier wrote what it will
    std::string pattern;
    bool indicates_health;
    bool healthy;
  };
  const Case cases[] = {
      {"a prompt without a line feed", "", "booting\nready> ", "booting\nready> ", "^ready> $", true, true},
      {"a prompt, failure pattern", "", "Password: ", "Password: ", "Password:", false, false},
      {"a carriage return at the end waits for a line feed", "", "progress 50%\r", "progress 50%",
       "^progress 50%$", true, true},
      {"a 10 MiB log whose match is its last line", filler(full), "READY\n", "READY\n", "^READY$", true, true},
      {"a 10 MiB log whose match is its first line, outside the window", "READY\n" + filler(full), "working\n",
       "working\n", "^READY$", true, false},
      {"a last line longer than the blocks it is read back in", "", "READY" + std::string(200 * 1024, 'x') + "\n",
       std::string(64, 'x') + "\n", "^READYx", true, true},
      {"no match", "", "loading\n", "loading\n", "ready", true, false},
  };
  runtime::Runtime rt(2);
  const HealthChecker checker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path log = dir / "stdout.log";
    testing::write_file(log, c.earlier);
    testing::CopierThread copier(RotatingLog(log, {}));
    copier.send(c.output);
    ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(log).ends_with(c.logged); }))
        << testing::read_file(log).substr(c.earlier.size());

    ServiceInstance instance;
    instance.service.name = "web";
    instance.status.stdout_path = log;
    HealthCheckConfig config;
    config.method.value = HealthCheckMethod::LogPattern{c.pattern, c.indicates_health};
    const Result<HealthInfo> info = testing::run_async(rt, checker.check(instance, config));
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->status.is_healthy(), c.healthy) << info->status.reason();
  }
}

}  // namespace
}  // namespace zorvane::reconciler
