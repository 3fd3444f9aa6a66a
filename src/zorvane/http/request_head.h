// What the server core checks of an HTTP/1.x request head before a handler
// sees it (RFC 9112 section 3.2): the request target, and the Host field
// that names the server the client means. A head that fails is answered 400
// by the core, so handlers (the control API's own Host check among them) may
// rely on one valid Host value.
#pragma once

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

}  // namespace zorvane::http
