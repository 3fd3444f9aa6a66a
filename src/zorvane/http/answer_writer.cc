// Answers on an HTTP/1.1 connection: the head written by hand from our own
// Response into the connection's reused buffer, and the body sent from
// memory, from a kept file with sendfile(2), or from a stream, in pieces
// with the watchdog re-armed for each.
#include "zorvane/http/answer_writer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "zorvane/http/status.h"

namespace zorvane::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr size_t kStreamChunk = 16 * 1024;
constexpr size_t kWritePiece = 256 * 1024;

bool allows_body(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Copies pieces into room sized beforehand.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : p_(at) {}
  HeadWriter& operator<<(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    return *this;
  }
  HeadWriter& operator<<(uint64_t n) {
    p_ = std::to_chars(p_, p_ + 20, n).ptr;
    return *this;
  }
  char* end() const { return p_; }

 private:
  char* p_;
};

bool framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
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

// What the socket's send buffer takes of `head` and then `data`.
size_t send_now(int fd, std::string_view head, std::string_view data, error_code& ec) {
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(data.data()), data.size()}};
  msghdr msg{};
  msg.msg_iov = parts.data();
  msg.msg_iovlen = data.empty() ? 1 : 2;
  const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = error_code(errno, boost::system::system_category());
  }
  return 0;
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

// Writes the head and bytes held in memory in pieces, the watchdog re-armed
// for each: a slow reader of a large answer is cut off only when it stops
// reading, not because the whole answer takes longer than the time-out.
// `sent` counts what a send without a wait has already taken of the head
// and the first piece.
asio::awaitable<bool> write_bytes(Connection& c, std::string_view head, std::string_view data, size_t sent) {
  error_code ec;
  std::string_view piece = data.substr(0, kWritePiece);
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

}  // namespace

// Writes the head into `t`, the connection's reused buffer, whose size only
// grows: room is made once for the longest head, then written over.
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
  // Room for every part at its longest: the status line (a number of at
  // most 20 digits), the fields, the date, the length (20 digits) or the
  // chunked framing, the server and connection fields, the blank line.
  const std::string_view reason = reason_phrase(res.status);
  const std::string& date = detail::current_http_date();
  size_t room = 32 + reason.size() + 8 + date.size() + 38 + 10 + options.server_name.size() + 24 + 2;
  for (const auto& h : res.headers) room += h.name.size() + h.value.size() + 4;
  if (t.size() < room) t.resize(room);
  HeadWriter w(t.data());
  w << "HTTP/1.1 "sv << uint64_t{res.status} << " "sv << reason << "\r\n"sv;
  bool has_date = false;
  for (const auto& h : res.headers) {
    if (framing_header(h.name)) continue;
    if (h.name.empty() || !detail::header_safe(h.name) || !detail::header_safe(h.value)) continue;
    has_date = has_date || iequals(h.name, "date");
    w << h.name << ": "sv << h.value << "\r\n"sv;
  }
  if (!has_date) w << "date: "sv << date << "\r\n"sv;
  if (!options.server_name.empty()) w << "server: "sv << options.server_name << "\r\n"sv;
  if (allows_body(res.status)) {
    if (size) {
      w << "content-length: "sv << *size << "\r\n"sv;
    } else if (head.chunked) {
      w << "transfer-encoding: chunked\r\n"sv;
    }
  }
  if (!keep_alive) {
    w << "connection: close\r\n"sv;
  } else if (req.version < 11) {
    w << "connection: keep-alive\r\n"sv;
  }
  w << "\r\n"sv;
  head.text = std::string_view(t.data(), static_cast<size_t>(w.end() - t.data()));
  return head;
}


// The bytes after the head when the body is held in memory and is not
// sent from its file: the text, or the shared view; nothing otherwise.
std::optional<std::string_view> bytes_in_memory(const Head& head, const Body& body) {
  if (!head.send_body) return std::string_view();
  if (const auto* owned = body.as_text()) return std::string_view(*owned);
  if (const auto* view = body.as_shared(); view && !sendable_file(*view)) return view->data;
  return std::nullopt;
}

SentNow send_at_once(Connection& c, std::string_view head, std::string_view data) {
  return send_at_once(c.socket.native_handle(), head, data);
}

SentNow send_at_once(int fd, std::string_view head, std::string_view data) {
  error_code ec;
  const std::string_view piece = data.substr(0, kWritePiece);
  SentNow r;
  r.sent = send_now(fd, head, piece, ec);
  r.failed = static_cast<bool>(ec);
  r.whole = !ec && r.sent == head.size() + data.size();
  return r;
}

asio::awaitable<bool> write_response(Connection& c, const Head& head, Response& res, size_t sent) {
  const std::string_view text = head.text;
  const Body& body = res.body;
  if (const auto bytes = bytes_in_memory(head, body)) co_return co_await write_bytes(c, text, *bytes, sent);
  if (const auto* view = body.as_shared()) {
    if (const auto* file = sendable_file(*view)) {
      if (!co_await write_head_before_file(c, text)) co_return false;
      const Body::FileRange range{*file, 0, view->data.size()};
      co_return co_await send_file(c, range);
    }
  }
  error_code ec;
  c.arm(c.options.io_timeout);
  co_await asio::async_write(c.socket, asio::buffer(text), with_ec(ec));
  if (ec) co_return false;
  if (const auto* file = body.as_file()) co_return co_await send_file(c, *file);
  if (auto* stream = body.as_stream()) co_return co_await send_stream(c, *stream, head.chunked);
  co_return true;
}

}  // namespace zorvane::http::detail
