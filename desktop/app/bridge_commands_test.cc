/*
 * Checks the parser with a table of messages, then the routing through a fixture that joins a
 * recording opener to a lambda in the shell's place. The fixture's call() takes raw JSON through
 * parse_bridge_call first, so the routing tests use the same text a page would post. Looking at
 * both recorders shows that a call reached one side and left the other alone.
 */
#include "desktop/app/bridge_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/run_async.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::desktop::app {
namespace {

TEST(BridgeCall, ReadsCommandAndArgsAndRefusesAnythingElse) {
  struct Case {
    const char* json;
    bool ok;
    const char* command;
  };
  // The first three rows have args that is null, an object and absent. Each later row breaks one
  // rule: no command, a command that is a number, args that is an array, an array at the top
  // level, and text that is not JSON.
  const Case cases[] = {
      {R"({"command":"check_service_status","args":null})", true, "check_service_status"},
      {R"({"command":"plugin:opener|open_url","args":{"url":"http://x.test"}})", true, "plugin:opener|open_url"},
      {R"({"command":"setup_daemon_service"})", true, "setup_daemon_service"},
      {R"({"args":{}})", false, ""},
      {R"({"command":7})", false, ""},
      {R"({"command":"x","args":[1]})", false, ""},
      {R"(["command"])", false, ""},
      {"not json", false, ""},
  };
  for (const Case& c : cases) {
    Result<BridgeCall> call = parse_bridge_call(c.json);
    // Stops the test on a mismatch, so value() below is read only from a call that succeeded.
    ASSERT_EQ(call.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(call.value().command, c.command);
    }
  }
}

class RecordingUrlOpener final : public UrlOpener {
 public:
  Result<void> open(std::string_view url) override {
    // Recorded before the failure is returned, so a test can see that the opener was asked even
    // when the reply is a rejection.
    opened.emplace_back(url);
    if (fail) return shell_error("Failed to open URL: the opener is broken");
    return ok();
  }
  std::vector<std::string> opened;
  bool fail = false;
};

class Bridge : public ::testing::Test {
 protected:
  CommandReply call(const std::string& json) {
    Result<BridgeCall> parsed = parse_bridge_call(json);
    EXPECT_TRUE(parsed.ok()) << json;
    return testing::run_async(rt_, bridge_.call(std::move(parsed).value()));
  }

  // Members are built in this order and destroyed in reverse. The bridge keeps a reference to
  // opener_ and its lambda writes to shell_calls_, so both have to be declared before bridge_.
  runtime::Runtime rt_{2};
  RecordingUrlOpener opener_;
  std::vector<std::string> shell_calls_;
  BridgeCommands bridge_{[this](std::string command) -> boost::asio::awaitable<CommandReply> {
                           shell_calls_.push_back(command);
                           co_return CommandReply{true, R"({"installed":false,"running":false})"};
                         },
                         opener_};
};

TEST_F(Bridge, OpenUrlGoesToTheOpenerAndAnswersNull) {
  const CommandReply reply = call(R"({"command":"plugin:opener|open_url","args":{"url":"http://192.168.1.5:8080"}})");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, "null");
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"http://192.168.1.5:8080"});
  EXPECT_TRUE(shell_calls_.empty());
}

TEST_F(Bridge, OpenUrlRejectsWithTheOpenersTextOrForAMissingUrl) {
  opener_.fail = true;
  CommandReply reply = call(R"({"command":"plugin:opener|open_url","args":{"url":"http://x.test"}})");
  EXPECT_FALSE(reply.ok);
  // The error text travels as a JSON string, so its quotes are part of the expected reply.
  EXPECT_EQ(reply.json, R"("Failed to open URL: the opener is broken")");
  reply = call(R"({"command":"plugin:opener|open_url","args":{"href":"http://x.test"}})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, R"("Failed to open URL: no url given")");
  // The count stays at one: the first call reached the opener and failed there, while the second
  // carried href instead of url and was rejected before the opener was asked.
  EXPECT_EQ(opener_.opened.size(), 1u);
}

TEST_F(Bridge, EveryOtherCommandIsTheShells) {
  const CommandReply reply = call(R"({"command":"check_service_status","args":{}})");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, R"({"installed":false,"running":false})");
  EXPECT_EQ(shell_calls_, std::vector<std::string>{"check_service_status"});
  EXPECT_TRUE(opener_.opened.empty());
}

}  // namespace
}  // namespace zorvane::desktop::app
