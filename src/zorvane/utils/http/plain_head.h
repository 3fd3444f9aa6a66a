// The request heads most clients send, parsed without the protocol
// library's general parser: a whole head in the read buffer, in the plain
// form that leaves nothing to decide. Everything else (a head not yet whole,
// a body, folded or unusual lines, any byte the general parser might judge
// otherwise) is left to the general parser, so that what is accepted, what
// is refused and with which status stays exactly as that parser decides.
//
// Used by the HTTP/1.1 connection code before it builds a general parser;
// plain code, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "zorvane/utils/http/message.h"

namespace zorvane::http::detail {

// What a plain head gave: its length in `bytes` (0: not a plain head, the
// general parser decides) and whether the connection may stay open after
// the answer, as HTTP/1.0 and 1.1 say with the Connection field.
struct PlainHead {
  size_t size = 0;
  bool keep_alive = false;
};

// Parses the head at the start of `bytes` into `request` (method, target,
// version and header fields, values without their surrounding blanks).
// Taken only when all of it holds:
//  - the head ends within `bytes` and within `limit` bytes;
//  - the request line is token SP target SP "HTTP/1.0" or "HTTP/1.1", the
//    target of visible ASCII;
//  - each field line is token ":" value with CRLF, no blank before the
//    colon, no folding, the value of visible ASCII, blanks and tabs;
//  - no Content-Length and no Transfer-Encoding (the request has no body);
//    a Connection (or Proxy-Connection) value is a list of tokens.
// When it returns size 0, `request` may hold part of the head.
PlainHead parse_plain_head(std::string_view bytes, size_t limit, Request& request);

}  // namespace zorvane::http::detail
