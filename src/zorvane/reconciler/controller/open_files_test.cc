#include "zorvane/reconciler/controller/open_files.h"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace zorvane::reconciler {
namespace {

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Whatever step of a start ran out of descriptors (the spawn, the output
// pipes, the unpacking), its error says so in the same words, with this
// process's limit; any other failure, the whole system's table full among
// them, is left as it was.
TEST(ExplainDescriptorShortage, SaysSoForAnyStepThatFoundNoDescriptorLeft) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::string note = " (out of file descriptors: this process may hold " + std::to_string(limit.rlim_cur) +
                           " open files and holds them all, about 5 for each running service; a higher hard limit "
                           "of open files lets more run)";
  struct Case {
    const char* name;
    ZorvaneError error;
    bool explained;
  };
  const std::vector<Case> cases = {
      {"the spawn", ZorvaneError::service("svc", "Failed to spawn process: " + os_text(EMFILE)), true},
      {"an output pipe",
       ZorvaneError::file_system("/data/services/svc/stdout.pipe", "Failed to create output pipe: " + os_text(EMFILE)),
       true},
      {"the unpacking", ZorvaneError::with_context("Failed to extract tar.gz archive", "x: " + os_text(EMFILE)), true},
      {"an I/O error", ZorvaneError::io(std::error_code(EMFILE, std::system_category())), true},
      {"the system's table", ZorvaneError::service("svc", "Failed to spawn process: " + os_text(ENFILE)), false},
      {"another failure", ZorvaneError::service("svc", "Failed to spawn process: " + os_text(ENOENT)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZorvaneError explained = explain_descriptor_shortage(c.error);
    EXPECT_EQ(explained.kind(), c.error.kind());
    EXPECT_EQ(explained.name(), c.error.name());
    EXPECT_EQ(explained.path(), c.error.path());
    EXPECT_EQ(explained.to_string(), c.error.to_string() + (c.explained ? note : ""));
  }
}

}  // namespace
}  // namespace zorvane::reconciler
