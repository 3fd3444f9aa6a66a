#include "zorvane/runtime/socket_read.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_async.h"

namespace zorvane::runtime {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair: `server` is read with read_some, `client` is
// written to with blocking calls.
struct Pair {
  asio::io_context io;
  tcp::socket server{io}, client{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }
};

struct Step {
  std::string send_before;   // sent (and left to arrive) before the read starts
  std::string send_after;    // sent 20 ms after the read has started
  size_t room;               // the read's buffer
  std::string expect_bytes;  // what the read gives
  error_code expect_error = {};
  bool close_before = false;  // the client closes after send_before
  // After send_before the loop runs (a timer wait) and takes the readiness
  // event before the read starts; otherwise it is busy and the event waits.
  bool loop_runs_meanwhile = false;
};

struct ReadCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadSome : public ::testing::TestWithParam<ReadCase> {};

// Every read ends with what the socket has for it, whether its bytes came
// before it started (the readiness event already taken by an earlier read)
// or after, and whether the read before it came back short or filled its
// buffer. A read that waited for an event that had already passed would
// hang here.
TEST_P(ReadSome, GivesWhatArrivesBeforeOrAfterItStarts) {
  Pair pair;
  std::vector<std::string> got;
  std::vector<error_code> errors;
  bool done = false;
  auto reads = [&]() -> asio::awaitable<void> {
    for (const Step& step : GetParam().steps) {
      if (!step.send_before.empty() || step.close_before) {
        pair.send(step.send_before);
        if (step.close_before) pair.client.close();
        if (step.loop_runs_meanwhile) {
          asio::steady_timer pause(pair.io, 20ms);
          (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
      std::thread late;
      if (!step.send_after.empty()) {
        late = std::thread([&pair, bytes = step.send_after] {
          std::this_thread::sleep_for(20ms);
          pair.send(bytes);
        });
      }
      std::string room(step.room, '\0');
      error_code ec;
      const size_t n = co_await read_some(pair.server, asio::buffer(room), asio::redirect_error(asio::use_awaitable, ec));
      if (late.joinable()) late.join();
      got.push_back(room.substr(0, n));
      errors.push_back(ec);
    }
    done = true;
  };
  asio::co_spawn(pair.io, reads(), asio::detached);
  pair.io.run_for(testing::kHangGuard);
  ASSERT_TRUE(done) << "a read never completed";
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    EXPECT_EQ(got[i], GetParam().steps[i].expect_bytes) << "read " << i;
    EXPECT_EQ(errors[i], GetParam().steps[i].expect_error) << "read " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSome,
    ::testing::Values(
        ReadCase{"ShortThenArrivedBeforeTheNextRead",
                 {{"GET", "", 64, "GET"}, {"next", "", 64, "next"}, {"", "later", 64, "later"}}},
        ReadCase{"ShortThenArrivedAndSignalledBeforeTheNextRead",
                 {{"GET", "", 64, "GET"},
                  {"next", "", 64, "next", {}, false, true},
                  {"", "later", 64, "later"},
                  {"again", "", 64, "again", {}, false, true}}},
        ReadCase{"ShortThenArrivingWhileTheNextWaits",
                 {{"", "one", 64, "one"}, {"", "two", 64, "two"}, {"three", "", 64, "three"}}},
        ReadCase{"FullBuffersThenTheRest", {{"abcdefgh", "", 4, "abcd"}, {"", "", 4, "efgh"}, {"", "ij", 4, "ij"}}},
        ReadCase{"TheEndOfTheStreamAfterTheLastBytes",
                 {{"last", "", 64, "last"}, {"", "", 64, "", asio::error::eof, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The peer's close after the last bytes, and a reset, end a read that waits
// after a short one; so does a shutdown of the descriptor from another
// thread, which is how a connection's watchdog ends its task's wait.
TEST(ReadSome, AWaitingReadEndsWhenThePeerClosesOrTheDescriptorIsShutDown) {
  struct End {
    const char* name;
    std::function<void(Pair&)> end;
    error_code expect;
  };
  const std::vector<End> ends = {
      {"peer closes", [](Pair& p) { p.client.close(); }, asio::error::eof},
      {"peer resets",
       [](Pair& p) {
         p.client.set_option(asio::socket_base::linger(true, 0));
         p.client.close();
       },
       asio::error::connection_reset},
      {"descriptor shut down", [](Pair& p) { ::shutdown(p.server.native_handle(), SHUT_RDWR); }, asio::error::eof},
  };
  for (const End& end : ends) {
    Pair pair;
    error_code first, second;
    bool done = false;
    auto reads = [&]() -> asio::awaitable<void> {
      pair.send("x");
      std::string room(64, '\0');
      (void)co_await read_some(pair.server, asio::buffer(room), asio::redirect_error(asio::use_awaitable, first));
      std::thread ender([&] {
        std::this_thread::sleep_for(20ms);
        end.end(pair);
      });
      (void)co_await read_some(pair.server, asio::buffer(room), asio::redirect_error(asio::use_awaitable, second));
      ender.join();
      done = true;
    };
    asio::co_spawn(pair.io, reads(), asio::detached);
    pair.io.run_for(testing::kHangGuard);
    ASSERT_TRUE(done) << end.name;
    EXPECT_FALSE(first) << end.name;
    EXPECT_EQ(second, end.expect) << end.name;
  }
}

}  // namespace
}  // namespace zorvane::runtime
