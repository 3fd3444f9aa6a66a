// Helpers for benchmarks that measure our servers against a peer on
// loopback in the same run: wrk as the load generator, nginx as the peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zorvane::testing {

// An integer from the environment, or `fallback` when unset or empty.
int env_int(const char* name, int fallback);
bool have_program(const std::string& name);
// Runs a shell command and returns what it printed on standard output.
std::string run_command(const std::string& command);
// A port free on 127.0.0.1 a moment ago.
uint16_t free_loopback_port();
// A port free on every address (0.0.0.0) a moment ago: for servers that
// listen on all interfaces.
uint16_t free_port_any();
// Whether 127.0.0.1:port accepts a connection now.
bool port_answers(uint16_t port);

// One wrk run against http://127.0.0.1:{port}{path}.
struct WrkRun {
  double requests_per_second = 0;  // 0 when wrk failed
  double p99_ms = 0;               // from wrk's latency distribution
  bool errors = false;             // non-2xx answers or socket errors
  std::string output;
};
WrkRun run_wrk(uint16_t port, const std::string& path, int seconds, int threads, int connections,
               const std::string& extra_args = "");

// Both servers in turn, `rounds` times, two wrk threads: the best run (by
// requests/s) of each. `peer_port` 0 means no peer (its run stays empty).
struct PeerComparison {
  WrkRun ours;
  WrkRun peer;
  double ratio() const { return peer.requests_per_second > 0 ? ours.requests_per_second / peer.requests_per_second : 0; }
};
PeerComparison compare_with_peer(uint16_t ours_port, uint16_t peer_port, const std::string& path, int seconds,
                                 int connections, int rounds = 2);

// nginx on 127.0.0.1 at a free port, run in the foreground as our child
// (killed with us), stopped by the destructor. `http_block` gives the text
// inside "http { }" for the chosen port; `preamble` goes before it.
class NginxPeer {
 public:
  NginxPeer(const std::filesystem::path& dir, int workers,
            const std::function<std::string(uint16_t port)>& http_block, const std::string& preamble = "");
  ~NginxPeer();
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  // False when nginx is not installed or did not start.
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zorvane::testing
