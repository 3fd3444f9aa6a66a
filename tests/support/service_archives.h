// The archives of a binary and a static service, served on loopback for
// tests that apply manifests through the control API, and the JSON of the
// services that use them.
//
//   binary: bin/server of tests/fixtures/controller/echo-service.tar.gz,
//           listening on 127.0.0.1 at the service's port, checked by TCP;
//   ticker: bin/ticker of tests/fixtures/controller/ticker-service.tar.gz,
//           a numbered line to each output every 100 ms, no port;
//   idle:   bin/idle of tests/fixtures/controller/idle-service.tar.gz,
//           a line to each output, then asleep until ended; no port;
//   static: tests/fixtures/controller/web.zip (index.html, app.js, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace zorvane::testing {

class ServiceArchives {
 public:
  ServiceArchives();
  std::string binary_url() const { return server_.url("/echo.tar.gz"); }
  std::string static_url() const { return server_.url("/web.zip"); }
  std::string ticker_url() const { return server_.url("/ticker.tar.gz"); }
  std::string idle_url() const { return server_.url("/idle.tar.gz"); }

  // A binary service of the echo server on `port`, first probe an hour away.
  nlohmann::json binary_service(uint16_t port) const;
  // A binary service of the ticker, first probe an hour away.
  nlohmann::json ticker_service() const;
  // A binary service of the idle program, first probe an hour away.
  nlohmann::json idle_service() const;
  // A static service of the web files on `port`.
  nlohmann::json static_service(uint16_t port) const;

 private:
  LoopbackHttpServer server_;
};

// {"version":version,"services":{name: service...}}
nlohmann::json manifest_json(const std::string& version,
                             const std::vector<std::pair<std::string, nlohmann::json>>& services);

}  // namespace zorvane::testing
