// What the server core checks of an HTTP/1.x request head before a handler
// sees it: the request target, and the Host field that names the server the
// client means (RFC 9112 section 3.2), and the framing of its body (section
// 6). A head that fails is answered by the core (400, or 501 for a transfer
// coding it does not read) and the connection closes, so handlers (the
// control API's own Host check among them) may rely on one valid Host value
// and on a body whose end the core knows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorvane/http/message.h"

namespace zorvane::http {

// A Host field value: uri-host [ ":" port ] as RFC 3986 writes them (a
// registered name or IPv4 address of unreserved, sub-delims and %XX, or an
// IP literal in brackets; a port of digits). The empty value is refused: an
// "http" URI has no empty host.
bool valid_host(std::string_view value);

// Checks and normalises a request head in place; false means "answer 400".
//  - A target in absolute form ("http://host:port/path?query", scheme "http"
//    or "https" in any case) becomes its path and query ("/" when it has no
//    path), and its authority becomes the one Host value: the Host fields
//    received are ignored beyond the checks below. User information in the
//    authority, or an invalid one, is refused.
//  - A target is otherwise in origin form ("/..."), "*", or, for CONNECT,
//    host and port; anything else is refused.
//  - More than one Host field, or an invalid value, is refused.
//  - An HTTP/1.1 request must carry a Host field, unless its target named
//    the host (absolute form).
bool accept_request_head(Request& request);

// The refusal of a head whose Transfer-Encoding the core cannot frame a
// body by: nothing when it has none, or when its codings are exactly
// "chunked" (any case, blanks around it) on HTTP/1.1 without a
// Content-Length. Otherwise, in this order:
//  - 400 "Transfer-Encoding on an HTTP/1.0 request", "Transfer-Encoding
//    beside Content-Length", "Transfer-Encoding without a coding" or "a
//    malformed Transfer-Encoding" (an empty or non-token element);
//  - 400 "Transfer-Encoding whose last coding is not chunked" when chunked
//    is there but not last, or more than once;
//  - 501 "Transfer coding '{name}' is not implemented" for the first other
//    coding (gzip, identity, anything but chunked: the core decodes none).
// The fields of every Transfer-Encoding line count, in order, as one list.
// Such a request must not be served: the end of its body is unknown, and
// whatever follows the head on the connection may be a body as well as a
// request (smuggling).
struct HeadRefusal {
  unsigned status = 0;
  std::string reason;
};
std::optional<HeadRefusal> framing_refusal(const Request& request);

}  // namespace zorvane::http
