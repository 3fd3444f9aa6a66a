// How a process ended, in the words the views and the WARN line use, and
// which ends count as unexpected.
#include "zorvane/reconciler/controller/exit_book.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/log/log.h"

namespace zorvane::reconciler {
namespace {

using log::CaptureSink;
using log::Level;

const Timestamp kAt = parse_rfc3339("2026-03-04T09:15:40.5Z").value();

struct DescribeCase {
  ProcessExit exit;
  std::string text;
};

class DescribeExit : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeExit, SaysHowItEndedAndWhen) {
  EXPECT_EQ(describe_exit(GetParam().exit), GetParam().text + " at 2026-03-04T09:15:40.500Z");
  EXPECT_EQ(describe_exit(GetParam().exit, false), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DescribeExit,
    ::testing::Values(DescribeCase{{7, true, 3, 0, kAt}, "exited with code 3"},
                      DescribeCase{{7, true, 0, 0, kAt}, "exited with code 0"},
                      DescribeCase{{7, false, 0, SIGKILL, kAt}, "killed by signal SIGKILL"},
                      DescribeCase{{7, false, 0, SIGSEGV, kAt}, "killed by signal SIGSEGV"},
                      DescribeCase{{7, false, 0, 200, kAt}, "killed by signal 200"}));

TEST(ExitBook, OnlyAnEndNoStopAskedForIsReportedAndEachIsKeptUntilTaken) {
  CaptureSink sink;
  ExitBook book;
  book.expect("stopped", 11);
  book.record("stopped", ProcessExit{11, false, 0, SIGTERM, kAt});
  book.record("crashed", ProcessExit{12, true, 3, 0, kAt});
  EXPECT_FALSE(sink.contains_text("Service 'stopped'"));
  EXPECT_TRUE(sink.contains(Level::Warn, "Service 'crashed' process 12 ended unexpectedly: exited with code 3"));

  EXPECT_EQ(book.find("crashed", 12), (ProcessExit{12, true, 3, 0, kAt}));
  EXPECT_FALSE(book.find("crashed", 13).has_value());  // another process of the name
  EXPECT_EQ(book.take("crashed", 12), (ProcessExit{12, true, 3, 0, kAt}));
  EXPECT_FALSE(book.find("crashed", 12).has_value());
  // The expectation was used up: the next end of that pid is a surprise.
  book.record("stopped", ProcessExit{11, true, 1, 0, kAt});
  EXPECT_TRUE(sink.contains(Level::Warn, "Service 'stopped' process 11 ended unexpectedly: exited with code 1"));
}

// A stop expects the end of one process of one service: the same pid under
// another name (a reused pid, another service's crash) is still reported.
struct ExpectCase {
  const char* what;
  const char* expected_name;
  std::uint32_t expected_pid;
  const char* ended_name;
  std::uint32_t ended_pid;
  bool warned;
};

class ExitBookExpectations : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(ExitBookExpectations, SilenceOnlyTheProcessTheStopNamed) {
  const ExpectCase& c = GetParam();
  CaptureSink sink;
  ExitBook book;
  book.watch(c.ended_name, c.ended_pid);
  book.expect(c.expected_name, c.expected_pid);
  book.record(c.ended_name, ProcessExit{c.ended_pid, false, 0, SIGSEGV, kAt});
  EXPECT_EQ(sink.contains_text("ended unexpectedly"), c.warned) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitBookExpectations,
    ::testing::Values(ExpectCase{"the stopped process", "api", 40, "api", 40, false},
                      ExpectCase{"another service's process with that pid", "api", 40, "web", 40, true},
                      ExpectCase{"another process of the service", "api", 40, "api", 41, true}));

// More ends between two passes than any fixed number: each service's last
// end is still there, and the book holds one entry per name.
TEST(ExitBook, KeepsTheLastEndOfEveryServiceAndOneEntryPerName) {
  CaptureSink sink;  // the 600 WARN lines
  ExitBook book;
  for (std::uint32_t i = 0; i < 300; ++i) {
    book.record("svc" + std::to_string(i), ProcessExit{1000 + i, true, 3, 0, kAt});
  }
  for (std::uint32_t pid = 2000; pid < 2300; ++pid) book.record("flapping", ProcessExit{pid, true, 1, 0, kAt});
  EXPECT_EQ(book.names(), 301u);
  for (std::uint32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(book.find("svc" + std::to_string(i), 1000 + i), (ProcessExit{1000 + i, true, 3, 0, kAt})) << i;
  }
  EXPECT_EQ(book.find("flapping", 2299), (ProcessExit{2299, true, 1, 0, kAt}));
  EXPECT_FALSE(book.find("flapping", 2298).has_value());
}

// Pruned to a manifest: names outside it go, except a process still watched,
// whose end (and whether a stop expected it) is still told right.
TEST(ExitBook, PruneKeepsTheManifestsNamesAndWhatIsStillWatched) {
  CaptureSink sink;
  ExitBook book;
  book.record("kept", ProcessExit{1, true, 0, 0, kAt});
  book.record("gone", ProcessExit{2, true, 0, 0, kAt});
  book.watch("orphan", 3);
  book.expect("orphan", 3);
  book.watch("running", 4);
  sink.clear();
  const std::uint64_t before = book.changes();
  book.prune([](std::string_view name) { return name == "kept"; });
  EXPECT_GT(book.changes(), before);
  EXPECT_TRUE(book.find("kept", 1).has_value());
  EXPECT_FALSE(book.find("gone", 2).has_value());
  EXPECT_EQ(book.names(), 3u);  // kept, and the two still watched
  EXPECT_EQ(book.watched(), (std::vector<std::pair<std::string, std::uint32_t>>{{"orphan", 3}, {"running", 4}}));
  book.record("orphan", ProcessExit{3, false, 0, SIGTERM, kAt});
  EXPECT_FALSE(sink.contains_text("ended unexpectedly"));
  book.prune([](std::string_view) { return false; });
  EXPECT_EQ(book.names(), 1u);  // "running", until its end is seen
}

}  // namespace
}  // namespace zorvane::reconciler
