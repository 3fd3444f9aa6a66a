// The documentation of one control API operation, as the OpenAPI document
// shows it: method and path, tag, summary, operation id, parameters, request
// body and responses, each body naming its component schema.
//
// An operation writes, in this order and only where set: "tags" (its one
// tag), "summary", "description", "operationId", "parameters",
// "requestBody" (content "application/json" referring to the body's schema,
// required), "responses" (status text → description and, with a body,
// content "application/json" referring to its schema, "text/plain" with a
// string, or both), statuses in ascending byte order. References are
// {"$ref": "#/components/schemas/<name>"} alone. Query counts are integers
// (or null) with "minimum": 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/api/openapi/model_schemas.h"

namespace zorvane::api::openapi {

using Json = schema::Json;

// A body: the component it refers to and how to collect that component with
// everything it refers to.
struct BodyDoc {
  std::string name;
  void (*collect)(schema::SchemaList&) = nullptr;
};

template <class T>
BodyDoc body() {
  return {std::string(schema::Component<T>::name), &schema::append_with_list<T>};
}

struct ParameterDoc {
  std::string name;
  std::string in;  // "path" or "query"
  std::string description;
};

// A path segment parameter: required, a string.
ParameterDoc path_parameter(std::string_view name, std::string_view description);
// A query count: optional, an integer or null.
ParameterDoc query_count(std::string_view name, std::string_view description);

struct ResponseDoc {
  unsigned status = 200;
  std::string description;
  std::optional<BodyDoc> body;  // a JSON body of this schema
  bool plain_text = false;      // a plain-text body (besides the JSON one, or alone; nothing when neither)
};

struct OperationDoc {
  std::string method;  // "GET", "POST" or "DELETE"
  std::string path;    // as the document writes it: "/api/services/{name}"
  std::string operation_id;
  std::string tag;
  std::string summary;
  std::optional<std::string> description;
  std::vector<ParameterDoc> parameters;
  std::optional<BodyDoc> request_body;
  std::vector<ResponseDoc> responses;

  // The operation object, tag included.
  Json to_json() const;
  // Appends the components of the request body and of every response body,
  // each with what it refers to.
  void collect_schemas(schema::SchemaList& list) const;
};

// Writes a router pattern ("/api/services/:name") as the document does
// ("/api/services/{name}").
std::string document_path(std::string_view router_pattern);

}  // namespace zorvane::api::openapi
