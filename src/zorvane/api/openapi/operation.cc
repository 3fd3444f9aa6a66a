/*
 * Turns one operation's plain description into its OpenAPI JSON and gathers the components its
 * bodies name. to_json() writes references by component name, while collect_schemas() walks the
 * same request and response bodies through their collect pointers, so the two have to cover the
 * same bodies. Separate helpers make the parameter entries and rewrite router patterns into the
 * document's brace form.
 */
#include "zorvane/api/openapi/operation.h"

#include <map>

namespace zorvane::api::openapi {
namespace {

Json json_content(const BodyDoc& body) {
  return Json{{"application/json", Json{{"schema", Json{{"$ref", "#/components/schemas/" + body.name}}}}}};
}

Json parameter_json(const ParameterDoc& p) {
  const bool in_path = p.in == "path";
  Json out = Json::object();
  out["name"] = p.name;
  out["in"] = p.in;
  out["description"] = p.description;
  out["required"] = in_path;
  // Any location other than "path" gets the optional count schema.
  out["schema"] = in_path ? Json{{"type", "string"}} : Json{{"type", Json::array({"integer", "null"})}, {"minimum", 0}};
  return out;
}

}  // namespace

ParameterDoc path_parameter(std::string_view name, std::string_view description) {
  return {std::string(name), "path", std::string(description)};
}

ParameterDoc query_count(std::string_view name, std::string_view description) {
  return {std::string(name), "query", std::string(description)};
}

Json OperationDoc::to_json() const {
  Json out = Json::object();
  out["tags"] = Json::array({tag});
  out["summary"] = summary;
  if (description) out["description"] = *description;
  out["operationId"] = operation_id;
  if (!parameters.empty()) {
    Json list = Json::array();
    for (const auto& p : parameters) list.push_back(parameter_json(p));
    out["parameters"] = std::move(list);
  }
  if (request_body) out["requestBody"] = Json{{"content", json_content(*request_body)}, {"required", true}};
  // Keyed by status, so of two responses with the same status the later one replaces the earlier.
  std::map<std::string, Json> ordered;  // status texts in byte order
  for (const auto& r : responses) {
    Json response{{"description", r.description}};
    if (r.body) response["content"] = json_content(*r.body);
    // Adds to the content map the JSON body may have started, so a response can offer both types.
    if (r.plain_text) response["content"]["text/plain"] = Json{{"schema", Json{{"type", "string"}}}};
    ordered[std::to_string(r.status)] = std::move(response);
  }
  Json out_responses = Json::object();
  for (auto& [status, response] : ordered) out_responses[status] = std::move(response);
  out["responses"] = std::move(out_responses);
  return out;
}

void OperationDoc::collect_schemas(schema::SchemaList& list) const {
  if (request_body) request_body->collect(list);
  for (const auto& r : responses) {
    if (r.body) r.body->collect(list);
  }
}

// Works segment by segment: in "/api/services/:name" the last segment becomes "{name}" and the
// others are copied. Empty segments are kept, so leading and trailing slashes survive.
std::string document_path(std::string_view router_pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < router_pattern.size()) {
    const std::size_t slash = router_pattern.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? router_pattern.size() : slash;
    const std::string_view segment = router_pattern.substr(i, end - i);
    if (!segment.empty() && segment.front() == ':') {
      out += '{';
      out += segment.substr(1);
      out += '}';
    } else {
      out += segment;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    i = slash + 1;
  }
  return out;
}

}  // namespace zorvane::api::openapi
