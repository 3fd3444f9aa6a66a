// The control API server's settings.
//
// Built-in defaults only: the agent's command line and the desktop shell set
// them in code; nothing is read from a file or the environment here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/result.h"

namespace zorvane::api {

// The origin of the desktop shell's own web view: the scheme and host its
// compiled-in pages are served under. The shell registers its page scheme
// from this constant, so the two never drift apart.
inline constexpr std::string_view kWebViewOrigin = "zorvane://localhost";

inline constexpr uint16_t kDefaultApiPort = 7333;
inline constexpr std::string_view kDefaultBindIp = "127.0.0.1";

struct ApiServerConfig {
  // When present, every request must carry it in "X-API-Key".
  std::optional<std::string> api_key;
  // Comma-separated browser origins allowed by CORS; absent means any origin
  // ("Access-Control-Allow-Origin: *").
  std::optional<std::string> cors_origins = std::string(kWebViewOrigin);
  // Where the listener binds: an IPv4 or IPv6 address and a port (0 picks a
  // free one, for tests).
  std::string bind_ip = std::string(kDefaultBindIp);
  uint16_t bind_port = kDefaultApiPort;
  // Adds the request-tracing layer.
  bool enable_tracing = true;

  // "127.0.0.1:7333", "[::1]:7333".
  std::string bind_address() const;
};

// The tunables below the settings: the two limits of the layer stack. Tests
// shorten the time-out; everything else uses the defaults.
struct ApiLimits {
  // Time for reading the body and producing the response head; then 408
  // (the work goes on).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Largest request body the extractors read (exactly this many is accepted).
  uint64_t body_limit = 10 * 1024 * 1024;
};

// The allowed origins of a `cors_origins` text, in order: split at every
// comma, each entry trimmed of white space, entries holding a control
// character other than tab dropped, empty entries kept (an empty entry
// matches only an empty "Origin" header). Fails with a config error when an
// entry is "*": any origin is said by leaving the setting absent.
Result<std::vector<std::string>> parse_cors_origins(std::string_view text);

}  // namespace zorvane::api
