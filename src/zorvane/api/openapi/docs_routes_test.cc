/*
 * Checks the two documentation routes from both ends: through a running server, where the JSON
 * route and the page must carry the same document, and through a direct call of reference_page()
 * with texts chosen to break out of the markup. script_content() cuts the embedded JSON out of a
 * page, and its result is compared as parsed JSON in both tests, and as bytes after
 * unescape_angles() in the first.
 */
#include "zorvane/api/openapi/docs_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/api_server.h"
#include "support/http_client.h"
#include "zorvane/api/openapi/document.h"
#include "zorvane/utils/json_writer.h"

namespace zorvane::api {
namespace {

using schema::Json;

// The text between `open` and the next "</script>" of `page`.
std::string script_content(const std::string& page, const std::string& open) {
  const auto at = page.find(open);
  // A page without the opening tag gives an empty string.
  if (at == std::string::npos) return {};
  const auto from = at + open.size();
  // Without a closing tag, npos - from is still larger than what is left, and substr cuts it to
  // the rest of the page.
  return page.substr(from, page.find("</script>", from) - from);
}

std::string unescape_angles(std::string text) {
  for (auto at = text.find("\\u003c"); at != std::string::npos; at = text.find("\\u003c", at + 1)) {
    text.replace(at, 6, "<");
  }
  return text;
}

// Counts overlapping matches too, since each search starts one character after the last match:
// "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const std::string kDocumentOpen = R"(<script id="api-reference" type="application/json">)";

TEST(DocumentationRoutes, ServeTheDocumentAndAPageEmbeddingTheSameDocument) {
  testing::ApiServerHarness server(testing::test_api_config(), create_router(nullptr, documentation_routes()));
  // An ASSERT, because the requests below need a bound port.
  ASSERT_FALSE(server.bind_error()) << server.bind_error()->to_string();

  const auto first = testing::http_request(server.port(), "/api/openapi.json");
  const auto second = testing::http_request(server.port(), "/api/openapi.json");
  ASSERT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.header("content-type"), "application/json");
  // The served bytes were written once and kept, while the right side is built anew here, so this
  // also needs the building to be repeatable.
  EXPECT_EQ(first.body, to_compact_json(ApiDoc::openapi()));
  EXPECT_EQ(second.body, first.body);

  const auto page = testing::http_request(server.port(), "/api/docs");
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!doctype html>"));
  for (const char* part : {"<title>Scalar</title>", R"(<meta charset="utf-8" />)",
                           R"(<meta name="viewport" content="width=device-width, initial-scale=1" />)"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  const std::string embedded = script_content(page.body, kDocumentOpen);
  EXPECT_EQ(unescape_angles(embedded), first.body);
  EXPECT_EQ(Json::parse(embedded), Json::parse(first.body));
  const std::string viewer = std::string(R"(<script src=")") + kDefaultViewerScriptUrl + R"(" integrity=")" +
                             kDefaultViewerScriptIntegrity + R"(" crossorigin="anonymous"></script>)";
  EXPECT_GT(page.body.find(viewer), page.body.find(kDocumentOpen)) << page.body.substr(page.body.size() - 400);

  EXPECT_EQ(testing::http_request(server.port(), "/api/docs").body, page.body);
  EXPECT_EQ(testing::http_request(server.port(), "/api/docs/").status, 404);
}

TEST(DocumentationRoutes, NoTextOfTheDocumentOrOfTheSettingsChangesThePage) {
  // A document text that would close the script element and open another,
  // and settings that hold quotes, markup and the placeholder itself.
  const Json hostile = {{"info", {{"description", "</script><script>alert(1)</script><!-- $spec"}}}};
  ReferencePageSettings settings;
  settings.viewer_script_url = R"(https://example.invalid/v.js"><script>$spec)";
  settings.viewer_script_integrity = "sha384-a&b";
  const std::string page = reference_page(hostile, settings);

  // The template's own two elements, the data and the viewer, account for both counts. The
  // "</script>" and the two "<script" texts in the inputs must not add to them.
  EXPECT_EQ(count(page, "</script>"), 2u);
  EXPECT_EQ(count(page, "<script"), 2u);
  EXPECT_EQ(count(page, "<!--"), 0u);
  // Parsing gives back the hostile text whole, with its "$spec" still in place.
  EXPECT_EQ(Json::parse(script_content(page, kDocumentOpen)), hostile);
  EXPECT_NE(page.find(R"(src="https://example.invalid/v.js&quot;&gt;&lt;script&gt;$spec")"), std::string::npos);
  EXPECT_NE(page.find(R"(integrity="sha384-a&amp;b")"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::api
