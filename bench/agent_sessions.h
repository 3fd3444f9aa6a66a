// The measuring sessions of the agent bench (agent_bench.cc): each starts the
// real agent executable (and, where the row has one, the peer) and returns
// its rows. A row holds one sample per round for ours and for each peer; the
// bench reports the median and the lowest and highest round.
//
// Who runs what, in turns within a round so every contender sees the same
// machine:
//   fleet(n, logging, peers): the agent with n fleet services (its default
//     settings), then supervisord, then runit, each given the same programs;
//     then, at 50, a second agent on the first one's directories (the first
//     killed, its services left running) for discovery, pass times (its
//     debug log, a pass a second) and the list during a slow download;
//     at 500, the first agent's resident memory at the start and the end of
//     the growth window as well;
//   http(): the agent with one static service beside nginx with 2 workers.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::bench {

struct Row {
  std::string measure;  // as the summary shows it
  std::string unit;
  std::string goal;
  std::vector<double> ours;
  std::vector<std::pair<std::string, std::vector<double>>> peers;
  std::string skipped;  // why a peer is missing (ours is still measured)
  std::string error;    // why ours could not be measured
  double load_before = 0, load_after = 0;

  std::vector<double>& peer(const std::string& name);
};

using Rows = std::map<std::string, Row>;

struct Settings {
  std::string agent;    // ZORVANE_AGENT_BIN, else the build's own
  std::string program;  // the fleet service
  int rounds = 3;       // ZORVANE_BENCH_ROUNDS
  int idle_seconds = 60;  // ZORVANE_BENCH_IDLE_SECONDS
  int wrk_seconds = 5;    // ZORVANE_BENCH_SECONDS
  int download_seconds = 20;
  int pass_seconds = 10;
  // The window of the resident memory's growth, in seconds after the whole
  // fleet is up (ZORVANE_BENCH_GROWTH_FROM, _TO): minute 5 to 10 in the full
  // run, second 60 to 120 in a short one (after the release of what the
  // start left resident and the re-warming after it). First round only.
  int growth_from = 300;
  int growth_to = 600;
  static Settings from_environment();
};

Rows fleet(const Settings& settings, int services, bool logging, bool peers);
Rows http(const Settings& settings);

}  // namespace zorvane::bench
