// The agent a user runs, beside the tools a user would pick instead: the real
// `zorvane` executable (ZORVANE_AGENT_BIN, else this build's) with its own
// data and cache directories and a free loopback API port, given N real
// services (bench/fleet_service.cc: each listens on a loopback port, writes
// a line a second or, silent, nothing; TCP checks every 10 s), measured
// against nginx (the same bytes from a file, 2 workers), supervisord and
// runit (runsvdir with its runsv and svlogd processes) given the same
// programs. Ours and the peer in turns; each row's median of the rounds, its
// lowest and highest round, and the load average before and after its session.
//
// Goals, ratios in one run:
//   the service list: <= 100 us of CPU per answer at 50 services, p99 <= 5 ms
//     with 16 clients, p99 <= 2 ms one at a time at 500 (nginx sending the
//     same bytes beside it);
//   idle: 50 logging services with TCP checks <= 0.7 % of a core, silent
//     ones <= 0.03 %, 500 services <= 0.5 %, logging or silent; a pass
//     <= 50 ms at 500 services,
//     discovery <= 5 ms at 50 markers;
//   memory: <= 15 MiB RSS and <= 10 MiB PSS at 50 services, <= 40 MiB at 500,
//     flat while idle at 500 (the growth from minute 5 to 10 after all are
//     up, FULL=1; second 60 to 120 in the short run);
//   start-up: all 50 listening <= 1.0 s after the manifest is handed over;
//   reads never wait for a pass: the list's p99 during a download as quiet;
//   HTTP, the agent with one static service beside nginx (2 workers) sending
//     the same bytes, wrk -t2 -c32: CPU per /livez answer on keep-alive
//     connections, per /livez and per 1 KB static file on connections of one
//     request each (Connection: close) <= nginx's, and /livez requests/s on
//     keep-alive connections >= nginx's.
//
//   build/release/agent_bench                        the full run: 3 rounds, 60 s idle windows
//   ZORVANE_BENCH_ROUNDS=1 ZORVANE_BENCH_IDLE_SECONDS=10 ZORVANE_BENCH_SECONDS=2 ...   the short run
//   ZORVANE_AGENT_BIN=/path/to/old/zorvane ...       measures another build of the agent
//   ZORVANE_BENCH_DOWNLOAD_SECONDS, ZORVANE_BENCH_PASS_SECONDS   the slow download, the pass sampling
//
// Each row is one benchmark whose counters are "ours", "ours_lo", "ours_hi",
// "<peer>", "<peer>_lo", "<peer>_hi", "load_before", "load_after"; its label
// is "measure|unit|goal|note" (scripts/bench-summary prints them).
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>

#include "agent_sessions.h"
#include "support/bench_peers.h"

namespace {

namespace zb = zorvane::bench;

const zb::Settings& settings() {
  static const zb::Settings s = zb::Settings::from_environment();
  return s;
}

// Each session runs once, for its first row.
const zb::Rows& session(const std::string& name) {
  static std::map<std::string, zb::Rows> done;
  static const std::map<std::string, std::function<zb::Rows()>> sessions = {
      {"fleet50", [] { return zb::fleet(settings(), 50, true, true); }},
      {"silent50", [] { return zb::fleet(settings(), 50, false, false); }},
      {"fleet200", [] { return zb::fleet(settings(), 200, true, false); }},
      {"fleet500", [] { return zb::fleet(settings(), 500, true, false); }},
      {"silent500", [] { return zb::fleet(settings(), 500, false, false); }},
      {"http", [] { return zb::http(settings()); }},
  };
  auto it = done.find(name);
  if (it == done.end()) it = done.emplace(name, sessions.at(name)()).first;
  return it->second;
}

void put(benchmark::State& state, const std::string& prefix, const std::vector<double>& samples) {
  const zorvane::testing::Spread s = zorvane::testing::spread_of(samples);
  state.counters[prefix] = s.median;
  state.counters[prefix + "_lo"] = s.low;
  state.counters[prefix + "_hi"] = s.high;
}

void BM_Agent(benchmark::State& state, const char* session_name, const char* key) {
  const zb::Rows* rows = nullptr;
  for (auto _ : state) rows = &session(session_name);
  const auto it = rows->find(key);
  if (it == rows->end()) return state.SkipWithError("no such row");
  const zb::Row& r = it->second;
  if (r.ours.empty()) return state.SkipWithError(r.error.empty() ? "not measured (see the log)" : r.error.c_str());
  put(state, "ours", r.ours);
  for (const auto& [name, samples] : r.peers) {
    if (!samples.empty()) put(state, name, samples);
  }
  state.counters["load_before"] = r.load_before;
  state.counters["load_after"] = r.load_after;
  state.SetLabel(r.measure + "|" + r.unit + "|" + r.goal + "|" + (r.skipped.empty() ? r.error : r.skipped));
}

#define AGENT_ROW(session, key) \
  BENCHMARK_CAPTURE(BM_Agent, key, session, #key)->Iterations(1)->Unit(benchmark::kSecond)

AGENT_ROW("fleet50", list_cpu_50);
AGENT_ROW("fleet50", list_p50_50);
AGENT_ROW("fleet50", list_p99_50);
AGENT_ROW("fleet50", list_one_50);
AGENT_ROW("fleet50", list_one_p99_50);
AGENT_ROW("fleet50", list_one_cpu_50);
AGENT_ROW("fleet50", list_bytes_50);
AGENT_ROW("fleet50", idle_50);
AGENT_ROW("fleet50", rss_50);
AGENT_ROW("fleet50", pss_50);
AGENT_ROW("fleet50", threads_50);
AGENT_ROW("fleet50", start_50);
AGENT_ROW("fleet50", pass_50);
AGENT_ROW("fleet50", discovery_50);
AGENT_ROW("fleet50", discovery_steady_50);
AGENT_ROW("fleet50", list_p99_download);
AGENT_ROW("fleet50", get_big_download);
AGENT_ROW("silent50", idle_50_silent);
AGENT_ROW("fleet200", list_one_200);
AGENT_ROW("fleet200", list_one_p99_200);
AGENT_ROW("fleet200", list_one_cpu_200);
AGENT_ROW("fleet200", list_bytes_200);
AGENT_ROW("fleet200", idle_200);
AGENT_ROW("fleet200", rss_200);
AGENT_ROW("fleet200", pss_200);
AGENT_ROW("fleet200", pass_200);
AGENT_ROW("fleet500", list_one_500);
AGENT_ROW("fleet500", list_one_p99_500);
AGENT_ROW("fleet500", list_one_cpu_500);
AGENT_ROW("fleet500", list_bytes_500);
AGENT_ROW("fleet500", idle_500);
AGENT_ROW("fleet500", rss_500);
AGENT_ROW("fleet500", pss_500);
AGENT_ROW("fleet500", threads_500);
AGENT_ROW("fleet500", pass_500);
AGENT_ROW("fleet500", start_500);
AGENT_ROW("fleet500", rss_growth_500);
AGENT_ROW("silent500", idle_500_silent);
AGENT_ROW("silent500", rss_growth_500_silent);
AGENT_ROW("http", static_close);
AGENT_ROW("http", livez_keepalive);
AGENT_ROW("http", livez_close);
AGENT_ROW("http", livez_rps);

}  // namespace
