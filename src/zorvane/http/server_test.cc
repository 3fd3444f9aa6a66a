#include "zorvane/http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fd_count.h"
#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/many_clients.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::RawConnection;

// Counts up to `size` bytes of 'x', in pieces.
class CountingSource final : public BodySource {
 public:
  explicit CountingSource(size_t size) : left_(size) {}
  Result<size_t> read(char* out, size_t capacity) override {
    const size_t n = std::min({capacity, left_, size_t{1000}});
    std::fill(out, out + n, 'x');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

constexpr size_t kBig = 8 << 20;
constexpr size_t kSized = 16 * 1024;

// The handler the tests talk to:
//   /echo    -> "METHOD target body=N too_large=0|1 [x-test]" (body limit 100)
//   /body    -> the request body itself
//   /stream  -> 5000 bytes of unknown length
//   /big     -> 8 MiB from memory
//   /file    -> 8 MiB from a file (sent with sendfile)
//   /slow    -> waits until `release` is cancelled, then "done"
//   /host    -> "target host=value" (every Host field the handler sees)
//   /peer    -> the client's address as the handler sees it
//   /thread  -> a number naming the thread that answers
//   /sized   -> 16 KiB, noting what the client had read (client_read) then
// Answering `at_once`, it gives every answer but /slow's from answer_now()
// (the core then makes no coroutine for it, and on a new connection
// answers before anything is made for the connection); else all from
// handle().
class TestHandler final : public Handler {
 public:
  TestHandler(std::filesystem::path file, bool strand, bool at_once)
      : file_(std::move(file)), strand_(strand), at_once_(at_once) {}

  uint64_t body_limit(const Request&) const override { return 100; }
  bool needs_strand() const override { return strand_; }

  std::optional<Response> answer_now(Request& req) override {
    if (!at_once_ || req.path() == "/slow") return std::nullopt;
    return answer(req);
  }

  boost::asio::awaitable<Response> handle(Request& req) override {
    if (req.path() == "/slow") {
      ++slow_started;
      (void)co_await release.async_wait();
      co_return Response::with_text(200, "text/plain", "done");
    }
    co_return answer(req);
  }

  std::atomic<int> slow_started{0};
  runtime::CancelToken release;
  // /sized: what the test's client had read when each call began.
  std::atomic<size_t> client_read{0};
  std::mutex mu;
  std::vector<size_t> read_at_call;

 private:
  // Every answer but /slow's.
  Response answer(Request& req) {
    const std::string_view path = req.path();
    if (path == "/stream") {
      Response res;
      res.body = Body::stream(std::make_unique<CountingSource>(5000));
      return res;
    }
    if (path == "/big") return Response::with_text(200, "text/plain", std::string(kBig, 'b'));
    if (path == "/file") {
      auto opened = OpenFile::open(file_.string());
      if (!opened) return Response::empty(500);
      Response res;
      res.body = Body::file(std::move(opened).value(), 0, kBig);
      return res;
    }
    if (path == "/body") return Response::with_text(200, "text/plain", req.body);
    if (path == "/throw") throw std::runtime_error("boom");
    if (path == "/peer") return Response::with_text(200, "text/plain", req.remote_address);
    if (path == "/sized") {
      {
        std::lock_guard lock(mu);
        read_at_call.push_back(client_read.load());
      }
      return Response::with_text(200, "text/plain", std::string(kSized, 's'));
    }
    if (path == "/thread") {
      return Response::with_text(200, "text/plain",
                                 std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    }
    if (path == "/host") {
      std::string text = req.target + " host=";
      for (const auto& field : req.headers) {
        if (iequals(field.name, "host")) text += "[" + field.value + "]";
      }
      return Response::with_text(200, "text/plain", text);
    }
    std::string text = req.method + " " + req.target + " body=" + std::to_string(req.body.size()) +
                       " too_large=" + (req.body_too_large ? "1" : "0");
    if (req.headers.contains("X-Test")) text += " " + std::string(req.headers.get("x-test"));
    return Response::with_text(200, "text/plain", text);
  }

  std::filesystem::path file_;
  bool strand_;
  bool at_once_;
};

// Where the connections run.
enum class Placement {
  kLoops,     // on the runtime's connection loops (the handler asks for a strand)
  kStrand,    // on the shared executor, a strand per connection
  kExecutor,  // on the shared executor itself (the handler needs no strand)
};

struct Setting {
  Placement placement;
  bool at_once;  // the handler answers from answer_now() (TestHandler)
};

// Every case runs in each placement, with answers from the handler's
// coroutine and at once.
class ServerTest : public ::testing::TestWithParam<Setting> {
 protected:
  ServerTest() {
    // A reactor's own descriptors come with its first socket: open one on
    // each context now, so that descriptor counts taken in a test see only
    // connections.
    boost::asio::ip::tcp::socket warm(rt_.context());
    warm.open(boost::asio::ip::tcp::v4());
    for (const auto& loop : rt_.connection_executors()) {
      boost::asio::ip::tcp::socket on_loop(loop);
      on_loop.open(boost::asio::ip::tcp::v4());
    }
    rt_.start();
  }

  bool handler_needs_strand() const { return GetParam().placement != Placement::kExecutor; }
  std::shared_ptr<TestHandler> make_handler() const {
    return std::make_shared<TestHandler>(dir_ / "big.bin", handler_needs_strand(), GetParam().at_once);
  }

  void start(ServerOptions options = {}) {
    if (!std::filesystem::exists(dir_ / "big.bin")) testing::write_file(dir_ / "big.bin", std::string(kBig, 'f'));
    options.connection_loops = GetParam().placement == Placement::kLoops;
    handler_ = make_handler();
    auto bound = Server::bind(rt_.executor(), "127.0.0.1", 0, handler_, options);
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    server_ = std::move(bound).value();
    server_->start();
  }
  void TearDown() override {
    if (server_) {
      if (handler_) handler_->release.cancel();
      server_->shutdown();
      EXPECT_TRUE(finish());
    }
  }
  // Waits (bounded) for the server to have finished after its shutdown.
  bool finish() { return testing::run_async(rt_, runtime::with_timeout(10s, server_->wait())); }
  uint16_t port() const { return server_->port(); }
  // The server still answers a fresh client.
  void expect_serving() {
    const auto reply = testing::http_request(port(), "/echo");
    EXPECT_EQ(reply.status, 200) << reply.error;
  }

  // Waits (bounded by the hang guard) until `condition` holds.
  void eventually(std::function<bool()> condition) {
    testing::run_async(rt_, testing::eventually(std::move(condition)));
  }

  testing::TempDir dir_;
  runtime::Runtime rt_{2};
  std::shared_ptr<TestHandler> handler_;
  std::shared_ptr<Server> server_;
};

// A string literal with its NUL bytes.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string body_of(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string setting_name(const ::testing::TestParamInfo<Setting>& info) {
  std::string name;
  switch (info.param.placement) {
    case Placement::kLoops: name = "Loops"; break;
    case Placement::kStrand: name = "Strand"; break;
    case Placement::kExecutor: name = "Executor"; break;
  }
  return name + (info.param.at_once ? "AtOnce" : "InTask");
}

INSTANTIATE_TEST_SUITE_P(Connections, ServerTest,
                         ::testing::Values(Setting{Placement::kLoops, false}, Setting{Placement::kStrand, false},
                                           Setting{Placement::kExecutor, false}, Setting{Placement::kLoops, true},
                                           Setting{Placement::kStrand, true}, Setting{Placement::kExecutor, true}),
                         setting_name);

TEST_P(ServerTest, KeepAlivePipeliningAndHead) {
  start();
  RawConnection c(port());
  ASSERT_TRUE(c.connected());
  // Two pipelined requests in one write, then a HEAD on the same connection.
  ASSERT_TRUE(c.send("GET /echo?a=1 HTTP/1.1\r\nHost: x\r\nX-Test: one\r\n\r\n"
                     "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = c.read_response(5s);
  const std::string second = c.read_response(5s);
  EXPECT_EQ(body_of(first), "GET /echo?a=1 body=0 too_large=0 one");
  EXPECT_EQ(body_of(second), "GET /echo body=0 too_large=0");
  ASSERT_TRUE(c.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5s);
  EXPECT_NE(head.find("content-length: 29\r\n"), std::string::npos) << head;  // "HEAD /echo body=0 too_large=0"
  EXPECT_EQ(body_of(head), "");
  // Still open: one more.
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string rest;
  EXPECT_TRUE(c.wait_closed(5s, &rest));
  EXPECT_NE(rest.find("connection: close"), std::string::npos);

  // HTTP/1.0 without keep-alive: closed after the answer.
  RawConnection old(port());
  ASSERT_TRUE(old.send("GET /echo HTTP/1.0\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(old.wait_closed(5s, &got));
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
}

// A head that arrives in pieces is parsed once its end is there, whether the
// first piece already held the whole request line or ended inside a field;
// a pipelined request right behind it is served too.
TEST_P(ServerTest, AHeadArrivingInPiecesIsServed) {
  start();
  const std::vector<std::pair<std::string, std::string>> splits = {
      {"GET /echo HTTP/1.1\r\nHo", "st: x\r\nX-Test: two\r\n\r\n"},
      {"GET /echo HTTP/1.1\r\n", "Host: x\r\nX-Test: two\r\n\r\n"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-Test: two\r\n\r", "\n"},
      // A later minor version, mended whichever piece completes its line.
      {"GET /echo HTTP/1", ".2\r\nHost: x\r\nX-Test: two\r\n\r\n"},
      {"GET /echo HTTP/1.2\r\nHo", "st: x\r\nX-Test: two\r\n\r\n"},
  };
  for (const auto& [first, rest] : splits) {
    SCOPED_TRACE(first);
    RawConnection c(port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(first));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.send(rest + "GET /echo?b=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body_of(c.read_response(5s)), "GET /echo body=0 too_large=0 two");
    EXPECT_EQ(body_of(c.read_response(5s)), "GET /echo?b=2 body=0 too_large=0");
  }
}

TEST_P(ServerTest, BodyIsReadWithinTheHandlersLimit) {
  start();
  struct Row {
    const char* name;
    std::string request;
    std::string body;  // expected echo
    bool closes;
  };
  const std::string fits(100, 'a');
  const std::vector<Row> rows = {
      {"length within limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + fits,
       "POST /echo body=100 too_large=0", false},
      {"length over limit, body unread",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + fits + "a",
       "POST /echo body=0 too_large=1", true},
      {"chunked within limit", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "POST /echo body=5 too_large=0", false},
      {"chunked over limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + fits + "\r\n1\r\nz\r\n0\r\n\r\n",
       "POST /echo body=0 too_large=1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(port());
    ASSERT_TRUE(c.send(row.request));
    const std::string res = c.read_response(5s);
    EXPECT_EQ(body_of(res), row.body);
    if (row.closes) {
      EXPECT_NE(res.find("connection: close"), std::string::npos);
      EXPECT_TRUE(c.wait_closed(5s));
    } else {
      ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(body_of(c.read_response(5s)), "GET /echo body=0 too_large=0");
    }
  }
  // Expect: 100-continue gets its interim answer before the body is sent.
  HttpRequest post;
  post.method = "POST";
  post.body = "0123456789";
  post.headers = {"Expect: 100-continue"};
  EXPECT_EQ(testing::http_request(port(), "/body", post).body, "0123456789");
}

TEST_P(ServerTest, StreamsAreChunkedOrCloseDelimited) {
  start();
  const auto reply = testing::http_request(port(), "/stream");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
  EXPECT_EQ(reply.body, std::string(5000, 'x'));

  RawConnection old(port());
  ASSERT_TRUE(old.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(old.wait_closed(5s, &got));
  EXPECT_EQ(body_of(got), std::string(5000, 'x'));
}

TEST_P(ServerTest, BadInputIsAnsweredOrClosedAndOthersAreStillServed) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  options.header_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.body_timeout = 300ms;
  start(options);
  struct Row {
    const char* name;
    std::string bytes;
    std::string answer_prefix;  // "" when the connection just closes
  };
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Row> rows = {
      {"over-long header", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"NUL in a header", bytes("GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"), "HTTP/1.1 400 "},
      {"NUL in the target", bytes("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 400 "},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
      {"slowloris: a head that never ends", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: ", ""},
      {"silent client", "", ""},
      {"half a body, then silence", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nhalf",
       "HTTP/1.1 408 "},
      {"half a chunked body, then silence", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nha",
       "HTTP/1.1 408 "},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 "},
      // A body whose end the core cannot tell: refused before any byte after
      // the head is read, so the request behind it (which a coding that is
      // not chunked would leave as the "next request") is never served.
      {"Transfer-Encoding gzip", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"Transfer-Encoding identity", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"gzip then chunked, in two fields",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 501 "},
      {"on a GET", "GET /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "HTTP/1.1 501 "},
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"chunked with a parameter",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;x=1\r\n\r\n" + smuggled, "HTTP/1.1 400 "},
      {"no coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n" + smuggled, "HTTP/1.1 400 "},
      {"beside Content-Length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(port());
    ASSERT_TRUE(c.connected());
    if (!row.bytes.empty()) c.send(row.bytes);
    std::string got;
    if (row.answer_prefix == "HTTP/1.1 500 ") {
      got = c.read_response(5s);
    } else {
      EXPECT_TRUE(c.wait_closed(5s, &got));
    }
    EXPECT_EQ(got.substr(0, row.answer_prefix.size()), row.answer_prefix) << got;
    // One answer at most: nothing after a refused request is served.
    EXPECT_LE(count_of(got, "HTTP/1.1 "), 1u) << got;
    // The core's refusals say why in a line of text; its 408 is empty.
    const std::string status = got.size() >= 12 ? got.substr(9, 3) : "";
    if (status == "400" || status == "431" || status == "501") {
      EXPECT_NE(got.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
      EXPECT_TRUE(body_of(got).ends_with("\n") && body_of(got).size() > 1) << got;
    } else if (status == "408") {
      EXPECT_EQ(body_of(got), "");
    }
    expect_serving();
  }
  // Over HTTP/2 the time-out is the stream's: 408 on it, and the
  // connection goes on.
  const testing::H2Answer h2 = testing::h2_request_with_partial_body(port(), "POST", "/echo", {}, "half", 50, 5s);
  EXPECT_EQ(h2.status, 408);
  EXPECT_TRUE(h2.stream_closed);
  EXPECT_FALSE(h2.connection_closed);
  EXPECT_FALSE(h2.goaway);
  expect_serving();
}

// A handler that throws is answered 500 and logged as the HTTP core's
// ERROR "Request handler failed", with the exception's text and the path.
TEST_P(ServerTest, AHandlerThatThrowsIsLoggedUnderTheHttpTarget) {
  start();
  log::CaptureSink logs;
  RawConnection c(port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = c.read_response(5s);
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 500 ") << got;
  size_t failures = 0;
  for (const auto& e : logs.events()) {
    if (e.message != "Request handler failed") continue;
    ++failures;
    EXPECT_EQ(e.target, "zorvane::http");
    EXPECT_EQ(e.level, log::Level::Error);
    ASSERT_NE(e.field("error"), nullptr);
    EXPECT_EQ(*e.field("error"), "boom");
    ASSERT_NE(e.field("path"), nullptr);
    EXPECT_EQ(*e.field("path"), "/throw");
  }
  EXPECT_EQ(failures, 1u);
}

// A connection takes up its next pipelined request only once the answer
// before it has been sent whole: a client that reads slowly (through a
// small receive window) has each answer made only after it has taken in
// nearly all of the one before, instead of having answer after answer made
// into the server's socket while it reads nothing.
TEST_P(ServerTest, APipelinedRequestIsTakenUpOnceTheAnswerBeforeItIsSent) {
  start();
  constexpr size_t kAnswers = 4;
  std::string pipeline;
  for (size_t i = 0; i + 1 < kAnswers; ++i) pipeline += "GET /sized HTTP/1.1\r\nHost: x\r\n\r\n";
  pipeline += "GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.open(boost::asio::ip::tcp::v4());
  constexpr int kWindow = 4096;  // the kernel doubles it for its own use
  client.set_option(boost::asio::socket_base::receive_buffer_size(kWindow));
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  boost::asio::write(client, boost::asio::buffer(pipeline));
  // Read in small pieces, a little at a time, until the server closes.
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangGuard;
  std::array<char, 1024> piece;
  boost::system::error_code ec;
  while (!ec && std::chrono::steady_clock::now() < give_up) {
    handler_->client_read += client.read_some(boost::asio::buffer(piece), ec);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(ec, boost::asio::error::eof);
  std::lock_guard lock(handler_->mu);
  ASSERT_EQ(handler_->read_at_call.size(), kAnswers);
  // What the client had not read yet of the answers before: at most what
  // its receive buffer holds (twice kWindow), less than one answer.
  for (size_t k = 1; k < kAnswers; ++k) {
    EXPECT_GE(handler_->read_at_call[k] + 3 * kWindow, k * kSized) << "answer " << k;
  }
}

// The request target and the Host field as RFC 9112 section 3.2 has a
// server check them: a handler sees an origin-form target and, for HTTP/1.1,
// exactly one valid Host value; every other head is answered 400.
TEST_P(ServerTest, RequestTargetAndHostRules) {
  start();
  struct Row {
    const char* name;
    std::string head;  // request line and fields, without the blank line
    std::string seen;  // what /host answers; "" means 400
  };
  const std::vector<Row> rows = {
      {"origin form", "GET /host?a=1 HTTP/1.1\r\nHost: example.test", "/host?a=1 host=[example.test]"},
      {"absolute form", "GET http://127.0.0.1/host HTTP/1.1\r\nHost: 127.0.0.1", "/host host=[127.0.0.1]"},
      {"absolute form names the host", "GET http://127.0.0.1:7333/host?q HTTP/1.1\r\nHost: other",
       "/host?q host=[127.0.0.1:7333]"},
      {"absolute form without Host", "GET https://localhost/host HTTP/1.1", "/host host=[localhost]"},
      {"absolute form, scheme in capitals", "GET HTTP://h/host HTTP/1.1\r\nHost: h", "/host host=[h]"},
      {"absolute form without a path", "GET http://h HTTP/1.1\r\nHost: h", "GET / body=0 too_large=0"},
      {"absolute form with only a query", "GET http://h?x=1 HTTP/1.1\r\nHost: h", "GET /?x=1 body=0 too_large=0"},
      {"absolute form with user information", "GET http://user@h/host HTTP/1.1\r\nHost: h", ""},
      {"absolute form, empty authority", "GET http:///host HTTP/1.1\r\nHost: h", ""},
      {"absolute form, another scheme", "GET ftp://h/host HTTP/1.1\r\nHost: h", ""},
      {"absolute form with two Host fields", "GET http://h/host HTTP/1.1\r\nHost: h\r\nHost: h", ""},
      {"target of no form", "GET host HTTP/1.1\r\nHost: h", ""},
      {"no Host", "GET /host HTTP/1.1", ""},
      {"two Host fields", "GET /host HTTP/1.1\r\nHost: a\r\nHost: a", ""},
      {"two Host fields, HTTP/1.0", "GET /host HTTP/1.0\r\nHost: a\r\nHost: b", ""},
      {"HTTP/1.0 without Host", "GET /host HTTP/1.0", "/host host="},
      {"empty Host", "GET /host HTTP/1.1\r\nHost:", ""},
      {"Host with a space", "GET /host HTTP/1.1\r\nHost: a b", ""},
      {"Host with a slash", "GET /host HTTP/1.1\r\nHost: a/b", ""},
      {"Host with user information", "GET /host HTTP/1.1\r\nHost: u@a", ""},
      {"Host with a port that is no number", "GET /host HTTP/1.1\r\nHost: a:b", ""},
      {"Host with two colons", "GET /host HTTP/1.1\r\nHost: a:1:2", ""},
      {"Host with a bad escape", "GET /host HTTP/1.1\r\nHost: a%2", ""},
      {"Host, unclosed IP literal", "GET /host HTTP/1.1\r\nHost: [::1", ""},
      {"Host, IP literal that is no address", "GET /host HTTP/1.1\r\nHost: [zz::1]", ""},
      {"Host with a port", "GET /host HTTP/1.1\r\nHost: localhost:7333", "/host host=[localhost:7333]"},
      {"Host with an empty port", "GET /host HTTP/1.1\r\nHost: localhost:", "/host host=[localhost:]"},
      {"Host, IPv6 literal", "GET /host HTTP/1.1\r\nHost: [::1]:7333", "/host host=[[::1]:7333]"},
      {"Host, escapes and sub-delims", "GET /host HTTP/1.1\r\nHost: a%41-b_c~d!$&'()*+,;=",
       "/host host=[a%41-b_c~d!$&'()*+,;=]"},
      // A later minor version of HTTP/1 is answered as 1.1, Host rule included.
      {"HTTP/1.2", "GET /host HTTP/1.2\r\nHost: h", "/host host=[h]"},
      {"HTTP/1.9, head for the general parser", "GET /host HTTP/1.9\r\nHost: h\r\nContent-Length: 0", "/host host=[h]"},
      {"HTTP/1.2 without Host", "GET /host HTTP/1.2", ""},
      {"HTTP/2.0 in a request line", "GET /host HTTP/2.0\r\nHost: h", ""},
      {"HTTP/1.10", "GET /host HTTP/1.10\r\nHost: h", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(port());
    ASSERT_TRUE(c.send(row.head + "\r\nConnection: close\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(c.wait_closed(5s, &got));
    if (row.seen.empty()) {
      EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 400 ") << got;
    } else {
      EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 200 ") << got;
      EXPECT_EQ(body_of(got), row.seen);
    }
  }
  expect_serving();
}

TEST_P(ServerTest, TenThousandConcurrentConnectionsAndNoDescriptorLeft) {
  // The server's side needs a descriptor per connection.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kNeeded = 10000 + 1024;
  if (limit.rlim_cur < kNeeded) {
    if (limit.rlim_max < kNeeded) GTEST_SKIP() << "the descriptor limit is below " << kNeeded;
    limit.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  // Counted once the server runs and libcurl has made a transfer: what
  // either keeps for good is there before, and whatever of it closes by the
  // end is no leak.
  start();
  expect_serving();
  const testing::FdSnapshot before = testing::open_fds();
  const int good = testing::run_concurrent_clients(port(), 10000, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                                   "HTTP/1.1 200 ", 60s);
  EXPECT_EQ(good, 10000);
  expect_serving();
  server_->shutdown();
  ASSERT_TRUE(finish());
  EXPECT_EQ(server_->open_connections(), 0u);
  server_.reset();
  EXPECT_EQ(testing::fds_opened_since(before), std::vector<std::string>{});
}

TEST_P(ServerTest, ClientDisappearingMidResponse) {
  testing::write_file(dir_ / "big.bin", std::string(kBig, 'f'));
  start();
  expect_serving();
  const testing::FdSnapshot before = testing::open_fds();
  // From memory, as a stream, and from a file (where a vanished peer must
  // not raise a SIGPIPE that ends the process).
  const char* const paths[] = {"/big", "/stream", "/file"};
  for (int i = 0; i < 30; ++i) {
    RawConnection c(port());
    ASSERT_TRUE(c.send(std::string("GET ") + paths[i % 3] + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.read_until([](const std::string& s) { return s.size() > 100; }, 5s);
    c.close();  // with most of the answer unread
  }
  expect_serving();
  server_->shutdown();
  ASSERT_TRUE(finish());
  server_.reset();
  EXPECT_EQ(testing::fds_opened_since(before), std::vector<std::string>{});
}

TEST_P(ServerTest, GracefulShutdownClosesIdleAndFinishesInFlight) {
  start();
  RawConnection idle(port());
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  idle.read_response(5s);  // now an idle keep-alive connection

  // An idle HTTP/2 connection: the preface and an empty SETTINGS frame,
  // answered by the server's own SETTINGS.
  RawConnection idle_h2(port());
  ASSERT_TRUE(idle_h2.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + bytes("\0\0\0\4\0\0\0\0\0")));
  EXPECT_GE(idle_h2.read_until([](const std::string& s) { return s.size() >= 9; }, 5s).size(), 9u);

  RawConnection busy(port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  eventually([&] { return handler_->slow_started == 1; });

  server_->shutdown();
  EXPECT_TRUE(idle.wait_closed(5s));
  EXPECT_TRUE(idle_h2.wait_closed(5s));  // after a GOAWAY
  // The listener closes at once (on its own strand).
  const uint16_t listening = port();
  eventually([listening] { return !RawConnection(listening).connected(); });
  EXPECT_FALSE(server_->finished());  // the slow request is still running

  handler_->release.cancel();
  std::string got;
  EXPECT_TRUE(busy.wait_closed(5s, &got));
  EXPECT_EQ(body_of(got), "done");
  EXPECT_NE(got.find("connection: close"), std::string::npos);
  EXPECT_TRUE(finish());
}

// The send time-out counts from the last progress, not from the answer's start.
TEST_P(ServerTest, SlowReaderIsServedAndAStalledOneIsCutOff) {
  ServerOptions options;
  options.io_timeout = 1s;
  start(options);
  for (const char* path : {"/big", "/file"}) {
    SCOPED_TRACE(path);
    RawConnection slow(port());
    ASSERT_TRUE(slow.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // 8 MiB at 512 KiB every 100 ms: well over the time-out in all.
    std::string got;
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      std::string piece = slow.read_until([](const std::string& s) { return s.size() >= 512 * 1024; }, 5s);
      closed = piece.empty();
      got += piece;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(body_of(got).size(), kBig);
  }

  RawConnection stalled(port());
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));  // and never read
  eventually([&] { return server_->open_connections() == 0; });
  expect_serving();
}

TEST_P(ServerTest, ClientsWaitingBeforeTheStartAndBeyondOneAcceptBatchAreAllServed) {
  // More clients than one wake-up of the listener takes, all connected
  // before the server accepts, and nothing arriving after them: none may be
  // left in the backlog waiting for a later arrival to wake the listener.
  ServerOptions options;
  options.connection_loops = GetParam().placement == Placement::kLoops;
  handler_ = make_handler();
  auto bound = Server::bind(rt_.executor(), "127.0.0.1", 0, handler_, options);
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  server_ = std::move(bound).value();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(50ms);  // the listener's readiness has long been reported
  server_->start();
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string reply = clients[i]->read_response(5s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << "client " << i << ": " << reply.substr(0, 100);
  }
}

// Cases of connections on the loops alone.
class LoopServerTest : public ServerTest {};
INSTANTIATE_TEST_SUITE_P(Connections, LoopServerTest,
                         ::testing::Values(Setting{Placement::kLoops, false}, Setting{Placement::kLoops, true}),
                         setting_name);

TEST_P(LoopServerTest, ABurstOfKeptConnectionsIsSharedOutAmongTheLoops) {
  start();
  // All connected at once, before any is answered: the loop that wakes
  // first does not keep the whole burst.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  eventually([&] { return server_->open_connections() == clients.size(); });
  std::map<std::string, int> served_by;
  for (auto& client : clients) {
    ASSERT_TRUE(client->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
    ++served_by[body_of(client->read_response(5s))];
  }
  ASSERT_EQ(served_by.size(), rt_.threads());
  for (const auto& [thread, count] : served_by) EXPECT_NEAR(count, 16, 2) << thread;
}

TEST_P(ServerTest, BindFailureIsReportedWithTheSystemsText) {
  start();
  auto second =
      Server::bind(rt_.executor(), "127.0.0.1", port(), make_handler());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::Network);
  EXPECT_EQ(second.error().message(), "Address already in use");
  EXPECT_FALSE(Server::bind(rt_.executor(), "not-an-address", 0, handler_).ok());
}

TEST_P(ServerTest, TheHandlerSeesThePeersAddress) {
  start();
  // Every 127.x.y.z is this host's: a client bound to one whose parts have
  // one, two and three digits.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.open(boost::asio::ip::tcp::v4());
  client.bind({boost::asio::ip::make_address("127.10.200.5"), 0});
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  const std::string request = "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(client, boost::asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(client, boost::asio::dynamic_buffer(reply), ec);  // until the server closes
  EXPECT_EQ(body_of(reply), "127.10.200.5");
}

TEST_P(ServerTest, Http2WithPriorKnowledge) {
  start();
  HttpRequest h2;
  h2.http2_prior_knowledge = true;
  const auto get = testing::http_request(port(), "/echo?x=1", h2);
  EXPECT_EQ(get.version, 20) << get.error;
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET /echo?x=1 body=0 too_large=0");

  h2.method = "POST";
  h2.body = std::string(100, 'p');
  EXPECT_EQ(testing::http_request(port(), "/echo", h2).body, "POST /echo body=100 too_large=0");
  h2.body = std::string(101, 'p');
  EXPECT_EQ(testing::http_request(port(), "/echo", h2).body, "POST /echo body=0 too_large=1");

  h2.method = "GET";
  h2.body.clear();
  const auto stream = testing::http_request(port(), "/stream", h2);
  EXPECT_EQ(stream.body, std::string(5000, 'x'));
  const auto big = testing::http_request(port(), "/big", h2);
  EXPECT_EQ(big.body.size(), size_t{8 << 20});

  h2.method = "HEAD";
  const auto head = testing::http_request(port(), "/echo", h2);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "29");
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace zorvane::http
