// Helpers for benchmarks that measure our servers against a peer on
// loopback in the same run: wrk as the load generator, nginx as the peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
  double requests = 0;             // answers completed in the run
  double p50_ms = 0;               // from wrk's latency distribution
  double p99_ms = 0;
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
  // CPU time (user and system) the master and its workers have used so far.
  double cpu_seconds() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// CPU time (user and system) this process has used so far, all threads.
double own_cpu_seconds();
// The 1-minute load average, as uptime shows it.
double load_average();

// The middle, lowest and highest of a set of samples (0 when empty).
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread_of(std::vector<double> samples);

// One server in a side-by-side comparison. `cpu_seconds` reads the CPU the
// server has used so far; the difference over a run gives its cost per answer.
struct Contender {
  std::string name;
  uint16_t port = 0;
  std::function<double()> cpu_seconds;
};

struct WrkLoad {
  int seconds = 5;
  int rounds = 3;
  int threads = 2;
  int connections = 64;
  std::string extra_args;  // e.g. "-H 'Connection: close'"
};

struct ContenderResult {
  std::string name;
  Spread requests_per_second;
  Spread cpu_us_per_request;
  // This contender's requests/s over the first contender's in the same round.
  Spread ratio;
  double p99_ms = 0;  // of the best round
  bool errors = false;
};

// Runs wrk against every contender in turn, `rounds` times, so that each
// round sees the machine's load of the moment for all of them alike.
std::vector<ContenderResult> compare_with_wrk(const std::vector<Contender>& contenders, const std::string& path,
                                              const WrkLoad& load);

// Puts a comparison into benchmark counters: "<name>_rps" (median, with
// "_lo"/"_hi"), "<name>_cpu_us" per answer and, for all but the first,
// "<name>_ratio" (with "_lo"/"_hi") against the first.
template <class Counters>
void put_counters(Counters& counters, const std::vector<ContenderResult>& results) {
  for (size_t i = 0; i < results.size(); ++i) {
    const ContenderResult& r = results[i];
    counters[r.name + "_rps"] = r.requests_per_second.median;
    counters[r.name + "_rps_lo"] = r.requests_per_second.low;
    counters[r.name + "_rps_hi"] = r.requests_per_second.high;
    counters[r.name + "_cpu_us"] = r.cpu_us_per_request.median;
    if (i == 0) continue;
    counters[r.name + "_ratio"] = r.ratio.median;
    counters[r.name + "_ratio_lo"] = r.ratio.low;
    counters[r.name + "_ratio_hi"] = r.ratio.high;
  }
  counters["load1"] = load_average();
}

}  // namespace zorvane::testing
