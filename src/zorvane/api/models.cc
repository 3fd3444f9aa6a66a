/*
 * Builds the JSON and plain-text answers that handlers share, an error passing through
 * ErrorResponse::to_json and then json_response, and reads two one-field request bodies into the
 * caller's struct.
 */
#include "zorvane/api/models.h"

namespace zorvane::api {

OrderedJson ErrorResponse::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["error"] = error;
  if (details) out["details"] = *details;
  return out;
}

http::Response json_response(unsigned status, const OrderedJson& body) {
  return http::Response::with_text(status, "application/json", to_compact_json(body));
}

http::Response error_response(unsigned status, std::string error) {
  // With no details set, to_json leaves that key out, so the error "gone" gives the body
  // {"error":"gone"}.
  return json_response(status, ErrorResponse{std::move(error), std::nullopt}.to_json());
}

http::Response text_response(unsigned status, std::string body) {
  return http::Response::with_text(status, "text/plain; charset=utf-8", std::move(body));
}

bool read_set_manifest_from_file_request(doc::ReadContext& ctx, const doc::Node& node,
                                         SetManifestFromFileRequest& out) {
  doc::RecordReader r(ctx, "struct SetManifestFromFileRequest");
  // The field has to be registered before the read below; the callback holds ctx and out by
  // reference, so it must not outlive this call.
  r.required("path", [&](const doc::Node& v) { return doc::read_text(ctx, v, out.path); });
  return r.read_object_or_sequence(node);
}

bool read_set_manifest_from_url_request(doc::ReadContext& ctx, const doc::Node& node,
                                        SetManifestFromUrlRequest& out) {
  doc::RecordReader r(ctx, "struct SetManifestFromUrlRequest");
  // One registration serves both body shapes: {"url":"u"} and ["u"] each leave "u" in out.url.
  r.required("url", [&](const doc::Node& v) { return doc::read_text(ctx, v, out.url); });
  return r.read_object_or_sequence(node);
}

}  // namespace zorvane::api
