// HTTP/1.1 on one connection, and the hand-over to HTTP/2 for a client that
// opens with its preface: the request head parsed, the body read within the
// handler's limit, the answer written. This is the one file that includes the
// protocol library (its parser); answers are written by hand from our own
// Response.
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cerrno>
#include <optional>

#include "zorvane/utils/http/connection.h"
#include "zorvane/utils/http/request_head.h"
#include "zorvane/utils/http/status.h"

namespace zorvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr size_t kReadChunk = 8192;
constexpr size_t kStreamChunk = 16 * 1024;
constexpr size_t kWritePiece = 256 * 1024;

auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool allows_body(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The status line and header fields of an answer. Decides the framing:
// content-length when the size is known, chunked for a stream on HTTP/1.1,
// and for a stream on HTTP/1.0 the end of the connection.
struct Head {
  bool chunked = false;
  bool send_body = true;
};

// Writes the head into `t`, the connection's reused buffer.
Head serialize_head(const Request& req, const Response& res, const ServerOptions& options, bool& keep_alive,
                    std::string& t) {
  using namespace std::string_view_literals;  // literals appended without strlen
  Head head;
  const auto size = res.body.size();
  head.send_body = !req.is_head() && allows_body(res.status);
  if (!size && allows_body(res.status)) {
    if (req.version >= 11) {
      head.chunked = true;
    } else {
      keep_alive = false;
    }
  }
  t.clear();
  t.append("HTTP/1.1 "sv);
  t.append(std::to_string(res.status));
  t.push_back(' ');
  t.append(http_reason_phrase(res.status));
  t.append("\r\n"sv);
  bool has_date = false;
  for (const auto& h : res.headers) {
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding") || iequals(h.name, "connection")) {
      continue;
    }
    if (h.name.empty() || !detail::header_safe(h.name) || !detail::header_safe(h.value)) continue;
    has_date = has_date || iequals(h.name, "date");
    t.append(h.name).append(": "sv).append(h.value).append("\r\n"sv);
  }
  if (!has_date) t.append("date: "sv).append(detail::current_http_date()).append("\r\n"sv);
  if (!options.server_name.empty()) t.append("server: "sv).append(options.server_name).append("\r\n"sv);
  if (allows_body(res.status)) {
    if (size) {
      t.append("content-length: "sv).append(std::to_string(*size)).append("\r\n"sv);
    } else if (head.chunked) {
      t.append("transfer-encoding: chunked\r\n"sv);
    }
  }
  if (!keep_alive) {
    t.append("connection: close\r\n"sv);
  } else if (req.version < 11) {
    t.append("connection: keep-alive\r\n"sv);
  }
  t.append("\r\n"sv);
  return head;
}

// sendfile(2) takes no MSG_NOSIGNAL: to a peer that has gone it raises
// SIGPIPE, which would end the whole process. The signal is blocked on this
// thread for the call and a SIGPIPE it raised is taken back before the mask
// is restored; the process's dispositions stay untouched.
ssize_t sendfile_nosignal(int socket, int file, off_t* offset, size_t count) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::sendfile(socket, file, offset, count);
  const int saved = errno;
  // A short count can come with the signal too: the peer went after a part.
  sigset_t pending;
  if (!sigismember(&old, SIGPIPE) && (n < 0 ? saved == EPIPE : static_cast<size_t>(n) < count) &&
      sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Sends a file range with sendfile(2), waiting for the socket to drain.
asio::awaitable<bool> send_file(Connection& c, const Body::FileRange& range) {
  error_code ec;
  if (!c.socket.native_non_blocking()) c.socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = static_cast<off_t>(range.offset);
  uint64_t left = range.length;
  while (left > 0) {
    c.arm(c.options.io_timeout);
    const ssize_t n = sendfile_nosignal(c.socket.native_handle(), range.file->fd(), &offset,
                                        static_cast<size_t>(std::min<uint64_t>(left, 1u << 20)));
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await c.socket.async_wait(tcp::socket::wait_write, with_ec(ec));
      if (ec) co_return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      co_return false;  // peer gone, or the file shrank under us
    }
  }
  co_return true;
}

asio::awaitable<bool> send_stream(Connection& c, BodySource& source, bool chunked) {
  std::string buf(kStreamChunk, '\0');
  error_code ec;
  for (;;) {
    auto n = source.read(buf.data(), buf.size());
    if (!n) co_return false;
    c.arm(c.options.io_timeout);
    if (!chunked) {
      if (*n == 0) co_return true;
      co_await asio::async_write(c.socket, asio::buffer(buf.data(), *n), with_ec(ec));
    } else if (*n == 0) {
      co_await asio::async_write(c.socket, asio::buffer("0\r\n\r\n", 5), with_ec(ec));
      co_return !ec;
    } else {
      char line[24];
      const int len = std::snprintf(line, sizeof line, "%zx\r\n", *n);
      const std::array<asio::const_buffer, 3> bufs{asio::buffer(line, static_cast<size_t>(len)),
                                                   asio::buffer(buf.data(), *n), asio::buffer("\r\n", 2)};
      co_await asio::async_write(c.socket, bufs, with_ec(ec));
    }
    if (ec) co_return false;
  }
}

// read_now and send_now try without a wait, whatever the descriptor's mode
// (MSG_DONTWAIT), before an asynchronous operation that waits is started.
// Zero, and no error, when the socket is not ready; the end of the stream
// is the error eof, as from the asynchronous read.

// The bytes that have arrived: a new connection's request usually comes
// with it.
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

// What the socket's send buffer takes of `head` and then `data`.
size_t send_now(Connection& c, std::string_view head, std::string_view data, error_code& ec) {
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(data.data()), data.size()}};
  msghdr msg{};
  msg.msg_iov = parts.data();
  msg.msg_iovlen = data.empty() ? 1 : 2;
  const ssize_t n = ::sendmsg(c.socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = error_code(errno, boost::system::system_category());
  }
  return 0;
}

// Writes the head and bytes held in memory in pieces, the watchdog re-armed
// for each: a slow reader of a large answer is cut off only when it stops
// reading, not because the whole answer takes longer than the time-out.
asio::awaitable<bool> write_bytes(Connection& c, std::string_view head, std::string_view data) {
  error_code ec;
  std::string_view piece = data.substr(0, kWritePiece);
  // Most answers fit in the socket's send buffer: they go now, without a
  // wait and without a round through the scheduler.
  const size_t sent = send_now(c, head, piece, ec);
  if (ec) co_return false;
  if (sent < head.size() + piece.size()) {
    const size_t of_head = std::min(sent, head.size());
    const size_t of_piece = sent - of_head;
    const std::array<asio::const_buffer, 2> rest{asio::buffer(head.data() + of_head, head.size() - of_head),
                                                 asio::buffer(piece.data() + of_piece, piece.size() - of_piece)};
    c.arm(c.options.io_timeout);
    co_await asio::async_write(c.socket, rest, with_ec(ec));
  }
  data.remove_prefix(piece.size());
  while (!ec && !data.empty()) {
    piece = data.substr(0, kWritePiece);
    c.arm(c.options.io_timeout);
    co_await asio::async_write(c.socket, asio::buffer(piece.data(), piece.size()), with_ec(ec));
    data.remove_prefix(piece.size());
  }
  co_return !ec;
}

// The head, marked as more to come so that it leaves with the first bytes of
// the file sent after it instead of as a segment of its own.
asio::awaitable<bool> write_head_before_file(Connection& c, std::string_view head) {
  error_code ec;
  while (!head.empty()) {
    c.arm(c.options.io_timeout);
    const size_t n = co_await c.socket.async_send(asio::buffer(head.data(), head.size()), MSG_MORE, with_ec(ec));
    if (ec) co_return false;
    head.remove_prefix(n);
  }
  co_return true;
}

// The file behind a shared body when the body is all of its SharedBytes'
// own bytes, large enough to be worth sendfile(2), and the file is kept.
const std::shared_ptr<const OpenFile>* sendable_file(const Body::SharedView& view) {
  if (!view.whole || !view.whole->file() || view.data.size() < kSendFileMinBytes) return nullptr;
  const std::string& own = view.whole->bytes();
  if (view.data.data() != own.data() || view.data.size() != own.size()) return nullptr;
  return &view.whole->file();
}

asio::awaitable<bool> write_response(Connection& c, const Request& req, Response& res, bool& keep_alive) {
  if (c.head_buffer.capacity() < 512) c.head_buffer.reserve(512);
  const Head head = serialize_head(req, res, c.options, keep_alive, c.head_buffer);
  const std::string_view text = c.head_buffer;
  const Body& body = res.body;
  if (!head.send_body) co_return co_await write_bytes(c, text, {});
  if (const auto* owned = body.as_text()) co_return co_await write_bytes(c, text, *owned);
  if (const auto* view = body.as_shared()) {
    if (const auto* file = sendable_file(*view)) {
      if (!co_await write_head_before_file(c, text)) co_return false;
      const Body::FileRange range{*file, 0, view->data.size()};
      co_return co_await send_file(c, range);
    }
    co_return co_await write_bytes(c, text, view->data);
  }
  error_code ec;
  c.arm(c.options.io_timeout);
  co_await asio::async_write(c.socket, asio::buffer(text), with_ec(ec));
  if (ec) co_return false;
  if (const auto* file = body.as_file()) co_return co_await send_file(c, *file);
  if (auto* stream = body.as_stream()) co_return co_await send_stream(c, *stream, head.chunked);
  co_return true;
}

// An answer the core makes itself (bad request, head too long); the
// connection closes after it.
asio::awaitable<void> write_error(Connection& c, unsigned status) {
  Request req;
  Response res = Response::empty(status);
  bool keep_alive = false;
  co_await write_response(c, req, res, keep_alive);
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
    total += co_await c.socket.async_read_some(asio::buffer(sink), with_ec(ec));
  }
}

Request to_request(bhttp::request_parser<bhttp::string_body>& parser, const Connection& c) {
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.remote_address = c.remote_address;
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  return req;
}

// A malformed request (answered 400), as opposed to a connection that ended.
bool is_client_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// `first`: no request has been read yet, nor waited for.
asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, boost::beast::flat_buffer& buffer, bool first) {
  Connection& c = *conn;
  for (;;) {
    c.idle = true;
    if (c.shutting_down() || c.closed()) break;
    error_code ec;
    if (buffer.size() == 0) {
      size_t n = first ? read_now(c, buffer.prepare(kReadChunk), ec) : 0;
      if (!ec && n == 0) {
        c.arm(first ? c.options.header_timeout : c.options.idle_timeout);
        n = co_await c.socket.async_read_some(buffer.prepare(kReadChunk), with_ec(ec));
      }
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(c.options.max_header_bytes));
    parser.body_limit(boost::none);
    // A head already wholly in the buffer (the usual case) is parsed here;
    // the read operation is used only when more bytes must come.
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == bhttp::error::need_more) ec = {};
    }
    if (!ec && !parser.is_header_done()) {
      c.arm(c.options.header_timeout);
      co_await bhttp::async_read_header(c.socket, buffer, parser, with_ec(ec));
    }
    if (ec == bhttp::error::header_limit) {
      co_await write_error(c, 431);
      co_await linger_close(c);
      break;
    }
    if (ec) {
      if (is_client_error(ec)) {
        co_await write_error(c, 400);
        co_await linger_close(c);
      }
      break;
    }
    c.idle = false;
    Request req = to_request(parser, c);
    if (!accept_request_head(req)) {
      co_await write_error(c, 400);
      co_await linger_close(c);
      break;
    }
    bool keep_alive = parser.keep_alive();
    if (!parser.is_done()) {
      const uint64_t limit = c.handler->body_limit(req);
      const auto length = parser.content_length();
      if (length && *length > limit) {
        req.body_too_large = true;
      } else {
        parser.body_limit(limit);
        if (iequals(req.headers.get("expect"), "100-continue")) {
          c.arm(c.options.io_timeout);
          co_await asio::async_write(c.socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), with_ec(ec));
          if (ec) break;
        }
        c.arm(c.options.io_timeout);
        co_await bhttp::async_read(c.socket, buffer, parser, with_ec(ec));
        if (ec == bhttp::error::body_limit) {
          req.body_too_large = true;
        } else if (ec) {
          if (is_client_error(ec)) {
            co_await write_error(c, 400);
            co_await linger_close(c);
          }
          break;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      if (req.body_too_large) keep_alive = false;
    }
    c.disarm();
    Response res = co_await detail::call_handler(*c.handler, req);
    if (c.shutting_down() || c.closed()) keep_alive = false;
    const bool sent = co_await write_response(c, req, res, keep_alive);
    if (!sent) break;
    if (!keep_alive) {
      if (req.body_too_large) co_await linger_close(c);
      break;
    }
  }
}

bool starts_like_preface(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), detail::kHttp2Preface.size());
  return bytes.substr(0, n) == detail::kHttp2Preface.substr(0, n);
}

}  // namespace

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn) {
  Connection& c = *conn;
  boost::beast::flat_buffer buffer;
  if (c.options.http2) {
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
      size_t n = waited ? 0 : read_now(c, buffer.prepare(kReadChunk), ec);
      if (!ec && n == 0) {
        if (!waited) c.arm(c.options.header_timeout);  // once: for all of the preface
        waited = true;
        n = co_await c.socket.async_read_some(buffer.prepare(kReadChunk), with_ec(ec));
      }
      if (ec) {
        c.close();
        co_return;
      }
      buffer.commit(n);
    }
  }
  co_await serve_http1(conn, buffer, buffer.size() == 0);
  c.close();
}

}  // namespace zorvane::http::detail
