/*
 * These tests check that a live sink records events from more than one thread with rendered
 * fields, and that its lifetime alone switches logging on and off.
 */
#include "zorvane/log/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvane::log {
namespace {

TEST(Log, CaptureSinkSeesEventsWithFieldsInDisplayForm) {
  CaptureSink sink;
  warn("zorvane::test", "Port in use", {{"service", "web"}, {"port", 8080}, {"ok", false}});
  // Joining before events() is read guarantees that the second event is recorded, and after the
  // first.
  std::thread([] { debug("zorvane::test", "from another thread"); }).join();
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "zorvane::test");
  EXPECT_EQ(events[0].line(), "Port in use service=web port=8080 ok=false");
  EXPECT_EQ(*events[0].field("port"), "8080");
  EXPECT_TRUE(sink.contains(Level::Debug, "from another thread"));
  EXPECT_FALSE(sink.contains(Level::Info, "from another thread"));
}

TEST(Log, NothingIsEnabledWithoutListeners) {
  // Holds only while the process has no subscriber installed and no other sink alive.
  EXPECT_FALSE(enabled(Level::Error));
  {
    CaptureSink sink;
    EXPECT_TRUE(enabled(Level::Trace));
  }
  EXPECT_FALSE(enabled(Level::Error));
}

}  // namespace
}  // namespace zorvane::log
