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

#include "zorvane/http/message.h"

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

// A request of a later minor version of HTTP/1 is answered as the highest
// this server speaks (RFC 9112 section 2.3): when `bytes` begin with a whole
// request line ending in "HTTP/1.d", d from 2 to 9, within `limit` bytes,
// the d becomes "1" in place and true is returned; before either parser
// reads the line, so that both take it for HTTP/1.1 (the general one refuses
// any version but 1.0 and 1.1). Other versions ("HTTP/2.0" in a request
// line) are left to be refused.
bool mend_later_minor_version(char* bytes, size_t size, size_t limit);

}  // namespace zorvane::http::detail
