// The same N programs handed to the agent and to the peers a user would pick
// instead (supervisord, runit), for the agent bench (bench/agent_bench.cc).
// The program is bench/fleet_service.cc: it listens on 127.0.0.1 at the port
// it is given and, unless silent, writes one line a second.
//
//   FleetArchive archive(dir, program);               // bin/service in a tar.gz, served on loopback
//   auto ports = distinct_free_ports(50);
//   post fleet_manifest("1", archive.url(), ports, true) to the agent's /api/manifest
//   PeerFleet runit(PeerKind::Runit, dir / "runit", program, ports, true);
//   double took = seconds_until_listening(ports, 120s);
//
// Every process a PeerFleet starts is its descendant and is ended by stop()
// or the destructor; the program's reaper (reaper.h) ends what is left when
// the bench aborts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace zorvane::testing {

// `n` ports, each free on 127.0.0.1 a moment ago, no two the same.
std::vector<uint16_t> distinct_free_ports(int n);

// Seconds from now until every port accepts a connection, or -1 when some
// did not within `limit`.
double seconds_until_listening(const std::vector<uint16_t>& ports, std::chrono::seconds limit);

// The fleet program packed as bin/service in a tar.gz, the static site
// fixture as a zip, and a site of one page of 1 KB (page.html, 1024 bytes)
// as a tar.gz, all served by a loopback HTTP server.
class FleetArchive {
 public:
  FleetArchive(const std::filesystem::path& dir, const std::filesystem::path& program);
  // Empty when the archive could not be made.
  const std::string& error() const { return error_; }
  std::string url() const { return server_.url("/fleet.tar.gz"); }
  std::string site_url() const { return server_.url("/site.zip"); }
  std::string page_site_url() const { return server_.url("/page.tar.gz"); }
  // The bytes of the tar.gz (for a slow server to send).
  const std::string& bytes() const { return bytes_; }

 private:
  LoopbackHttpServer server_;
  std::string bytes_;
  std::string error_;
};

// One binary service of the fleet on `port`, TCP-checked every 10 s.
nlohmann::json fleet_service(const std::string& source, uint16_t port, bool logging);
// {"version":..,"services":{"svc-0":..,..}}, one service per port.
nlohmann::json fleet_manifest(const std::string& version, const std::string& source,
                              const std::vector<uint16_t>& ports, bool logging);

// Serves `body` at any path, one answer per connection, spread evenly over
// `seconds`: an archive that takes that long to download.
class SlowServer {
 public:
  SlowServer(std::string body, double seconds);
  ~SlowServer();
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;
  std::string url(const std::string& path) const;

 private:
  void serve();
  std::string body_;
  double seconds_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

enum class PeerKind { Supervisord, Runit };
const char* to_string(PeerKind kind);

// A supervisor peer running the fleet: its own configuration in `dir`, run
// in the foreground as a child of this process, on loopback only.
//   supervisord: one [program] per port, output to log files in `dir`;
//   runit: runsvdir over one service directory per port, each with a log
//          service (svlogd), runit's way of keeping a service's output.
class PeerFleet {
 public:
  PeerFleet(PeerKind kind, const std::filesystem::path& dir, const std::filesystem::path& program,
            const std::vector<uint16_t>& ports, bool logging);
  ~PeerFleet();
  PeerFleet(const PeerFleet&) = delete;
  PeerFleet& operator=(const PeerFleet&) = delete;

  // Whether the peer's programs are installed (scripts/install-deps).
  static bool installed(PeerKind kind);
  bool running() const { return pid_ > 0; }
  // The supervising processes: supervisord alone; runsvdir with its runsv
  // and svlogd processes (not the fleet's programs).
  std::vector<pid_t> supervising() const;
  // Ends the peer and every process below it.
  void stop();

 private:
  PeerKind kind_;
  std::filesystem::path program_;
  pid_t pid_ = -1;
};

// Sends `sig` to `root` (a child of this process), waits up to `grace` for it
// to end, then kills by pid whatever was below it and is still there.
void stop_tree(pid_t root, int sig, std::chrono::seconds grace);

}  // namespace zorvane::testing
