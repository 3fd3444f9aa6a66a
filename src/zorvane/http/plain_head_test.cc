#include "zorvane/http/plain_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <random>
#include <string>
#include <vector>

namespace zorvane::http::detail {
namespace {

namespace bhttp = boost::beast::http;

constexpr size_t kLimit = 256;

// What the general parser makes of the same bytes, given all at once.
struct General {
  bool complete = false;  // head and message done, no error
  size_t used = 0;
  Request request;
  bool keep_alive = false;
};

General general_parse(std::string_view bytes, size_t limit) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(limit));
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  General g;
  g.used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done() || !parser.is_done()) return g;
  g.complete = true;
  const auto& msg = parser.get();
  g.request.method = std::string(msg.method_string());
  g.request.target = std::string(msg.target());
  g.request.version = msg.version();
  for (const auto& f : msg) g.request.headers.add(std::string(f.name_string()), std::string(f.value()));
  g.keep_alive = parser.keep_alive();
  return g;
}

std::vector<std::pair<std::string, std::string>> fields(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Header& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// A head the plain parser takes must be one the general parser takes too,
// with the same meaning, and it must use the same bytes.
void expect_agrees(std::string_view bytes, size_t limit = kLimit) {
  Request request;
  const PlainHead plain = parse_plain_head(bytes, limit, request);
  if (plain.size == 0) return;
  const General g = general_parse(bytes, limit);
  ASSERT_TRUE(g.complete) << "taken, but the general parser refuses: " << testing::PrintToString(std::string(bytes));
  EXPECT_EQ(plain.size, g.used) << testing::PrintToString(std::string(bytes));
  EXPECT_EQ(request.method, g.request.method);
  EXPECT_EQ(request.target, g.request.target);
  EXPECT_EQ(request.version, g.request.version);
  EXPECT_EQ(fields(request), fields(g.request)) << testing::PrintToString(std::string(bytes));
  EXPECT_EQ(plain.keep_alive, g.keep_alive) << testing::PrintToString(std::string(bytes));
}

// What clients send every day is taken, and means what the general parser says.
TEST(PlainHead, TakesTheHeadsClientsUsuallySend) {
  const std::string heads[] = {
      "GET /livez HTTP/1.1\r\nHost: 127.0.0.1:7333\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "HEAD /a?b=c HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET /api/services HTTP/1.1\r\nHost: localhost\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: h\r\nconnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost:h\r\nX-Blank:   \t\r\nX-Inner: a \t b  \r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: h\r\nOrigin: http://localhost:5173\r\n\r\nGET / HTTP/1.1\r\n",
      "DELETE /api/services/overrides HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n\r\n",
  };
  for (const std::string& head : heads) {
    Request request;
    EXPECT_GT(parse_plain_head(head, kLimit, request).size, 0u) << testing::PrintToString(head);
    expect_agrees(head);
  }
}

// Heads with a body, an unusual form or a fault are the general parser's:
// it answers them as before (a 400, a 431, a body read or more bytes awaited).
TEST(PlainHead, LeavesEverythingElseToTheGeneralParser) {
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: h\r\n",                                  // not whole yet
      "POST /m HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab",     // a body
      "POST /m HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
      "POST /m HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",                 // folded
      "GET / HTTP/1.1\r\nHost : h\r\n\r\n",                              // blank before the colon
      "GET / HTTP/1.1\r\n: h\r\n\r\n",                                   // no name
      "GET / HTTP/1.1\nHost: h\n\n",                                     // bare LF
      "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n",                         // lone CR
      "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n",                           // a control byte
      "GET / HTTP/1.1\r\nHost: h\x7f\r\n\r\n",
      "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n",                        // obs-text
      "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: keep alive\r\n\r\n",                // not a token list
      "GET / HTTP/1.1\r\nConnection: close,,\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.2\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1 \r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + std::string(kLimit, 'h') + "\r\n\r\n",  // beyond the limit
  };
  for (const std::string& head : heads) {
    Request request;
    EXPECT_EQ(parse_plain_head(head, kLimit, request).size, 0u) << testing::PrintToString(head);
  }
}

// Bytes near the edges of the grammar, mixed at random into real heads: any
// head taken is taken exactly as the general parser reads it.
TEST(PlainHead, AgreesWithTheGeneralParserOnMutatedHeads) {
  const std::string seeds[] = {
      "GET /livez HTTP/1.1\r\nHost: 127.0.0.1:7333\r\n\r\n",
      "HEAD /a?b HTTP/1.0\r\nConnection: keep-alive , close\r\nX:  v \r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\nAccept: */*\r\n\r\n",
  };
  const std::string alphabet = std::string(" \t\r\n:,;\"()/\\aA0-\x7f\x80\xff") + std::string(1, '\0');
  std::mt19937 rng(20261216);
  size_t taken = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string head = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (head.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: head.insert(head.begin() + static_cast<long>(at), c); break;
        case 1: if (at < head.size()) head.erase(at, 1); break;
        default: if (at < head.size()) head[at] = c; break;
      }
    }
    Request request;
    if (parse_plain_head(head, kLimit, request).size > 0) ++taken;
    expect_agrees(head);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  EXPECT_GT(taken, 1000u);  // the mutations left many heads plain
}

// The limit counts the whole head: a head that fits is taken, one byte more is not.
TEST(PlainHead, TheLimitCountsTheWholeHead) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  Request request;
  EXPECT_EQ(parse_plain_head(head, head.size(), request).size, head.size());
  Request again;
  EXPECT_EQ(parse_plain_head(head, head.size() - 1, again).size, 0u);
  expect_agrees(head, head.size());
}

}  // namespace
}  // namespace zorvane::http::detail
