/*
 * Decides before a request is handled whether to refuse it with 403: for a Host that is not a
 * loopback name on our port, for a second Origin, or for an Origin the policy does not allow. An
 * empty result lets the request go on.
 */
#include "zorvane/api/layers.h"
#include "zorvane/http/message.h"

namespace zorvane::api {
namespace {

// "name", "name:port", "[v6]" or "[v6]:port" with a loopback name and, when
// given, our own port.
bool loopback_host(std::string_view host, std::string_view port) {
  std::string_view name = host;
  std::string_view port_text;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits, so a bare "::1" gives the name ":" and fails below; IPv6 needs
    // brackets.
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    if (port_text.empty()) return false;
  }
  if (!(name == "127.0.0.1" || name == "[::1]" || http::iequals(name, "localhost"))) return false;
  // An empty port_text means no port was given, since "localhost:" has already returned false.
  // Ports are compared as text.
  return port_text.empty() || port_text == port;
}

}  // namespace

std::optional<http::Response> refuse_foreign(std::string_view port_text, const OriginPolicy& origins,
                                             const http::Request& request) {
  const std::string* host = request.headers.find("host");
  bool refused = host != nullptr && !loopback_host(*host, port_text);
  const std::string* origin = nullptr;
  for (const http::Header& field : request.headers) {
    if (refused) break;
    if (!http::iequals(field.name, "origin")) continue;
    refused = origin != nullptr;  // a second one
    origin = &field.value;
  }
  // OPTIONS skips the policy check alone; the Host and second-Origin checks above still apply to
  // it.
  if (!refused && origin != nullptr && std::string_view(request.method) != "OPTIONS" && !origins.any()) {
    refused = !origins.allows(*origin);
  }
  if (!refused) return std::nullopt;
  http::Response forbidden = http::Response::empty(403);
  forbidden.headers.add("vary", std::string(kVary));
  return forbidden;
}

}  // namespace zorvane::api
