// HTTP/1.1 on one connection, and the hand-over to HTTP/2 for a client that
// opens with its preface: the request head parsed, the body read within the
// handler's limit, the answer written (answer_writer.h). This is the one file
// that includes the protocol library's parser, for the heads that
// plain_head.h leaves to it and for bodies.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/http/answer_writer.h"
#include "zorvane/http/connection.h"
#include "zorvane/http/plain_head.h"
#include "zorvane/http/request_head.h"
#include "zorvane/runtime/socket_read.h"

namespace zorvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr size_t kReadChunk = 8192;

// read_now tries without a wait, whatever the descriptor's mode
// (MSG_DONTWAIT), before an asynchronous read that waits is started. Zero,
// and no error, when the socket is not ready; the end of the stream is the
// error eof, as from the asynchronous read. A new connection's request
// usually comes with it.
size_t read_now(Connection& c, asio::mutable_buffer into, error_code& ec) {
  const ssize_t n = ::recv(c.socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) {
    ec = asio::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = error_code(errno, boost::system::system_category());
  }
  return 0;
}

// Half-closes and reads what the client still sends for a moment, so that
// unread request bytes do not turn our close into a reset that destroys the
// answer before the client has read it.
asio::awaitable<void> linger_close(Connection& c) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  c.arm(std::min(c.options.io_timeout, std::chrono::milliseconds(2000)));
  std::array<char, 4096> sink;
  size_t total = 0;
  while (!ec && total < (1u << 20)) {
    total += co_await runtime::read_some(c.socket, asio::buffer(sink), with_ec(ec));
  }
}

// An answer the core makes itself (core_answer), after which the connection
// closes: nothing the client sent after it is read as a request. `request`
// is the head when it was read, else null.
asio::awaitable<void> refuse(Connection& c, unsigned status, std::string_view reason, const Request* request) {
  Response res = core_answer(status, reason, request, *c.handler);
  bool keep_alive = false;
  const Request none;
  const Head head = serialize_head(request ? *request : none, res, c.options, keep_alive, c.head_buffer);
  co_await write_response(c, head, res);
  co_await linger_close(c);
}

// The reason of a 400 for a malformed head or body, from the parser's error.
std::string malformed(std::string_view what, const error_code& ec) {
  return "Malformed request " + std::string(what) + ": " + ec.message();
}

// Waits until the socket has sent every byte written to it (none left in
// its queue unsent: the client's window took them all), so that the next
// pipelined request is taken up only then. A client that pipelines and never
// reads is held here at no cost once its window is full, instead of having
// answer after answer made for it. A check without a wait in the usual
// case: the answer left at once. False when the connection failed or the
// watchdog (io_timeout) cut it meanwhile.
asio::awaitable<bool> until_sent(Connection& c) {
  const int fd = c.socket.native_handle();
  const auto unsent = [fd] {
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQNSD, &bytes) == 0 ? bytes : 0;
  };
  if (unsent() <= 0) co_return true;
  // Writable only once nothing is left unsent; the usual limit comes back
  // for the next answer's write.
  const int none_left = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &none_left, sizeof none_left);
  c.arm(c.options.io_timeout);
  error_code ec;
  bool failed = false;
  // The reactor may still hold a readiness of the usual limit, from before
  // it was lowered: a wake-up with bytes still unsent waits again, unless
  // the connection has failed (which keeps the socket ready for good).
  for (;;) {
    co_await c.socket.async_wait(tcp::socket::wait_write, with_ec(ec));
    if (ec || c.closed() || unsent() <= 0) break;
    pollfd state{fd, POLLOUT, 0};
    if (::poll(&state, 1, 0) < 0 || (state.revents & (POLLERR | POLLHUP)) != 0) {
      failed = true;
      break;
    }
  }
  const int limit = unsent_limit_option(c.options);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  co_return !ec && !failed && !c.closed();
}

Request to_request(bhttp::request_parser<bhttp::string_body>& parser) {
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  return req;
}

// A malformed request (answered 400), as opposed to a connection that ended.
bool is_client_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The head the general parser takes, read until it is whole (or refused):
// what the buffer holds first, then more from the socket. A request line of
// a later HTTP/1 minor version is mended before the parser sees it (the
// parser takes nothing of a head until its request line is whole, and then
// that line first). Errors as from the protocol library's own header read:
// the end of the stream before any byte is end_of_stream, within a head
// partial_message.
asio::awaitable<void> read_head(Connection& c, boost::beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::string_body>& parser, error_code& ec) {
  bool line_taken = false;
  bool armed = false;
  for (;;) {
    if (buffer.size() > 0) {
      if (!line_taken) {
        mend_later_minor_version(static_cast<char*>(buffer.data().data()), buffer.size(), c.options.max_header_bytes);
      }
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      line_taken = line_taken || used > 0;
      if (ec != bhttp::error::need_more) co_return;
      ec = {};
    }
    if (!armed) c.arm(c.options.header_timeout);  // once: for all of the head
    armed = true;
    const size_t n = co_await runtime::read_some(c.socket, buffer.prepare(kReadChunk), with_ec(ec));
    if (ec == asio::error::eof) {
      ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) co_return;
    buffer.commit(n);
  }
}

// Waits for the first bytes of the next request into the empty buffer: a
// read without a wait first when `read_at_once`, then one that waits for up
// to the head time-out for the connection's first request (`first`: its
// wait is for a head, not an idle one), else the idle time-out. False when
// the connection ended, failed or was cut meanwhile.
asio::awaitable<bool> wait_for_request(Connection& c, boost::beast::flat_buffer& buffer, bool first, bool read_at_once) {
  error_code ec;
  size_t n = read_at_once ? read_now(c, buffer.prepare(kReadChunk), ec) : 0;
  if (!ec && n == 0) {
    c.arm(first ? c.options.header_timeout : c.options.idle_timeout);
    n = co_await runtime::read_some(c.socket, buffer.prepare(kReadChunk), with_ec(ec));
  }
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// The usual head (whole in the buffer, no body, nothing unusual) parsed into
// `req` without the general parser and taken from the buffer, a request line
// of a later HTTP/1 minor version mended first where that helps. False, with
// nothing taken, when the general parser is to decide.
bool take_plain_head(Connection& c, boost::beast::flat_buffer& buffer, Request& req, bool& keep_alive) {
  const std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
  PlainHead plain = parse_plain_head(buffered, c.options.max_header_bytes, req);
  if (plain.size == 0 &&
      mend_later_minor_version(static_cast<char*>(buffer.data().data()), buffer.size(), c.options.max_header_bytes)) {
    req.reset();
    plain = parse_plain_head(buffered, c.options.max_header_bytes, req);
  }
  if (plain.size == 0) return false;
  buffer.consume(plain.size);
  keep_alive = plain.keep_alive;
  return true;
}

// The head the plain parse left to the general parser, read until it is
// whole (read_head) within the header size limit, then taken into `req`.
// False when the connection ends here: a head over the limit was answered
// 431, a malformed one 400, an ended or failed connection not at all.
asio::awaitable<bool> read_parsed_head(Connection& c, boost::beast::flat_buffer& buffer,
                                       bhttp::request_parser<bhttp::string_body>& parser, Request& req,
                                       bool& keep_alive) {
  parser.header_limit(static_cast<uint32_t>(c.options.max_header_bytes));
  parser.body_limit(boost::none);
  error_code ec;
  co_await read_head(c, buffer, parser, ec);
  if (ec == bhttp::error::header_limit) {
    co_await refuse(c, 431, "Request header fields too large", nullptr);
    co_return false;
  }
  if (ec) {
    if (is_client_error(ec)) co_await refuse(c, 400, malformed("head", ec), nullptr);
    co_return false;
  }
  req = to_request(parser);
  keep_alive = parser.keep_alive();
  co_return true;
}

// Why a head is refused before any byte after it is read, or nothing: a
// target or Host the core does not take (a head it takes is normalised in
// place: accept_request_head), and for a head the general parser read
// (`parsed`), a body whose end is unknown, which would leave the next
// request to the client's choosing.
std::optional<HeadRefusal> head_refusal(Request& req, bool parsed) {
  if (!accept_request_head(req)) return HeadRefusal{400, "Invalid request target or Host"};
  if (parsed) return framing_refusal(req);
  return std::nullopt;
}

// The body after a parsed head, read into `req` within the handler's limit
// for it: a body declared or found larger is not kept (body_too_large). A
// client that waits for "100 Continue" is sent it first; the body time-out
// counts from the first wait for the body. False when the connection ends
// here: a body that did not come in time was answered 408, a malformed one
// 400, an ended or failed connection not at all.
asio::awaitable<bool> read_body(Connection& c, boost::beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::string_body>& parser, Request& req) {
  const uint64_t limit = c.handler->body_limit(req);
  const auto length = parser.content_length();
  if (length && *length > limit) {
    req.body_too_large = true;
    co_return true;
  }
  parser.body_limit(limit);
  error_code ec;
  if (iequals(req.headers.get("expect"), "100-continue")) {
    c.arm(c.options.io_timeout);
    co_await asio::async_write(c.socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), with_ec(ec));
    if (ec) co_return false;
  }
  req.body_wait_began = Clock::now();
  c.arm_read(c.options.body_timeout);
  co_await bhttp::async_read(c.socket, buffer, parser, with_ec(ec));
  if (c.read_timed_out()) {
    // The body did not come in time: 408, then the connection closes (its
    // reading side is already shut).
    co_await refuse(c, 408, "", &req);
    co_return false;
  }
  if (ec == bhttp::error::body_limit) {
    req.body_too_large = true;
  } else if (ec) {
    if (is_client_error(ec)) co_await refuse(c, 400, malformed("body", ec), &req);
    co_return false;
  } else {
    req.body = std::move(parser.get().body());
  }
  co_return true;
}

// `first`: no request has been read yet, nor waited for (its wait is for a
// head, not an idle one). `read_at_once`: the first read may be tried
// without a wait. `declined`: the handler's answer_now() has declined the
// request the buffer begins with.
asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, boost::beast::flat_buffer& buffer, bool first,
                                  bool read_at_once, bool declined) {
  Connection& c = *conn;
  // One request value for the connection: its header list keeps its room
  // from one request to the next.
  Request req;
  for (;;) {
    c.idle = true;
    if (c.shutting_down() || c.closed()) break;
    if (buffer.size() == 0) {
      if (!co_await wait_for_request(c, buffer, first, first && read_at_once)) break;
    }
    first = false;
    req.reset();
    bool keep_alive = false;
    // The general parser only for what the plain parse leaves to it.
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    if (!take_plain_head(c, buffer, req, keep_alive)) {
      parser.emplace();
      if (!co_await read_parsed_head(c, buffer, *parser, req, keep_alive)) break;
    }
    c.idle = false;
    req.remote_address = c.remote_address;
    if (const std::optional<HeadRefusal> refusal = head_refusal(req, parser.has_value())) {
      co_await refuse(c, refusal->status, refusal->reason, &req);
      break;
    }
    if (parser && !parser->is_done()) {
      if (!co_await read_body(c, buffer, *parser, req)) break;
      if (req.body_too_large) keep_alive = false;
    }
    c.disarm();
    // An answer that needs no wait is made without a coroutine; the handler
    // is awaited here rather than through call_handler: one coroutine frame
    // fewer per request.
    std::optional<Response> answered = declined ? std::nullopt : answer_at_once(*c.handler, req);
    declined = false;
    if (!answered) {
      try {
        answered.emplace(co_await c.handler->handle(req));
      } catch (...) {
        answered.emplace(handler_failed(req, std::current_exception()));
      }
    }
    Response& res = *answered;
    if (c.shutting_down() || c.closed()) keep_alive = false;
    // An answer held in memory that the socket takes at once is sent here,
    // without the writer's coroutine.
    const Head head = serialize_head(req, res, c.options, keep_alive, c.head_buffer);
    const auto bytes = bytes_in_memory(head, res.body);
    const SentNow now = bytes ? send_at_once(c, head.text, *bytes) : SentNow{};
    if (now.failed || (!now.whole && !co_await write_response(c, head, res, now.sent))) break;
    if (!keep_alive) {
      if (req.body_too_large) co_await linger_close(c);
      break;
    }
    // Pipelined requests wait in the buffer: the next one is taken up only
    // once this answer has been sent whole, and the others served by this
    // thread get their turn before it, so that one client's pipeline cannot
    // hold the thread (and the clients behind it) until its socket is full.
    // A client that waits for each answer before it asks again has nothing
    // in the buffer here, and costs no check.
    if (buffer.size() > 0) {
      if (!co_await until_sent(c)) break;
      co_await asio::post(asio::use_awaitable);
    }
  }
}

bool starts_like_preface(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), detail::kHttp2Preface.size());
  return bytes.substr(0, n) == detail::kHttp2Preface.substr(0, n);
}

// The room serve_first_at_once() reads into and writes the head into, one
// per thread: most first requests are answered and closed without a byte
// of them kept.
struct FirstRoom {
  std::array<char, kReadChunk> bytes;
  std::string head;
};

}  // namespace

bool serve_first_at_once(int fd, const std::string& remote_address, Handler& handler, const ServerOptions& options,
                         FirstRead& first) {
  thread_local FirstRoom room;
  const ssize_t got = ::recv(fd, room.bytes.data(), room.bytes.size(), MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    ::close(fd);  // gone before a request: as the task would, once it read
    return true;
  }
  if (got < 0) {
    first.queue_empty = true;
    return false;
  }
  const size_t size = static_cast<size_t>(got);
  const std::string_view bytes(room.bytes.data(), size);
  first.queue_empty = size < room.bytes.size();
  // From here on, whatever is not answered goes to the task as read.
  const auto to_task = [&] {
    first.bytes.assign(bytes);
    return false;
  };
  if (options.http2 && starts_like_preface(bytes)) return to_task();
  (void)mend_later_minor_version(room.bytes.data(), size, options.max_header_bytes);
  Request req;
  const PlainHead plain = parse_plain_head(bytes, options.max_header_bytes, req);
  // A kept-alive request with more behind it: the task takes the next one
  // up only once this answer has left (until_sent).
  if (plain.size == 0 || (plain.keep_alive && plain.size != size)) return to_task();
  req.remote_address = remote_address;
  if (!accept_request_head(req)) return to_task();
  std::optional<Response> answered = answer_at_once(handler, req);
  if (!answered) {
    first.declined = true;
    return to_task();
  }
  bool keep_alive = plain.keep_alive;
  const Head head = serialize_head(req, *answered, options, keep_alive, room.head);
  const auto in_memory = bytes_in_memory(head, answered->body);
  const SentNow now = in_memory ? send_at_once(fd, head.text, *in_memory) : SentNow{};
  if (now.failed) {
    ::close(fd);  // the peer is gone
    return true;
  }
  const bool whole = now.whole;
  const size_t sent = now.sent;
  if (whole && !keep_alive) {
    ::close(fd);
    return true;
  }
  first.queue_empty = true;  // the request was all there was
  if (whole) {
    first.answered = true;
    return false;
  }
  first.pending.emplace();
  FirstRead::Pending& pending = *first.pending;
  pending.chunked = head.chunked;
  pending.send_body = head.send_body;
  pending.head.assign(head.text);
  pending.answer = std::move(*answered);
  pending.sent = sent;
  pending.keep_alive = keep_alive;
  return false;
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn) {
  Connection& c = *conn;
  FirstRead first = std::move(c.first);
  if (first.pending) {
    // The rest of the first answer, made before the task began.
    FirstRead::Pending& pending = *first.pending;
    c.head_buffer = std::move(pending.head);
    const Head head{pending.chunked, pending.send_body, c.head_buffer};
    if (!co_await write_response(c, head, pending.answer, pending.sent) || !pending.keep_alive) {
      c.close();
      co_return;
    }
    first.answered = true;
  }
  boost::beast::flat_buffer buffer;
  if (!first.bytes.empty()) {
    const size_t n = first.bytes.size();
    buffer.commit(asio::buffer_copy(buffer.prepare(std::max(n, kReadChunk)), asio::buffer(first.bytes)));
  }
  bool read_at_once = !first.queue_empty;
  if (c.options.http2 && !first.answered) {
    // Read until the bytes either are the HTTP/2 preface or cannot become it.
    bool waited = false;
    for (;;) {
      const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (!starts_like_preface(seen)) break;
      if (seen.size() >= detail::kHttp2Preface.size()) {
        std::string preread(seen);
        co_await detail::serve_http2(conn, std::move(preread));
        c.close();
        co_return;
      }
      error_code ec;
      size_t n = waited || !read_at_once ? 0 : read_now(c, buffer.prepare(kReadChunk), ec);
      read_at_once = false;
      if (!ec && n == 0) {
        if (!waited) c.arm(c.options.header_timeout);  // once: for all of the preface
        waited = true;
        n = co_await runtime::read_some(c.socket, buffer.prepare(kReadChunk), with_ec(ec));
      }
      if (ec) {
        c.close();
        co_return;
      }
      buffer.commit(n);
    }
  }
  co_await serve_http1(conn, buffer, !first.answered && buffer.size() == 0, read_at_once, first.declined);
  c.close();
}

}  // namespace zorvane::http::detail
