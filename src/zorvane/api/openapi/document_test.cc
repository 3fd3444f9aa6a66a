/*
 * Pins down the content, key order and repeatability of the generated OpenAPI document. The
 * fixture builds one document per test, and the tests read it through paths() and schemas(). Some
 * compare fixed texts and counts, so a change to an operation, a schema or a description has to be
 * matched here; others go through the whole document for rules such as a known tag on each
 * operation or a target for each reference. answers_of() reduces an operation's responses to plain
 * records that can be compared as one list.
 */
#include "zorvane/api/openapi/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zorvane/utils/json_writer.h"

namespace zorvane::api {
namespace {

using schema::Json;
using Names = std::vector<std::string>;

// Keeps the order in which the object yields its members and does not sort, which is what lets the
// tests check the written order.
Names keys_of(const Json& object) {
  Names out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Calls `visit(key, value)` for every member of every object in `node`.
void walk(const Json& node, const std::function<void(const std::string&, const Json&)>& visit) {
  // Visits a member before going into its value. Array elements are not visited themselves, as
  // they have no key, but members of objects inside them are; scalars end the descent.
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      visit(key, value);
      walk(value, visit);
    }
  } else if (node.is_array()) {
    for (const auto& item : node) walk(item, visit);
  }
}

// GoogleTest makes a new fixture object for each test, so each one works on a document of its own.
class OpenApiDocument : public ::testing::Test {
 protected:
  const Json doc = ApiDoc::openapi();
  // Both accessors return references into `doc`, valid as long as the fixture lives. at() throws
  // when the member is missing, which fails the test instead of giving an empty object.
  const Json& paths() const { return doc.at("paths"); }
  const Json& schemas() const { return doc.at("components").at("schemas"); }
};

TEST_F(OpenApiDocument, HoldsItsPartsInTheirNumbers) {
  // A comparison of lists, so it checks the order of the members as well as their presence.
  EXPECT_EQ(keys_of(doc), (Names{"openapi", "info", "servers", "paths", "components", "tags"}));
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_EQ(doc.at("info"), (Json{{"title", "Zorvane API"},
                                  {"description", "prevention-first service orchestrator API"},
                                  {"version", "0.1.0"}}));
  // The agent's own address, not a port nothing listens on.
  EXPECT_EQ(doc.at("servers"), Json::parse(R"j([{"url":"http://127.0.0.1:7333",
                                                 "description":"The agent's control API on this machine"}])j"));
  EXPECT_EQ(keys_of(doc.at("components")), (Names{"schemas", "responses"}));

  EXPECT_EQ(paths().size(), 22u);
  std::size_t operations = 0;
  // A path item holds nothing but methods here, so its size is its number of operations:
  // "/api/manifest" with "get" and "post" adds 2. The 25 operations on 22 paths come from such
  // shared paths.
  for (const auto& [path, item] : paths().items()) operations += item.size();
  EXPECT_EQ(operations, 25u);
  EXPECT_EQ(keys_of(paths().at("/api/manifest")), (Names{"get", "post"}));
  // Methods stand in the order in which the operations were added, not in alphabetical order,
  // where "delete" would come first.
  EXPECT_EQ(keys_of(paths().at("/api/services/overrides")), (Names{"get", "post", "delete"}));
  // The two documentation routes do not list themselves in the document.
  EXPECT_FALSE(paths().contains("/api/docs"));
  EXPECT_FALSE(paths().contains("/api/openapi.json"));
  // Path parameters stay in the key as a "{name}" template.
  EXPECT_TRUE(paths().contains("/api/services/{name}/logs"));

  EXPECT_EQ(schemas().size(), 32u);
  // Present although no declared type bears the name, although not declared,
  // and although no operation refers to it.
  for (const char* name : {"PaginatedResponse_LogEntry", "HostInfo", "SetManifestRequest"}) {
    EXPECT_TRUE(schemas().contains(name)) << name;
  }

  Names tags;
  for (const auto& tag : doc.at("tags")) tags.push_back(tag.at("name"));
  EXPECT_EQ(tags, (Names{"health", "Manifest", "Service Overrides", "Service Control", "Orchestrator"}));
  EXPECT_EQ(doc.at("tags")[0].at("description"), "Health check endpoints - liveness and readiness probes");
  // Taken from the document's own tag list, so an operation whose tag is not described at the top
  // level fails below.
  const std::set<std::string> known(tags.begin(), tags.end());
  for (const auto& [path, item] : paths().items()) {
    for (const auto& [method, operation] : item.items()) {
      // An ASSERT, because the next line reads element 0.
      ASSERT_EQ(operation.at("tags").size(), 1u) << method << " " << path;
      EXPECT_TRUE(known.contains(operation.at("tags")[0])) << method << " " << path;
    }
  }
}

// The router's answers to what no operation takes are the document's
// shared responses: 404 for a path it does not list, 405 for a listed path
// and another method, with "Allow"; both with empty bodies.
TEST_F(OpenApiDocument, SharesTheRoutersAnswersToWhatNoOperationTakes) {
  const Json& responses = doc.at("components").at("responses");
  EXPECT_EQ(keys_of(responses), (Names{"MethodNotAllowed", "NotFound"}));
  for (const auto& [name, response] : responses.items()) {
    // In OpenAPI a response without "content" documents no body.
    EXPECT_FALSE(response.contains("content")) << name;
    EXPECT_FALSE(response.at("description").get<std::string>().empty()) << name;
  }
  const Json& allow = responses.at("MethodNotAllowed").at("headers").at("Allow");
  // A 405 answer has to carry Allow, so the header is marked as required; the 404 below has no
  // headers at all.
  EXPECT_EQ(allow.at("required"), true);
  EXPECT_EQ(allow.at("schema"), (Json{{"type", "string"}}));
  EXPECT_FALSE(responses.at("NotFound").contains("headers"));
}

TEST_F(OpenApiDocument, WritesItsMapsInByteOrder) {
  // std::string compares byte by byte, so "/api/manifest" comes before "/api/manifest/file", being
  // its prefix, and both come before "/livez", since "a" is less than "l".
  const Names path_keys = keys_of(paths());
  EXPECT_TRUE(std::is_sorted(path_keys.begin(), path_keys.end()));
  EXPECT_EQ(path_keys.front(), "/api/manifest");
  EXPECT_EQ(path_keys[1], "/api/manifest/file");
  EXPECT_EQ((Names{path_keys.end() - 2, path_keys.end()}), (Names{"/livez", "/readyz"}));

  const Names schema_keys = keys_of(schemas());
  EXPECT_TRUE(std::is_sorted(schema_keys.begin(), schema_keys.end()));
  EXPECT_EQ(schema_keys.front(), "ErrorResponse");

  for (const auto& [path, item] : paths().items()) {
    for (const auto& [method, operation] : item.items()) {
      // Status keys are strings of three digits, for which byte order and numeric order are the
      // same.
      const Names statuses = keys_of(operation.at("responses"));
      EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end())) << method << " " << path;
    }
  }
}

// The documented answers of one operation per tag: status, description and
struct Answer {
  // `schema` holds a short form of the body rather than the schema itself, so that an expected
  // answer fits on one line of the table below.
  std::string status, description, schema;
  // Compares all three texts; the comparison of whole vectors of answers relies on it.
  bool operator==(const Answer&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show an answer as readable
// text in a failed comparison, so it has to stay in the namespace of Answer.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " " << a.description << " " << a.schema; }

// body schema ("" for none, "text/plain" for a plain-text body, the
// reference for a JSON one, "<reference> or text/plain" for either).
std::vector<Answer> answers_of(const Json& operation) {
  // The result follows the order of the "responses" object. The checks in here are EXPECTs because
  // an ASSERT returns without a value and so cannot be used in a function that returns a vector.
  std::vector<Answer> out;
  for (const auto& [status, response] : operation.at("responses").items()) {
    // Starts with an empty schema, which stays empty for a response without "content".
    Answer a{status, response.at("description"), ""};
    if (response.contains("content")) {
      const Json& content = response.at("content");
      for (const auto& [type, media] : content.items()) {
        // Without this check a media type other than these two would go unnoticed, as the record
        // has no place for it.
        EXPECT_TRUE(type == "application/json" || type == "text/plain") << type;
      }
      if (content.contains("application/json")) {
        const Json& schema = content.at("application/json").at("schema");
        // The record keeps only the "$ref" text, so anything written beside the reference has to
        // be caught here.
        EXPECT_EQ(schema.size(), 1u) << "a reference holds $ref alone";
        a.schema = schema.at("$ref");
      }
      if (content.contains("text/plain")) {
        EXPECT_EQ(content.at("text/plain").at("schema"), (Json{{"type", "string"}}));
        // Runs after the JSON branch, so a response with both types reads
        // "#/components/schemas/ErrorResponse or text/plain" and one with plain text alone reads
        // "text/plain", whatever their order in "content".
        a.schema += a.schema.empty() ? "text/plain" : " or text/plain";
      }
    }
    out.push_back(a);
  }
  return out;
}

// Compares the full answer list of chosen operations, then checks rules that hold for all of them.
// As the lists are compared whole, a missing status, an extra one or a different order fails as
// much as a changed text, so the expected answers must be written in ascending order of status.
TEST_F(OpenApiDocument, DocumentsTheStatusesOfEachOperation) {
  const std::string ref = "#/components/schemas/";
  const std::string error = ref + "ErrorResponse";
  const std::string text = "text/plain";
  // The empty third text says that the answer has no body.
  const Answer no_key{"401", "Missing or wrong X-API-Key (only when the agent requires a key)", ""};
  const Answer refused{"403", "Host is not a loopback name, or Origin is not an allowed one", ""};
  // Ends in the middle of a sentence on purpose: each of the two 408 texts adds its own time limit
  // and then `goes_on`.
  const std::string body_late =
      "The request body did not arrive within the 30-second request time-out (nothing was done), or no answer within ";
  const std::string goes_on = ": the work goes on, its outcome is not reported";
  const Answer timed_out{"408", body_late + "the 30-second request time-out" + goes_on, ""};
  // For routes that stop a service. It differs from `timed_out` only in the time added after
  // "plus", a word that the check on 408 descriptions further down looks for.
  const Answer stop_timed_out{
      "408",
      body_late +
          "the 30-second request time-out plus the longest stop of the service (its grace time, at most the forced "
          "shutdown time-out, then 10 s for it to end after SIGKILL and 5 s for its port)" +
          goes_on,
      ""};
  // The HTTP server's own refusals, before any handler.
  const std::string refused_head =
      "the request refused before any handler: a malformed head or body, a request target or Host that is not "
      "valid, or a Transfer-Encoding that does not end in chunked or stands beside Content-Length or on HTTP/1.0 "
      "(plain text; the connection closes)";
  // The same sentence with a capital letter, for operations where it is the whole description.
  // Elsewhere it follows "; or " and keeps its small "t": substr(1) drops that letter and "T"
  // takes its place.
  const Answer head_refused{"400", "T" + refused_head.substr(1), text};
  const Answer head_too_large{"431", "Request header fields larger than 16 KiB (the connection closes)", text};
  const Answer coding_refused{
      "501", "A Transfer-Encoding coding other than chunked, which the server does not decode (the connection closes)",
      text};
  // A 400 has one description per operation, so the operation's own reason and the server's
  // refusals are joined in one text.
  const Answer bad_name{"400", "Invalid path parameter: not valid UTF-8 once decoded; or " + refused_head, text};
  // Each row names an operation by its lower-case method and its path as written in the document,
  // with all the answers it must have.
  const struct {
    const char* method;
    const char* path;
    std::vector<Answer> answers;
  } cases[] = {
      {"get", "/livez",
       {{"200", "Application is alive and reconciliation loop is healthy", text},
        head_refused,
        no_key,
        refused,
        timed_out,
        head_too_large,
        coding_refused,
        {"503", "Application is not alive or reconciliation loop is hung", text}}},
      {"get", "/api/manifest",
       {{"200", "Current resolved manifest", ref + "Manifest"},
        head_refused,
        no_key,
        refused,
        {"404", "No manifest available", error},
        timed_out,
        head_too_large,
        {"500", "Internal server error", error},
        coding_refused}},
      {"post", "/api/manifest",
       {{"200", "Manifest updated successfully", ref + "Manifest"},
        {"201", "Manifest applied; no manifest of its version was in the history", ref + "Manifest"},
        {"400", "Invalid manifest format or validation failed; or " + refused_head, error + " or text/plain"},
        no_key,
        refused,
        timed_out,
        {"415", "Content-Type header is required for JSON requests", error},
        head_too_large,
        coding_refused}},
      {"post", "/api/services/overrides",
       {{"204", "Service overrides set successfully", ""},
        {"400", "Invalid service overrides: the body is not JSON; or " + refused_head, text},
        no_key,
        refused,
        timed_out,
        {"413", "Invalid service overrides: the body is larger than 10 MiB", text},
        {"415", "Invalid service overrides: the content type is not JSON", text},
        {"422", "Invalid service overrides: the JSON does not fit", text},
        head_too_large,
        {"500", "Internal server error", error},
        coding_refused}},
      {"post", "/api/services/{name}/restart",
       {{"204", "Service restarted successfully", ""},
        bad_name,
        no_key,
        refused,
        {"404", "Service not found", error},
        stop_timed_out,
        {"409", "Service state conflict", error},
        {"422", "Service cannot be restarted", error},
        head_too_large,
        {"500", "Internal server error", error},
        coding_refused}},
      {"get", "/api/services",
       {{"200", "List of services", ref + "PaginatedResponse_ServiceInstance"},
        {"400", "Malformed query: limit or offset given twice or not an unsigned integer; or " + refused_head, text},
        no_key,
        refused,
        timed_out,
        head_too_large,
        {"500", "Internal server error", error},
        coding_refused}},
      {"get", "/api/services/{name}/logs",
       {{"200", "Service logs retrieved", ref + "PaginatedResponse_LogEntry"},
        {"400",
         "Invalid path parameter, or malformed query: lines given twice or not an unsigned integer; or " +
             refused_head,
         text},
        no_key,
        refused,
        {"404", "Service not found", error},
        timed_out,
        head_too_large,
        {"500", "Internal server error", error},
        coding_refused}},
      {"post", "/api/orchestrator/reset_data",
       {{"204", "Data reset successfully", ""},
        head_refused,
        no_key,
        refused,
        timed_out,
        {"409", "Cannot reset while orchestrator is running", error},
        head_too_large,
        {"500", "Failed to reset data", error},
        coding_refused}},
  };
  // at() throws for a path or method that is not in the document, so a renamed route fails here
  // too.
  for (const auto& c : cases) {
    EXPECT_EQ(answers_of(paths().at(c.path).at(c.method)), c.answers) << c.method << " " << c.path;
  }

  // Every operation documents a 500 except these five.
  const std::set<std::string> without_500 = {"livez", "readyz", "set_manifest", "set_manifest_from_file",
                                             "set_manifest_from_url"};
  for (const auto& [path, item] : paths().items()) {
    for (const auto& [method, operation] : item.items()) {
      const std::string id = operation.at("operationId");
      // Compares two booleans, so it fails both when a 500 is missing and when one of the five
      // listed operations gains one.
      EXPECT_EQ(operation.at("responses").contains("500"), !without_500.contains(id)) << id;
      for (const char* empty : {"204", "401", "403", "408"}) {
        // Not every operation has each of these statuses; 204, for one, is absent where a success
        // returns a body. Those that are there must document no body.
        if (!operation.at("responses").contains(empty)) continue;
        EXPECT_FALSE(operation.at("responses").at(empty).contains("content")) << id << " " << empty;
      }
      // The layers and the HTTP server may answer any operation.
      for (const char* layer : {"400", "401", "403", "408", "431", "501"}) {
        // Presence is enough here, since the 400 text, for example, differs between operations.
        EXPECT_TRUE(operation.at("responses").contains(layer)) << id << " " << layer;
      }
      // The routes that stop services count their extra time in their 408.
      const bool stops = id == "stop_service" || id == "restart_service" || id == "stop_orchestrator" ||
                         id == "restart_orchestrator";
      const std::string late = operation.at("responses").at("408").at("description");
      // Works in both directions: a stopping route must mention its extra time, and another route
      // must not. The word "plus" stands only in the longer text, as `stop_timed_out` and
      // `timed_out` above show.
      EXPECT_EQ(late.find("plus") != std::string::npos, stops) << id << ": " << late;
    }
  }
}

// Checks what the answer lists leave out: parameters, request bodies and descriptions.
TEST_F(OpenApiDocument, DescribesParametersBodiesAndTheProbes) {
  const Json& logs = paths().at("/api/services/{name}/logs").at("get");
  EXPECT_EQ(logs.at("operationId"), "list_service_logs");
  EXPECT_EQ(logs.at("summary"), "List service logs");
  // Compared as a whole, so the order of the parameters counts: the one in the path comes first.
  // "lines" may be left out, which its type shows by allowing null beside an integer of at least
  // 0.
  EXPECT_EQ(logs.at("parameters"), Json::parse(R"([
      {"name":"name","in":"path","description":"Service name","required":true,"schema":{"type":"string"}},
      {"name":"lines","in":"query","description":"Number of log lines to return","required":false,
       "schema":{"type":["integer","null"],"minimum":0}}])"));
  const Json& list = paths().at("/api/services").at("get");
  // An ASSERT, because the next lines read elements 0 and 1.
  ASSERT_EQ(list.at("parameters").size(), 2u);
  EXPECT_EQ(list.at("parameters")[0].at("name"), "limit");
  EXPECT_EQ(list.at("parameters")[1].at("description"), "Number of items to skip (offset)");
  // An operation without parameters has no "parameters" member at all, not an empty array.
  EXPECT_FALSE(paths().at("/api/manifest/history").at("get").contains("parameters"));

  // The four request bodies; no other operation has one.
  const std::map<std::string, std::string> bodies = {
      {"set_manifest", "Manifest"},
      {"set_manifest_from_file", "SetManifestFromFileRequest"},
      {"set_manifest_from_url", "SetManifestFromUrlRequest"},
      {"set_service_overrides", "ServiceOverrides"},
  };
  for (const auto& [path, item] : paths().items()) {
    for (const auto& [method, operation] : item.items()) {
      const std::string id = operation.at("operationId");
      const auto body = bodies.find(id);
      // An operation that is not in the map must have no "requestBody", so a new operation with a
      // body fails until it is added above.
      if (body == bodies.end()) {
        EXPECT_FALSE(operation.contains("requestBody")) << id;
        continue;
      }
      // In this brace form a list of pairs that each start with a string becomes an object, so the
      // nesting mirrors the JSON. "required" is true for each of the four bodies.
      const Json expected = {
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + body->second}}}}}}},
          {"required", true}};
      EXPECT_EQ(operation.at("requestBody"), expected) << id;
    }
  }

  // Only the probes carry a long description, without a final line break.
  const Json& livez = paths().at("/livez").at("get");
  const std::string text = livez.at("description");
  // Ten line breaks make eleven lines, blank ones included. Together with the ends_with check
  // below, this shows that no break follows the last line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_TRUE(text.starts_with("Indicates whether the application is alive and running.\nThis endpoint checks:\n"));
  EXPECT_NE(text.find("\n\nThis detects \"zombie state\" where"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n- 503 Service Unavailable: Application is not alive or loop is hung"));
  const std::string ready = paths().at("/readyz").at("get").at("description");
  EXPECT_EQ(std::count(ready.begin(), ready.end(), '\n'), 6);
  EXPECT_TRUE(ready.ends_with("application can handle requests successfully.\n\nReturns:\n"
                              "- 200 OK: Application is ready to serve traffic\n"
                              "- 503 Service Unavailable: Application is not ready"));
  // One ordinary operation stands for the rest: it has no "description" member, not an empty one.
  EXPECT_FALSE(paths().at("/api/manifest").at("get").contains("description"));
}

TEST_F(OpenApiDocument, WritesBoundsAsIntegersAndResolvesEveryReference) {
  // Counts the bounds found, so that the integer check in the walk cannot pass merely because no
  // "minimum" was met.
  int minimums = 0;
  // Collects the targets that lead nowhere instead of failing inside the walk, and as a set it
  // holds a target used in many places once.
  std::set<std::string> dangling;
  walk(doc, [&](const std::string& key, const Json& value) {
    if (key == "minimum") {
      ++minimums;
      EXPECT_TRUE(value.is_number_integer()) << value.dump();
    }
    if (key == "$ref") {
      const std::string target = value;
      const std::string prefix = "#/components/schemas/";
      // The prefix is tested first, so substr() runs only on a target at least as long as the
      // prefix. For "#/components/schemas/Manifest" the name looked up is "Manifest".
      if (!target.starts_with(prefix) || !schemas().contains(target.substr(prefix.size()))) dangling.insert(target);
    }
  });
  EXPECT_GT(minimums, 0);
  // The message is evaluated only when the check fails, and then the set has an element, so
  // begin() is not dereferenced on an empty set.
  EXPECT_TRUE(dangling.empty()) << *dangling.begin();
  const std::string text = to_compact_json(doc);
  // The walk looks at the number's type, these two lines at the text written from it: a lower
  // bound of zero must read 0, not 0.0.
  EXPECT_NE(text.find(R"("minimum":0})"), std::string::npos);
  EXPECT_EQ(text.find(R"("minimum":0.0)"), std::string::npos);
}

// Compares compact text rather than values, so a difference in the order of members would show as
// well. One document is the fixture's, the other is built here.
TEST_F(OpenApiDocument, IsTheSameOnEveryCall) { EXPECT_EQ(to_compact_json(ApiDoc::openapi()), to_compact_json(doc)); }

}  // namespace
}  // namespace zorvane::api
