#include "desktop/core/reexec.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace zorvane::desktop {
namespace {

// A child of this test program re-executes itself asking for its test list:
// the output shows that the same executable ran again with the new arguments.
TEST(Reexec, RunsThisExecutableAgainWithTheGivenArguments) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    (void)reexec_self({"again", "--gtest_list_tests", "--gtest_filter=Reexec.*"});
    ::_exit(99);
  }
  ::close(out[1]);
  std::string listed;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(listed.find("RunsThisExecutableAgainWithTheGivenArguments"), std::string::npos) << listed;
}

TEST(Reexec, KnowsTheRunningExecutable) {
  auto self = own_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->filename(), "zorvane_desktop_core_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*self));
}

TEST(Reexec, RefusesAnEmptyArgumentList) { EXPECT_FALSE(reexec_self({})); }

}  // namespace
}  // namespace zorvane::desktop
