/*
 * Builds the schema objects for the control API's error body, its list wrapper and its manifest
 * request bodies. Each function returns one object schema and names other components by reference
 * instead of inlining them, so what it refers to has to be collected separately through a
 * schemas() list. The list wrapper is a plain function because the header's template hands it
 * nothing but the item's component name.
 */
#include "zorvane/api/openapi/model_schemas.h"

#include "zorvane/manifest/manifest_schemas.h"

namespace zorvane::schema {

using manifest::Manifest;

// A body may leave "details" out or send it as null, since just "error" is required.
Json Component<api::ErrorResponse>::compose() {
  return Schema::of("object")
      .description("Standard error response")
      .required("error")
      .property("error", Schema::of("string").description("Error message"))
      .property("details", Schema::nullable("string").description("Optional error details"));
}

// `total` is an unsigned 64-bit count, written like the reconciler's
// counters: an integer with minimum 0 and no format.
Json paginated_schema(std::string_view item) {
  return Schema::of("object")
      .description("Paginated response wrapper")
      .required("data")
      .required("total")
      .property("data", Schema::of("array").items(reference(item)).description("The actual data"))
      .property("total", Schema::of("integer").minimum(0).description("Total number of items available"));
}

Json Component<api::openapi::SetManifestRequest>::compose() {
  return Schema::of("object")
      .description("Request body for setting manifest from JSON")
      .required("manifest")
      .property("manifest", reference("Manifest", "Manifest in JSON format"));
}

// Brings in the target of the reference compose() makes, which would otherwise depend on some
// other body collecting Manifest.
void Component<api::openapi::SetManifestRequest>::schemas(SchemaList& list) { append_with_list<Manifest>(list); }

Json Component<api::SetManifestFromFileRequest>::compose() {
  return Schema::of("object")
      .description("Request body for setting manifest from file")
      .required("path")
      .property("path", Schema::of("string").description("File path to load manifest from"));
}

Json Component<api::SetManifestFromUrlRequest>::compose() {
  return Schema::of("object")
      .description("Request body for setting manifest from URL")
      .required("url")
      .property("url", Schema::of("string").description("URL to fetch manifest from"));
}

}  // namespace zorvane::schema
