// How a process ended, in the words the views and the WARN line use, and
// which ends count as unexpected.
#include "zorvane/reconciler/controller/exit_book.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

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
  book.expect(11);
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

}  // namespace
}  // namespace zorvane::reconciler
