// Internal to the HTTP server: how an HTTP/1.1 connection writes an answer.
// The head is written by hand from our own Response; the body goes from
// memory, from a kept file with sendfile(2), or from a stream. Used by the
// connection's own task only (http1.cc).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/http/connection.h"

namespace zorvane::http::detail {

// Completion token for a wait whose error is returned in `ec`.
inline auto with_ec(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// The status line and header fields of an answer, and its framing:
// content-length when the size is known, chunked for a stream on HTTP/1.1,
// and for a stream on HTTP/1.0 the end of the connection.
struct Head {
  bool chunked = false;
  bool send_body = true;
  std::string_view text;  // in the connection's buffer
};

// Writes the head of `res` into `buffer` (the connection's reused buffer,
// whose size only grows). Header fields that could break the framing
// (content-length, transfer-encoding, connection) are dropped, as are fields
// with CR, LF or NUL; a date is added when the handler set none. Clears
// `keep_alive` for a stream on HTTP/1.0 and writes "connection: close" when
// it is false.
Head serialize_head(const Request& req, const Response& res, const ServerOptions& options, bool& keep_alive,
                    std::string& buffer);

// The bytes after the head when the body is held in memory and is not sent
// from its file (the text, or the shared view; empty when no body is sent);
// nothing otherwise.
std::optional<std::string_view> bytes_in_memory(const Head& head, const Body& body);

// One send without a wait of `head` and the first piece of `data`.
struct SentNow {
  bool failed = false;  // the peer is gone
  bool whole = false;   // all of head and data went
  size_t sent = 0;
};
SentNow send_at_once(Connection& c, std::string_view head, std::string_view data);
// The same on a bare descriptor.
SentNow send_at_once(int fd, std::string_view head, std::string_view data);

// Writes an answer whose head serialize_head() made, whatever its body.
// `sent` counts what send_at_once() already took of an answer held in
// memory (the caller tries that first: most answers need no coroutine).
boost::asio::awaitable<bool> write_response(Connection& c, const Head& head, Response& res, size_t sent = 0);

}  // namespace zorvane::http::detail
