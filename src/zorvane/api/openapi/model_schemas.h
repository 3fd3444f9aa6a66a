// The OpenAPI component schemas of the control API's own bodies: the error
// body, the list wrapper per item type ("PaginatedResponse_" and the item's
// component name) and the three manifest request bodies.
//
// Lists: PaginatedResponse<T>'s: T, then T's own; SetManifestRequest's:
// Manifest, then Manifest's own. The others refer to nothing.
#pragma once

#include <string>
#include <string_view>

#include "zorvane/api/models.h"
#include "zorvane/schema/builder.h"

namespace zorvane::api::openapi {

// The body {"manifest": ...} exists for the document only: POST
// /api/manifest reads a bare manifest.
struct SetManifestRequest;

}  // namespace zorvane::api::openapi

namespace zorvane::schema {

// Appends T's component and then, when T has one, its list: everything a
// body of type T brings into the document.
template <class T>
void append_with_list(SchemaList& list) {
  append<T>(list);
  if constexpr (requires { Component<T>::schemas(list); }) Component<T>::schemas(list);
}

template <>
struct Component<api::ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  static Json compose();
};

// {"data": [T...], "total": N} for one item type T.
Json paginated_schema(std::string_view item);

template <class T>
struct Component<api::PaginatedResponse<T>> {
  static inline const std::string name = "PaginatedResponse_" + std::string(Component<T>::name);
  static Json compose() { return paginated_schema(Component<T>::name); }
  static void schemas(SchemaList& list) { append_with_list<T>(list); }
};

template <>
struct Component<api::openapi::SetManifestRequest> {
  static constexpr std::string_view name = "SetManifestRequest";
  static Json compose();
  static void schemas(SchemaList& list);
};

template <>
struct Component<api::SetManifestFromFileRequest> {
  static constexpr std::string_view name = "SetManifestFromFileRequest";
  static Json compose();
};

template <>
struct Component<api::SetManifestFromUrlRequest> {
  static constexpr std::string_view name = "SetManifestFromUrlRequest";
  static Json compose();
};

}  // namespace zorvane::schema
