// The route table and the document cannot drift apart: every route the
// server registers is documented (the two documentation routes excepted),
// and every documented operation is served by the router built from that
// same table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "zorvane/api/openapi/docs_routes.h"
#include "zorvane/api/openapi/document.h"
#include "zorvane/api/openapi/operation.h"
#include "zorvane/api/routes.h"

namespace zorvane::api {
namespace {

using Route = std::pair<std::string, std::string>;  // method, path as the document writes it

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c - ('a' <= c && c <= 'z' ? 'a' - 'A' : 0));
  return text;
}

// A request path for a documented path: "{name}" filled in.
std::string concrete(std::string path) {
  for (auto at = path.find("{name}"); at != std::string::npos; at = path.find("{name}")) path.replace(at, 6, "web");
  return path;
}

TEST(RouteCoverage, EveryRegisteredRouteIsDocumentedAndEveryDocumentedOneServed) {
  const std::set<Route> undocumented = {{"GET", "/api/docs"}, {"GET", "/api/openapi.json"}};

  std::set<Route> registered;
  for (const RouteEntry& entry : route_table(nullptr, documentation_routes())) {
    EXPECT_TRUE(static_cast<bool>(entry.handler)) << entry.method << " " << entry.path;
    registered.emplace(std::string(entry.method), openapi::document_path(entry.path));
  }
  for (const Route& r : undocumented) EXPECT_TRUE(registered.contains(r)) << r.first << " " << r.second;

  std::set<Route> documented;
  const schema::Json doc = ApiDoc::openapi();
  for (const auto& [path, item] : doc.at("paths").items()) {
    for (const auto& [method, operation] : item.items()) documented.emplace(upper(method), path);
  }
  std::set<Route> served_and_documented = registered;
  for (const Route& r : undocumented) served_and_documented.erase(r);
  EXPECT_EQ(served_and_documented, documented);
  EXPECT_EQ(documented.size(), 25u);

  // The router built from the table answers each documented method on its path.
  const Router router = create_router(nullptr, documentation_routes());
  for (const auto& [method, path] : documented) {
    const auto allow = router.allow(concrete(path));
    ASSERT_TRUE(allow.has_value()) << path;
    EXPECT_NE(("," + *allow + ",").find("," + method + ","), std::string::npos) << method << " " << path;
  }
}

TEST(RouteCoverage, RouterPatternsAreWrittenWithBraces) {
  const std::pair<const char*, const char*> cases[] = {
      {"/livez", "/livez"},
      {"/api/services/:name", "/api/services/{name}"},
      {"/api/services/:name/logs", "/api/services/{name}/logs"},
      {"/a/:x/b/:y", "/a/{x}/b/{y}"},
  };
  for (const auto& [pattern, written] : cases) EXPECT_EQ(openapi::document_path(pattern), written) << pattern;
}

}  // namespace
}  // namespace zorvane::api
