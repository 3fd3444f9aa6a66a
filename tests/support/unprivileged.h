// Tests of what only a normal user meets. Users run the agent and the
// desktop application as themselves, and the kernel holds them to limits it
// waives for root or for any process with capabilities: the pipe buffer
// quota (fs.pipe-user-pages-soft, fs.pipe-max-size), a hard RLIMIT_NOFILE
// they cannot raise, file modes that keep another user's file closed. Such a
// test means nothing in a privileged process, so it skips there, and says
// which run carries it, the same way everywhere:
//
//   TEST(OutputPipeAsUser, AFullQuotaStillCarriesTheOutput) {
//     ZORVANE_SKIP_UNLESS_UNPRIVILEGED();
//     ...
//   }
//
// It also works in a fixture's SetUp, which then skips every test of it.
//
// The unprivileged run. As a normal user the ordinary run already is it.
// When ctest runs as root (CI does), the ctest entries labelled
// `unprivileged` (unprivileged_<group>, cmake/Tests.cmake) run the tests
// that start the real agent or real services a second time, as a system
// user of their own with a fresh HOME and TMPDIR and no capabilities
// (tests/support/as_user.sh); `ctest -L unprivileged` runs only them.
//
// How a test gets into the unprivileged run: every test of the agent's
// executable (src/agent) is in it; in the reconciler's (controller, loop,
// discovery, state), the orchestrator's, the platform's and the desktop
// core's test executables, every test whose suite name ends in `AsUser` is
// in it, wherever its file sits (the groups' filters hold `*AsUser.*` and
// `*AsUser/*`). Any other suite joins by being named in one of the groups of
// cmake/Tests.cmake (zorvane_unprivileged_tests).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane::testing {

// Why this process does not stand for a normal user (effective uid 0, or
// capabilities in its effective set, as inside a user namespace that maps
// it to root), or nothing when it does.
std::optional<std::string> privileged_reason();

}  // namespace zorvane::testing

// Skips the current test with the reason when the process is privileged.
#define ZORVANE_SKIP_UNLESS_UNPRIVILEGED()                                                   \
  switch (0)                                                                                 \
  case 0:                                                                                    \
  default:                                                                                   \
    if (const std::optional<std::string> zorvane_privileged_ = ::zorvane::testing::privileged_reason(); \
        !zorvane_privileged_) {                                                              \
    } else                                                                                   \
      GTEST_SKIP() << *zorvane_privileged_
