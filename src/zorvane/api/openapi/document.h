// The control API's OpenAPI 3.1.0 document.
//
// Members, in this order: "openapi" ("3.1.0"), "info", "servers" (one entry,
// the agent's default address http://127.0.0.1:7333), "paths" (the
// 25 documented operations under 22 paths), "components" ("schemas": 32
// component schemas; "responses": the router's answers no operation gives,
// "NotFound" for a path not listed and "MethodNotAllowed" with its "Allow"
// header for a listed path and another method), "tags" (five). "paths", the component schemas and each
// operation's responses are written in ascending byte order of their keys,
// so "/livez" and "/readyz" come after every "/api/" path.
//
// The components are the 25 declared body and record types with everything
// they refer to, plus what the operations' bodies bring in (the three list
// wrappers). A name always stands for one schema, so the order of collection
// does not matter.
#pragma once

#include "zorvane/schema/builder.h"

namespace zorvane::api {

class ApiDoc {
 public:
  // A new document on every call, built from the operation table and the
  // component schemas; cannot fail.
  static schema::Json openapi();
};

}  // namespace zorvane::api
