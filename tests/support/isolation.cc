/*
 * Runs the calling test a second time, in a copy of this program started through unshare, and
 * judges that copy by its exit code and printed summary. An environment variable given to the copy
 * tells the two sides apart, so the same isolate() call returns Inside there and does not start a
 * further run.
 */
#include "support/isolation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zorvane/platform/system.h"

namespace zorvane::testing {
namespace {

constexpr const char* kInsideVariable = "ZORVANE_ISOLATED_TEST";

}  // namespace

Isolation isolate() {
  if (std::getenv(kInsideVariable) != nullptr) return Isolation::Inside;
  const std::unique_ptr<platform::System> system = platform::make_os_system();
  const std::vector<std::string> unshare = {"unshare", "-Urpf", "--mount-proc"};
  std::vector<std::string> probe = unshare;
  probe.push_back("true");
  // Trying the namespaces on a plain `true` first keeps a host that refuses them (a skip) apart
  // from a test that fails inside them.
  const Result<platform::CommandOutput> probed = system->run_command(probe);
  if (!probed || probed->exit_code != 0) return Isolation::Unavailable;

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    ADD_FAILURE() << "cannot find this test program: " << error.message();
    return Isolation::Outside;
  }
  std::vector<std::string> argv = unshare;
  argv.insert(argv.end(), {"env", std::string(kInsideVariable) + "=1", self.string(),
                           std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
  const Result<platform::CommandOutput> ran = system->run_command(argv);
  // Exit code 0 alone proves little, since a filter that matches no test can also end with 0; the
  // summary must name one passed test.
  if (!ran) {
    ADD_FAILURE() << "isolated run did not start: " << ran.error();
  } else if (ran->exit_code != 0 || ran->out.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << "isolated run failed:\n" << ran->out << ran->err;
  }
  return Isolation::Outside;
}

}  // namespace zorvane::testing
