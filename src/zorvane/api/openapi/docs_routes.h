// The two documentation routes: GET /api/openapi.json answers the OpenAPI
// document as compact JSON ("application/json"); GET /api/docs answers the
// reference page ("text/html; charset=utf-8"), built when the routes are
// added. The document is the same for the life of the process: it is built
// and written once, at first use, and every answer hands out those bytes
// (building it costs milliseconds of CPU, far more than sending it).
//
// The reference page embeds the compact document in a
// <script id="api-reference" type="application/json"> element and loads the
// reference viewer from `viewer_script_url`, which the browser runs only when
// it matches `viewer_script_integrity` (subresource integrity; the server
// serves no script of its own). Every "<" of the embedded JSON is written as
// the JSON escape \u003c, so no text inside the document (a "</script>", a
// "<!--") can end or change the script element; the JSON value is the same.
#pragma once

#include <memory>
#include <string>

#include "zorvane/api/routes.h"
#include "zorvane/http/message.h"
#include "zorvane/schema/builder.h"

namespace zorvane::api {

// The default viewer: the public copy of one fixed version of the viewer's
// package, and the sha384 of that version's dist/browser/standalone.js (the
// node check in tools/openapi recomputes it from the locked package).
inline constexpr const char* kDefaultViewerScriptUrl =
    "https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.72.1/dist/browser/standalone.js";
inline constexpr const char* kDefaultViewerScriptIntegrity =
    "sha384-U11tb2XnKvmwt8RlTvnwUnYgrN+ur4Xyh9htLhjajWNR/Oyl5AX5DEz00qRmlrmK";

// Where the reference page loads its viewer from; the digest goes with the
// address.
struct ReferencePageSettings {
  std::string viewer_script_url = kDefaultViewerScriptUrl;
  std::string viewer_script_integrity = kDefaultViewerScriptIntegrity;
};

// The reference page for `document`: the page template with the compact,
// "<"-escaped document in place of every "$spec" placeholder.
std::string reference_page(const schema::Json& document, const ReferencePageSettings& settings);

// The document as compact JSON, written at the first call (thread-safe)
// and the same bytes at every later one.
const std::shared_ptr<const http::SharedBytes>& openapi_bytes();

// GET /api/openapi.json: 200 with openapi_bytes().
http::Response openapi_json();

// The handlers of GET /api/docs and GET /api/openapi.json for the route
// table; the page is built here, once.
DocumentationRoutes documentation_routes(const ReferencePageSettings& settings = {});

}  // namespace zorvane::api
