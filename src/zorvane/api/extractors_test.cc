// The body and query readers and the shared bodies: the JSON extractor's four
// answers over HTTP, the 10 MiB boundary, media types, query counts, paging.
#include "zorvane/api/extractors.h"

#include <gtest/gtest.h>

#include "support/api_routes.h"
#include "support/api_server.h"
#include "support/http_client.h"
#include "zorvane/api/models.h"

namespace zorvane::api {
namespace {

using testing::ApiServerHarness;
using testing::http_request;
using testing::HttpRequest;

// Builds a POST for http_request, which takes the port and the target separately. A content type
// of nullopt means a request without that header, the case the readers must answer with 415.
HttpRequest post(std::string body, std::optional<std::string> content_type) {
  HttpRequest r;
  r.method = "POST";
  r.body = std::move(body);
  // Without a type of ours curl would send its form type; "Content-Type:" sends none.
  r.headers.push_back(content_type ? "Content-Type: " + *content_type : "Content-Type:");
  return r;
}

// GoogleTest makes a new fixture object for each test, so each test talks to a server of its own,
// and server.port() must be asked for within the test.
class BodiesOverHttp : public ::testing::Test {
 protected:
  ApiServerHarness server{testing::test_api_config(),
                          testing::framework_test_routes(std::make_shared<testing::FakeProbeSource>())};
};

// The answer to JSON that does not fit: the fixed text, the reader's reason.
std::string misfit(const std::string& details) {
  // The details are pasted in without JSON escaping, so they must hold no double quote or
  // backslash. The reader's messages quoted in these tests use backticks, which need none.
  return R"({"error":"Failed to set manifest: Invalid manifest format","details":")" + details + R"("})";
}

TEST_F(BodiesOverHttp, JsonBadRequestAnswers) {
  struct Case {
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
    long status;
    std::string reply;
  };
  const std::string url = R"({"url":"http://127.0.0.1/m.json"})";
  const std::vector<Case> cases = {
      {"/api/manifest/url", "text/plain", url, 415, R"({"error":"Content-Type header is required for JSON requests"})"},
      {"/api/manifest/url", std::nullopt, url, 415, R"({"error":"Content-Type header is required for JSON requests"})"},
      {"/api/manifest/url", "application/", url, 415, R"({"error":"Content-Type header is required for JSON requests"})"},
      {"/api/manifest/url", "application/json", url, 200, "url=http://127.0.0.1/m.json"},
      {"/api/manifest/url", "application/json; charset=utf-8", url, 200, "url=http://127.0.0.1/m.json"},
      {"/api/manifest/url", "Application/Manifest+JSON", url, 200, "url=http://127.0.0.1/m.json"},
      {"/api/manifest/url", "application/json", url + " trailing text is not examined", 200,
       "url=http://127.0.0.1/m.json"},
      {"/api/manifest/url", "application/json", R"(["http://x"])", 200, "url=http://x"},
      {"/api/manifest/file", "application/json", "", 400, R"({"error":"Malformed JSON syntax"})"},
      {"/api/manifest/file", "application/json", R"({"path":"/a)", 400, R"({"error":"Malformed JSON syntax"})"},
      {"/api/manifest/file", "application/json", "nonsense", 400, R"({"error":"Malformed JSON syntax"})"},
      {"/api/manifest/file", "application/json", "{}", 400,
       misfit("missing field `path` at line 1 column 1")},
      {"/api/manifest/file", "application/json", R"({"path":"/a","path":"/b"})", 400,
       misfit("duplicate field `path` at line 1 column 19")},
      {"/api/manifest/file", "application/json", R"({"path":5})", 400,
       misfit("invalid type: integer `5`, expected a string at line 1 column 10")},
      {"/api/manifest/file", "application/json", R"({"path":"/m.json","extra":1})", 200, "path=/m.json"},
      {"/api/manifest", "application/json", R"({"version":"1"})", 400,
       misfit("missing field `services` at line 1 column 1")},
      {"/api/manifest", "application/json", R"({"version":"1","services":{}})", 200,
       R"({"version":"1","services":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.content_type.value_or("(none)") + " " + c.body);
    const auto reply = http_request(server.port(), c.target, post(c.body, c.content_type));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    if (c.status != 200) {
      EXPECT_EQ(reply.header("content-type"), "application/json");
    }
  }
}

// Pins the limit from both sides: 10485760 bytes are accepted and 10485761 are refused, whether or
// not the length is announced.
TEST_F(BodiesOverHttp, TenMebibytesAreReadAndOneByteMoreIsRefused) {
  const std::string manifest = R"({"version":"1","services":{}})";
  constexpr size_t kLimit = 10 * 1024 * 1024;
  // Blanks after the value leave the JSON unchanged. The manifest has 29 bytes, so 10485731 blanks
  // bring the body to exactly the limit, and the reply must still equal the bare manifest.
  std::string exact = manifest + std::string(kLimit - manifest.size(), ' ');
  ASSERT_EQ(exact.size(), kLimit);
  const auto accepted = http_request(server.port(), "/api/manifest", post(exact, "application/json"));
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, manifest);

  // The added byte is a blank too, so the JSON stays well formed and size is the one reason left
  // to refuse it. The answer is 400 here, not the 413 of the plain reader.
  const auto refused = http_request(server.port(), "/api/manifest", post(exact + " ", "application/json"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Invalid JSON request"})");

  // The same limit for a body whose length is not announced.
  HttpRequest chunked = post(exact + " ", "application/json");
  chunked.headers.push_back("Transfer-Encoding: chunked");
  const auto refused_chunked = http_request(server.port(), "/api/manifest", chunked);
  EXPECT_EQ(refused_chunked.status, 400);
  EXPECT_EQ(refused_chunked.body, R"({"error":"Invalid JSON request"})");
}

// Both fields are required by read_pair, so a body with just one of them is valid JSON that does
// not fit, which is what the 422 row needs.
struct Pair {
  std::string first;
  std::string second;
};

// Has the signature of DocumentReader<Pair>, so it can be passed to extract as a plain function
// pointer. The fields must be registered before r.read runs, and the lambdas write straight into
// out through references. A failed read may leave out partly filled; read_document then returns
// the rejection and drops the value.
bool read_pair(doc::ReadContext& ctx, const doc::Node& node, Pair& out) {
  doc::RecordReader r(ctx, "struct Pair");
  r.required("first", [&](const doc::Node& v) { return doc::read_text(ctx, v, out.first); });
  r.required("second", [&](const doc::Node& v) { return doc::read_text(ctx, v, out.second); });
  return r.read(node);
}

// Makes the request in memory, so the extractor is called directly with no server or client
// between. Fields not set here keep their defaults, and a test changes them afterwards, as the 413
// row does with body_too_large.
http::Request json_request(std::string body, std::string content_type = "application/json") {
  http::Request r;
  r.method = "POST";
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TEST(JsonBody, PlainReaderAnswers) {
  struct Case {
    http::Request request;
    unsigned status;  // 0: accepted
    std::string prefix;
  };
  http::Request too_large = json_request("");
  // The body itself is empty, which would otherwise be a parse failure with 400. Expecting 413
  // shows that the flag is judged before the text is parsed.
  too_large.body_too_large = true;
  // The body would fit Pair, so the absent Content-Type is the only ground for the 415.
  http::Request untyped;
  untyped.body = R"({"first":"a","second":"b"})";
  std::vector<Case> cases;
  cases.push_back({json_request(R"({"first":"a","second":"b"})"), 0, ""});
  cases.push_back({untyped, 415, "Expected request with `Content-Type: application/json`"});
  // The body {} would not fit Pair either; 415 instead of 422 shows that the media type is judged
  // first.
  cases.push_back({json_request("{}", "text/json"), 415, "Expected request with `Content-Type: application/json`"});
  cases.push_back({too_large, 413, "Failed to buffer the request body: length limit exceeded"});
  cases.push_back({json_request("{"), 400, "Failed to parse the request body as JSON: "});
  // Here the text after the complete object refuses the body, while JsonBadRequest accepts such a
  // body.
  cases.push_back({json_request(R"({"first":"a","second":"b"} x)"), 400, "Failed to parse the request body as JSON: "});
  cases.push_back({json_request(R"({"first":"a"})"), 422, "Failed to deserialize the JSON body into the target type: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.body);
    auto got = JsonBody<Pair>::extract(c.request, read_pair);
    if (c.status == 0) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value().second, "b");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.rejection().status, c.status);
    EXPECT_EQ(got.rejection().headers.get("content-type"), "text/plain; charset=utf-8");
    // as_text gives a pointer that is null when there is no text to give, so it is asserted before
    // it is dereferenced below.
    const std::string* text = got.rejection().body.as_text();
    ASSERT_NE(text, nullptr);
    // With a start of 0, rfind can match at position 0 alone, so this is a "starts with" test. The
    // rest of a 400 or 422 text is the parser's or reader's own message and is left open.
    EXPECT_EQ(text->rfind(c.prefix, 0), 0u) << *text;
  }
}

// Case is ignored and blanks around the media type are dropped, but a blank inside the subtype
// refuses it. A "+json" suffix needs a name before it: "application/ld+json" passes and
// "application/+json" does not.
TEST(MediaType, JsonTypes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},         {"APPLICATION/JSON", true},  {"application/json;charset=utf-8", true},
      {" application/json ; q=1", true},  {"application/ld+json", true}, {"application/+json", false},
      {"application/jsonx", false},       {"text/json", false},        {"application", false},
      {"application/", false},            {"/json", false},            {"", false},
      {"application/js on", false},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(is_json_media_type(text), json) << text;
}

// The largest accepted value is 2^64 - 1, so these rows expect a 64-bit size_t; one more overflows
// and is refused rather than clamped. "%2B3" is decoded to "+3" and gives 3. A repeated "limit" is
// refused even when both values agree, while the repeated "other" is ignored because nobody asked
// for it.
TEST(QueryCounts, ValuesAndRefusals) {
  struct Case {
    std::string query;
    std::optional<size_t> limit;
    std::optional<size_t> offset;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, false},
      {"limit=1&offset=2", 1, 2, false},
      {"offset=%2B3&other=x&other=y", std::nullopt, 3, false},
      {"limit=+7", 7, std::nullopt, false},
      {"limit=18446744073709551615", SIZE_MAX, std::nullopt, false},
      {"limit=18446744073709551616", std::nullopt, std::nullopt, true},
      {"limit=-1", std::nullopt, std::nullopt, true},
      {"limit=abc", std::nullopt, std::nullopt, true},
      {"limit=", std::nullopt, std::nullopt, true},
      {"limit", std::nullopt, std::nullopt, true},
      {"limit=1&limit=1", std::nullopt, std::nullopt, true},
      {"limit=1 ", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = query_counts(c.query, {"limit", "offset"});
    // Must be an ASSERT: value() and rejection() use std::get, which throws when the other
    // alternative is held.
    ASSERT_EQ(got.ok(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(got.rejection().status, 400u);
      EXPECT_EQ(got.rejection().headers.get("content-type"), "text/plain; charset=utf-8");
      continue;
    }
    // Results follow the order of the keys passed in, so index 0 is limit and index 1 is offset.
    EXPECT_EQ(got.value()[0], c.limit);
    EXPECT_EQ(got.value()[1], c.offset);
  }
}

struct Item {
  int n = 0;
};
// Writes an item as a bare number, which keeps the expected pages as short as [1,2,3].
OrderedJson to_json(const Item& item) { return OrderedJson(item.n); }

// The total counts the whole list, not the page. An offset at or past the end gives an empty page,
// not an error. The rows with SIZE_MAX guard against overflow: with offset 1, offset + limit would
// wrap to 0 and lose the items, yet [2,3] is expected.
TEST(Paging, PagesAndTotals) {
  struct Case {
    std::optional<size_t> offset;
    std::optional<size_t> limit;
    std::string json;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, R"({"data":[1,2,3],"total":3})"},
      {1, 1, R"({"data":[2],"total":3})"},
      {3, std::nullopt, R"({"data":[],"total":3})"},
      {SIZE_MAX, SIZE_MAX, R"({"data":[],"total":3})"},
      {std::nullopt, 0, R"({"data":[],"total":3})"},
      {2, std::nullopt, R"({"data":[3],"total":3})"},
      {1, SIZE_MAX, R"({"data":[2,3],"total":3})"},
  };
  for (const auto& c : cases) {
    // PaginationQuery takes the limit first, whereas Case lists the offset first.
    const auto page = paginate(std::vector<Item>{{1}, {2}, {3}}, PaginationQuery{c.limit, c.offset});
    EXPECT_EQ(to_compact_json(page.to_json()), c.json);
  }
}

// Absent details leave the key out altogether instead of writing null. The comparison is on text,
// so it also fixes "error" before "details".
TEST(ErrorBody, DetailsOnlyWhenPresent) {
  EXPECT_EQ(to_compact_json(ErrorResponse{"Malformed JSON syntax", std::nullopt}.to_json()),
            R"({"error":"Malformed JSON syntax"})");
  EXPECT_EQ(to_compact_json(ErrorResponse{"a", "b"}.to_json()), R"({"error":"a","details":"b"})");
}

}  // namespace
}  // namespace zorvane::api
