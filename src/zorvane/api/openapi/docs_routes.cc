#include "zorvane/api/openapi/docs_routes.h"

#include <memory>
#include <string_view>
#include <vector>

#include "zorvane/api/openapi/document.h"
#include "zorvane/utils/json_writer.h"

namespace zorvane::api {
namespace {

constexpr std::string_view kPlaceholder = "$spec";

constexpr std::string_view kTemplate = R"(<!doctype html>
<html>
  <head>
    <title>Scalar</title>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
  </head>
  <body>
    <script id="api-reference" type="application/json">$spec</script>
    <script src="$viewer_url" integrity="$viewer_integrity" crossorigin="anonymous"></script>
  </body>
</html>
)";

// A text for a double-quoted HTML attribute value.
std::string attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// JSON that is safe as the content of a script element: "<" only occurs
// inside JSON strings, where \u003c stands for the same character.
std::string script_safe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

struct Slot {
  std::string_view key;
  std::string value;
};

// The template with every occurrence of each slot's key replaced by its
// value, in one pass over the template only: nothing a value brings in (a
// "$spec" inside a setting or the document) is replaced again.
std::string fill(std::string_view text, const std::vector<Slot>& slots) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const Slot* hit = nullptr;
    if (text[i] == '$') {
      for (const auto& slot : slots) {
        if (text.substr(i, slot.key.size()) == slot.key) hit = &slot;
      }
    }
    if (hit != nullptr) {
      out += hit->value;
      i += hit->key.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string reference_page(const schema::Json& document, const ReferencePageSettings& settings) {
  return fill(kTemplate, {{kPlaceholder, script_safe(to_compact_json(document))},
                          {"$viewer_url", attribute(settings.viewer_script_url)},
                          {"$viewer_integrity", attribute(settings.viewer_script_integrity)}});
}

const std::shared_ptr<const http::SharedBytes>& openapi_bytes() {
  static const std::shared_ptr<const http::SharedBytes> bytes =
      std::make_shared<const http::SharedBytes>(to_compact_json(ApiDoc::openapi()));
  return bytes;
}

namespace {

http::Response shared_answer(std::string content_type, std::shared_ptr<const http::SharedBytes> bytes) {
  http::Response answer;
  answer.headers.add("content-type", std::move(content_type));
  answer.body = http::Body::shared(std::move(bytes));
  return answer;
}

}  // namespace

http::Response openapi_json() { return shared_answer("application/json", openapi_bytes()); }

DocumentationRoutes documentation_routes(const ReferencePageSettings& settings) {
  auto page = std::make_shared<const http::SharedBytes>(reference_page(ApiDoc::openapi(), settings));
  DocumentationRoutes routes;
  routes.docs = [page](RouteRequest&) -> boost::asio::awaitable<http::Response> {
    co_return shared_answer("text/html; charset=utf-8", page);
  };
  routes.openapi_json = [](RouteRequest&) -> boost::asio::awaitable<http::Response> { co_return openapi_json(); };
  return routes;
}

}  // namespace zorvane::api
