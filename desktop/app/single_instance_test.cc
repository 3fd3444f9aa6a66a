/*
 * Plays both sides of the claim in one process: a second bind of the same abstract name fails
 * there just as it would from another process, so repeated claims stand for later launches. The
 * first listener then counts the connections they left.
 */
#include "desktop/app/single_instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zorvane::desktop::app {
namespace {

// The process id keeps simultaneous test runs from taking each other's names.
std::string test_name(const char* what) { return fmt::format("zorvane-test-{}-{}", ::getpid(), what); }

TEST(SingleInstance, TheFirstClaimListensLaterOnesTellItAndStepAside) {
  const std::string name = test_name("claims");
  Result<std::optional<InstanceListener>> first = claim_single_instance(name);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first.value().has_value());
  InstanceListener& listener = *first.value();
  EXPECT_EQ(listener.accept_pending(), 0);
  EXPECT_TRUE(::fcntl(listener.fd(), F_GETFD) & FD_CLOEXEC);

  for (int launch = 0; launch < 2; ++launch) {
    Result<std::optional<InstanceListener>> later = claim_single_instance(name);
    ASSERT_TRUE(later.ok()) << later.error().to_string();
    EXPECT_FALSE(later.value().has_value());
  }
  // The senders have already closed their ends, but the connections stay queued until accepted.
  EXPECT_EQ(listener.accept_pending(), 2);
  EXPECT_EQ(listener.accept_pending(), 0);
}

TEST(SingleInstance, TheNameIsFreeAgainOnceItsHolderIsGone) {
  const std::string name = test_name("freed");
  {
    // The end of this block destroys the listener, which closes the socket and frees the name.
    Result<std::optional<InstanceListener>> first = claim_single_instance(name);
    ASSERT_TRUE(first.ok() && first.value().has_value());
  }
  Result<std::optional<InstanceListener>> again = claim_single_instance(name);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again.value().has_value());
}

TEST(SingleInstance, TheDefaultNameIsPerUser) {
  EXPECT_EQ(default_instance_name(), fmt::format("zorvane-desktop-{}", ::getuid()));
}

}  // namespace
}  // namespace zorvane::desktop::app
