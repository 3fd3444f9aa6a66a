/*
 * The constructor reads four fixture archives into memory and routes them on a loopback server,
 * and the builders produce service JSON whose source is one of those URLs. Tests pass such
 * services to manifest_json for a complete manifest. The server is a member, so the object must
 * outlive every download from it.
 */
#include "support/service_archives.h"

#include "support/temp_dir.h"

namespace zorvane::testing {

// read_file gives an empty string for an unreadable fixture, so a missing archive appears as an
// empty response body and not as an error here.
ServiceArchives::ServiceArchives() {
  CannedResponse tarball;
  tarball.body = read_file(fixture_path("controller/echo-service.tar.gz"));
  server_.route("/echo.tar.gz", tarball);
  CannedResponse ticker;
  ticker.body = read_file(fixture_path("controller/ticker-service.tar.gz"));
  server_.route("/ticker.tar.gz", ticker);
  CannedResponse idle;
  idle.body = read_file(fixture_path("controller/idle-service.tar.gz"));
  server_.route("/idle.tar.gz", idle);
  CannedResponse zip;
  zip.body = read_file(fixture_path("controller/web.zip"));
  server_.route("/web.zip", zip);
}

// The port is given twice, as a number for the manifest and as text for the program's command
// line: 8080 yields "port": 8080 and "args": ["8080"].
nlohmann::json ServiceArchives::binary_service(uint16_t port) const {
  return {{"label", "Echo"},
          {"source", binary_url()},
          {"type", "binary"},
          {"binary", "bin/server"},
          {"port", port},
          {"args", {std::to_string(port)}},
          {"shutdown_timeout", "2s"},
          {"health_check", {{"method", "tcp"}, {"delay", "1h"}}}};
}

nlohmann::json ServiceArchives::ticker_service() const {
  return {{"label", "Ticker"},
          {"source", ticker_url()},
          {"type", "binary"},
          {"binary", "bin/ticker"},
          {"shutdown_timeout", "2s"},
          {"health_check", {{"method", "tcp"}, {"delay", "1h"}}}};
}

nlohmann::json ServiceArchives::idle_service() const {
  return {{"label", "Idle"},
          {"source", idle_url()},
          {"type", "binary"},
          {"binary", "bin/idle"},
          {"shutdown_timeout", "2s"},
          {"health_check", {{"method", "tcp"}, {"delay", "1h"}}}};
}

nlohmann::json ServiceArchives::static_service(uint16_t port) const {
  return {{"label", "Web"},
          {"source", static_url()},
          {"type", "static"},
          {"port", port},
          {"health_check", {{"method", "tcp"}, {"delay", "1h"}}}};
}

nlohmann::json manifest_json(const std::string& version,
                             const std::vector<std::pair<std::string, nlohmann::json>>& services) {
  // Starting from an explicit object makes an empty list give {} where a default value would give
  // null. If a name occurs twice, the later service replaces the earlier.
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, service] : services) all[name] = service;
  return {{"version", version}, {"services", all}};
}

}  // namespace zorvane::testing
