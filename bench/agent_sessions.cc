#include "agent_sessions.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/bench_peers.h"
#include "support/fleet.h"
#include "support/http_client.h"
#include "support/proc_usage.h"
#include "support/reaper.h"
#include "support/temp_dir.h"
#include "zorvane/utils/curl_library.h"

namespace zorvane::bench {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::env_int;
using testing::http_request;
using testing::HttpRequest;

// Settle time after all services listen: the first health checks and pass
// are behind before a window starts, and so is the one release of what the
// start's downloads left resident (curl_library.h: the unload delay after
// the last transfer), which an agent that keeps running does once and never
// again while idle.
constexpr auto kSettle = std::chrono::duration_cast<std::chrono::seconds>(curl::kReleaseDelay) + 5s;

// A line on standard error per step, so a slow step shows in the log.
void progress(const std::string& text) {
  static const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "agent_bench: %6.1f s  %s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), text.c_str());
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long services_running(const AgentProcess& agent) {
  const testing::HttpReply reply = http_request(agent.port(), "/api/orchestrator/status");
  if (reply.status != 200) return -1;
  const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (doc.is_discarded()) return -1;
  return doc["reconciler"].value("services_running", -1L);
}

bool wait_running(const AgentProcess& agent, int n, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (services_running(agent) < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

bool post_manifest(const AgentProcess& agent, const nlohmann::json& manifest) {
  HttpRequest post{"POST", {"Content-Type: application/json"}, manifest.dump()};
  post.timeout = 60s;
  const long status = http_request(agent.port(), "/api/manifest", post).status;
  return status == 200 || status == 201;
}

// The run time of the processes `pids` gives over `seconds`, as % of one
// core: to the nanosecond (utime + stime count whole clock ticks, a third of
// the goal of an idle agent in a minute), with the threads that end in the
// window kept (run_seconds_over).
double idle_percent(const std::function<std::vector<pid_t>()>& pids, int seconds) {
  const double start = now_seconds();
  const double ran = testing::run_seconds_over(pids, std::chrono::seconds(seconds));
  return ran * 100 / (now_seconds() - start);
}

// "2026-12-16T13:21:42.123456Z  info ..." -> seconds of the day.
std::optional<double> stamp_of(const std::string& line) {
  int h = 0, m = 0;
  double s = 0;
  if (line.size() < 27 || std::sscanf(line.c_str() + 11, "%d:%d:%lfZ", &h, &m, &s) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

// The durations (ms) between each line holding `begin` and the next one
// holding `end`, in the order of the log.
std::vector<double> spans(const std::string& log, const std::string& begin, const std::string& end) {
  std::vector<double> out;
  std::istringstream in(log);
  std::string line;
  double open = -1;  // the begin's time while one is open
  while (std::getline(in, line)) {
    if (line.find(begin) != std::string::npos) {
      open = stamp_of(line).value_or(-1);
    } else if (open >= 0 && line.find(end) != std::string::npos) {
      if (auto closed = stamp_of(line)) out.push_back((*closed - open) * 1000);
      open = -1;
    }
  }
  return out;
}

double median(std::vector<double> v) { return testing::spread_of(std::move(v)).median; }

struct Latency {
  double p50_ms = 0, p99_ms = 0, requests = 0, cpu_us = 0, mean_ms = 0;
};

Latency wrk_against(uint16_t port, const std::string& path, int seconds, int threads, int connections,
                    const std::function<double()>& cpu) {
  const double before = cpu ? cpu() : 0;
  const testing::WrkRun run = testing::run_wrk(port, path, seconds, threads, connections);
  const double used = cpu ? cpu() - before : 0;
  return {run.p50_ms, run.p99_ms, run.requests, run.requests > 0 ? used * 1e6 / run.requests : 0,
          run.requests_per_second > 0 ? 1000 / run.requests_per_second : 0};
}

std::string suffix(int n) { return "_" + std::to_string(n); }

Row& row(Rows& rows, const std::string& key, const std::string& measure, const std::string& unit,
         const std::string& goal) {
  Row& r = rows[key];
  r.measure = measure;
  r.unit = unit;
  r.goal = goal;
  return r;
}

// The agent's own part of a fleet round at 50: the list beside nginx
// serving the same bytes, then the second agent's discovery, passes and the
// list during a download.
struct ListPeer {
  testing::TempDir dir;
  std::unique_ptr<testing::NginxPeer> nginx;
  ListPeer() {
    const std::string root = (dir / "root").string();
    std::filesystem::create_directories(dir / "root/api");
    nginx = std::make_unique<testing::NginxPeer>(dir / "nginx", 2, [root](uint16_t port) {
      return "  access_log off;\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" +
             std::to_string(port) + ";\n    root " + root + ";\n    location / { default_type application/json; }\n  }\n";
    });
  }
  void serve(const std::string& body) { testing::write_file(dir / "root/api/services", body); }
};

}  // namespace

std::vector<double>& Row::peer(const std::string& name) {
  for (auto& [n, v] : peers) {
    if (n == name) return v;
  }
  return peers.emplace_back(name, std::vector<double>{}).second;
}

Settings Settings::from_environment() {
  Settings s;
  const char* agent = std::getenv("ZORVANE_AGENT_BIN");
  s.agent = agent && *agent ? agent : ZORVANE_AGENT_DEFAULT;
  s.program = ZORVANE_FLEET_SERVICE;
  s.rounds = std::max(1, env_int("ZORVANE_BENCH_ROUNDS", 3));
  s.idle_seconds = std::max(1, env_int("ZORVANE_BENCH_IDLE_SECONDS", 60));
  s.wrk_seconds = std::max(1, env_int("ZORVANE_BENCH_SECONDS", 5));
  const bool short_run = s.idle_seconds < 60;
  s.download_seconds = env_int("ZORVANE_BENCH_DOWNLOAD_SECONDS", short_run ? 8 : 20);
  s.pass_seconds = env_int("ZORVANE_BENCH_PASS_SECONDS", short_run ? 5 : 10);
  s.growth_from = std::max(0, env_int("ZORVANE_BENCH_GROWTH_FROM", short_run ? 60 : 300));
  s.growth_to = std::max(s.growth_from + 1, env_int("ZORVANE_BENCH_GROWTH_TO", short_run ? 120 : 600));
  return s;
}

namespace {

// One fleet session (fleet() below): its rows, all declared before the first
// round so that a failure marks every one, and a function per row or group of
// rows that a round measures. A row of one size or kind only is null at the
// others.
class FleetSession {
 public:
  FleetSession(const Settings& settings, int n, bool logging)
      : settings_(settings),
        n_(n),
        logging_(logging),
        full_list_(n == 50 && logging),
        tag_(std::to_string(n) + (logging ? "" : " silent") + " services") {
    declare_rows();
  }

  Rows run(bool peers);

 private:
  void declare_rows();
  // Marks every row not failed yet.
  void fail(const std::string& text);
  // One round of ours: the agent as a user runs it, then (with logging) two
  // more agents on its directories; false when the first could not be
  // measured.
  bool agent_round(int round, const std::filesystem::path& scratch);
  bool first_agent(int round, const std::vector<uint16_t>& ports, const std::filesystem::path& base,
                   std::vector<pid_t>& services);
  std::optional<double> measure_start(const AgentProcess& agent, const std::vector<uint16_t>& ports);
  void measure_idle_and_memory(pid_t pid);
  // The list from the agent or from nginx (wrk -t threads -c connections),
  // with the CPU it cost; nginx's nullopt when nginx is not installed.
  Latency agent_list(const AgentProcess& agent, int threads, int connections) const;
  std::optional<Latency> nginx_list(int threads, int connections) const;
  void measure_list_one(const AgentProcess& agent);
  void measure_list_under_load(const AgentProcess& agent);
  void measure_growth(pid_t pid, double up_at);
  void measure_pass(const std::filesystem::path& base);
  void adopt(const std::filesystem::path& base, const std::vector<uint16_t>& ports, std::vector<pid_t>& services);
  void measure_discovery(const std::string& log);
  void measure_list_during_download(const AgentProcess& agent, const std::vector<uint16_t>& ports);
  // The peers' round: supervisord and runit given the same programs.
  void measure_peers(int round);

  const Settings& settings_;
  const int n_;
  const bool logging_;
  const bool full_list_;  // at 50 with logging: the list under 16 clients, discovery and the download
  const std::string tag_;
  Rows rows_;
  Row *idle_ = nullptr, *rss_ = nullptr, *pss_ = nullptr, *threads_ = nullptr, *start_ = nullptr;
  Row *one_ = nullptr, *one_p99_ = nullptr, *one_cpu_ = nullptr, *bytes_ = nullptr, *pass_ = nullptr;
  Row* growth_ = nullptr;
  Row *discovery_ = nullptr, *discovery_steady_ = nullptr;
  Row *list_cpu_ = nullptr, *list_p50_ = nullptr, *list_p99_ = nullptr, *during_ = nullptr, *get_big_ = nullptr;
  // While run() runs: the fleet service's archive, and nginx sending the
  // same list bytes (to 16 clients at 50, one at a time at 50 and 500).
  testing::FleetArchive* archive_ = nullptr;
  ListPeer* list_peer_ = nullptr;
};

void FleetSession::declare_rows() {
  const int n = n_;
  const bool logging = logging_;
  const std::string at = suffix(n);
  const std::string kind = logging ? "" : "_silent";
  const std::string& tag = tag_;
  idle_ = &row(rows_, "idle" + at + kind, "idle CPU, " + tag + ", TCP checks every 10 s", "% of a core",
               n == 50 ? (logging ? "<= 0.7 %" : "<= 0.03 %") : n == 500 ? "<= 0.5 %" : "-");
  rss_ = &row(rows_, "rss" + at + kind, "resident memory (RSS), " + tag, "MiB",
              n == 50 ? "<= 15 MiB" : n == 500 ? "<= 40 MiB" : "-");
  pss_ = &row(rows_, "pss" + at + kind, "proportional memory (PSS), " + tag, "MiB", n == 50 ? "<= 10 MiB" : "-");
  threads_ = &row(rows_, "threads" + at + kind, "threads, " + tag, "", "small default, not the cores");
  start_ = &row(rows_, "start" + at + kind, "manifest handed over -> all " + std::to_string(n) + " listening", "s",
                n == 50 ? "<= 1.0 s" : "-");
  one_ = &row(rows_, "list_one" + at + kind, "GET /api/services one at a time, " + tag + ", mean", "ms", "-");
  one_p99_ = &row(rows_, "list_one_p99" + at + kind, "GET /api/services one at a time, " + tag + ", p99", "ms",
                  n == 500 ? "<= 2 ms" : "-");
  one_cpu_ = &row(rows_, "list_one_cpu" + at + kind, "GET /api/services one at a time, " + tag + ", CPU per answer",
                  "us", "grows no faster than the bytes");
  bytes_ = &row(rows_, "list_bytes" + at + kind, "GET /api/services body, " + tag, "KB", "-");
  pass_ = &row(rows_, "pass" + at + kind, "a reconcile pass, " + tag + " (wall, agent at debug level)", "ms",
               n == 500 ? "<= 50 ms" : "-");
  if (n == 500) {
    const bool minutes = settings_.growth_from % 60 == 0 && settings_.growth_to % 60 == 0;
    const std::string window = minutes ? "minute " + std::to_string(settings_.growth_from / 60) + " to " +
                                             std::to_string(settings_.growth_to / 60)
                                       : "second " + std::to_string(settings_.growth_from) + " to " +
                                             std::to_string(settings_.growth_to);
    growth_ = &row(rows_, "rss_growth" + at + kind, "RSS growth, " + tag + ", idle, " + window + " after all up",
                   "MiB", "flat (< 1 MiB)");
  }
  if (full_list_) {
    discovery_ = &row(rows_, "discovery_50", "discovery at start, 50 markers (wall)", "ms", "<= 5 ms");
    discovery_steady_ =
        &row(rows_, "discovery_steady_50", "discovery in a pass, 50 markers, nothing changed (wall)", "ms", "<= 5 ms");
    list_cpu_ = &row(rows_, "list_cpu_50", "GET /api/services, 50 services, CPU per answer (16 clients)", "us",
                     "<= 100 us");
    list_p50_ = &row(rows_, "list_p50_50", "GET /api/services, 50 services, p50 with 16 clients", "ms", "-");
    list_p99_ = &row(rows_, "list_p99_50", "GET /api/services, 50 services, p99 with 16 clients", "ms", "<= 5 ms");
    during_ = &row(rows_, "list_p99_download", "GET /api/services p99 (16 clients) during a pass that downloads", "ms",
                   "<= its quiet p99 (peer column)");
    get_big_ = &row(rows_, "get_big_download", "GET /api/services/big during its archive's download, slowest", "ms",
                    "usual time (peer: the quiet service list p50)");
  }
}

void FleetSession::fail(const std::string& text) {
  for (auto& [k, r] : rows_) {
    if (r.error.empty()) r.error = text;
  }
}

Rows FleetSession::run(bool peers) {
  const double load_before = testing::load_average();
  testing::TempDir scratch;
  testing::FleetArchive archive(scratch / "archive", settings_.program);
  if (!archive.error().empty()) {
    for (auto& [k, r] : rows_) r.error = archive.error();
    return std::move(rows_);
  }
  archive_ = &archive;
  std::optional<ListPeer> list_peer;
  if (full_list_ || n_ == 500) list_peer_ = &list_peer.emplace();

  for (int round = 0; round < settings_.rounds; ++round) {
    if (!agent_round(round, scratch.path())) return std::move(rows_);
    if (peers) measure_peers(round);
  }
  const double load_after = testing::load_average();
  for (auto& [k, r] : rows_) {
    r.load_before = load_before;
    r.load_after = load_after;
  }
  return std::move(rows_);
}

bool FleetSession::agent_round(int round, const std::filesystem::path& scratch) {
  progress(tag_ + ", round " + std::to_string(round + 1) + ": the agent");
  const std::vector<uint16_t> ports = testing::distinct_free_ports(n_);
  // The agents' data and cache directories outlive the first agent.
  const std::filesystem::path base = scratch / ("agent-" + std::to_string(round));
  std::vector<pid_t> services;
  if (!first_agent(round, ports, base, services)) return false;
  if (logging_) {
    measure_pass(base);
    adopt(base, ports, services);
  }
  for (pid_t p : services) {
    if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
    (void)::waitpid(p, nullptr, WNOHANG);
  }
  return true;
}

// Ours: the agent as a user runs it, its default settings; killed at the
// end, its services (in `services`) left running for the next agent to find.
bool FleetSession::first_agent(int round, const std::vector<uint16_t>& ports, const std::filesystem::path& base,
                               std::vector<pid_t>& services) {
  AgentProcess agent(settings_.agent, {}, 0, {}, base);
  if (!agent.wait_until_serving()) {
    fail("the agent did not start: " + agent.output().substr(0, 400));
    return false;
  }
  const std::optional<double> up_at = measure_start(agent, ports);
  if (!up_at) return false;
  std::this_thread::sleep_for(kSettle);
  const pid_t pid = agent.pid();
  measure_idle_and_memory(pid);
  measure_list_one(agent);
  if (full_list_) measure_list_under_load(agent);
  if (growth_ != nullptr && round == 0) measure_growth(pid, *up_at);
  progress("measured; the second agent");
  services = testing::descendants_of(pid);
  // Killed: its services keep running for the next agent to find.
  agent.signal(SIGKILL);
  agent.wait_exit();
  return true;
}

// The start row: the manifest handed over until all n listen. When they are
// all up (and the agent counts them running), the time they were; else the
// rows are failed.
std::optional<double> FleetSession::measure_start(const AgentProcess& agent, const std::vector<uint16_t>& ports) {
  const double posted = now_seconds();
  if (!post_manifest(agent, testing::fleet_manifest("fleet-1", archive_->url(), ports, logging_))) {
    fail("the agent refused the manifest");
    return std::nullopt;
  }
  const bool up = testing::seconds_until_listening(ports, 300s) >= 0;
  const double listening = now_seconds() - posted;
  if (!up || !wait_running(agent, n_, 120s)) {
    fail("the fleet did not all come up under the agent: " + agent.output().substr(0, 400));
    return std::nullopt;
  }
  const double up_at = now_seconds();
  start_->ours.push_back(listening);
  progress("all listening after " + std::to_string(listening) + " s");
  return up_at;
}

void FleetSession::measure_idle_and_memory(pid_t pid) {
  idle_->ours.push_back(idle_percent([pid] { return std::vector<pid_t>{pid}; }, settings_.idle_seconds));
  const testing::MemoryUse mem = testing::memory_of(pid);
  rss_->ours.push_back(mem.rss_mib);
  pss_->ours.push_back(mem.pss_mib);
  threads_->ours.push_back(mem.threads);
  progress("resident KiB by mapping: " + testing::resident_by_mapping(pid) + "; threads: " + testing::thread_names(pid));
}

Latency FleetSession::agent_list(const AgentProcess& agent, int threads, int connections) const {
  const pid_t pid = agent.pid();
  return wrk_against(agent.port(), "/api/services", settings_.wrk_seconds, threads, connections,
                     [pid] { return testing::cpu_seconds_of(pid); });
}

std::optional<Latency> FleetSession::nginx_list(int threads, int connections) const {
  if (!list_peer_->nginx->running()) return std::nullopt;
  return wrk_against(list_peer_->nginx->port(), "/api/services", settings_.wrk_seconds, threads, connections,
                     [this] { return list_peer_->nginx->cpu_seconds(); });
}

// The list one request at a time, and its bytes; beside nginx sending them.
void FleetSession::measure_list_one(const AgentProcess& agent) {
  const Latency single = agent_list(agent, 1, 1);
  one_->ours.push_back(single.mean_ms);
  one_p99_->ours.push_back(single.p99_ms);
  one_cpu_->ours.push_back(single.cpu_us);
  bytes_->ours.push_back(static_cast<double>(http_request(agent.port(), "/api/services").body.size()) / 1000);
  if (!list_peer_) return;
  list_peer_->serve(http_request(agent.port(), "/api/services").body);
  if (const std::optional<Latency> peer = nginx_list(1, 1)) {
    one_->peer("nginx").push_back(peer->mean_ms);
    one_p99_->peer("nginx").push_back(peer->p99_ms);
    one_cpu_->peer("nginx").push_back(peer->cpu_us);
  } else {
    one_->skipped = one_p99_->skipped = one_cpu_->skipped = "nginx is not installed";
  }
}

// The list under 16 clients: nginx first, then ours.
void FleetSession::measure_list_under_load(const AgentProcess& agent) {
  if (const std::optional<Latency> peer = nginx_list(2, 16)) {
    list_cpu_->peer("nginx").push_back(peer->cpu_us);
    list_p50_->peer("nginx").push_back(peer->p50_ms);
    list_p99_->peer("nginx").push_back(peer->p99_ms);
  } else {
    list_cpu_->skipped = list_p50_->skipped = list_p99_->skipped = "nginx is not installed";
  }
  const Latency ours = agent_list(agent, 2, 16);
  list_cpu_->ours.push_back(ours.cpu_us);
  list_p50_->ours.push_back(ours.p50_ms);
  list_p99_->ours.push_back(ours.p99_ms);
}

// Idle from here on: what the agent holds at the window's start and end.
void FleetSession::measure_growth(pid_t pid, double up_at) {
  auto rss_at = [&](int second) {
    const double wait = up_at + second - now_seconds();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    return testing::memory_of(pid).rss_mib;
  };
  progress("the resident memory's growth from second " + std::to_string(settings_.growth_from));
  const double from = rss_at(settings_.growth_from);
  const double to = rss_at(settings_.growth_to);
  growth_->ours.push_back(to - from);
  progress("RSS " + std::to_string(from) + " -> " + std::to_string(to) + " MiB");
}

// The second agent: the same directories, a pass a second. A pass's end is
// logged only at debug level and the status route keeps only its start, so
// this one agent runs at debug level for the pass row; it is killed and the
// next agent, at the default level, gives the rest.
void FleetSession::measure_pass(const std::filesystem::path& base) {
  AgentProcess agent(settings_.agent, {"--reconcile-interval", "1s", "--log-level", "debug"}, 0, {}, base);
  if (agent.wait_until_serving() && wait_running(agent, n_, 120s)) {
    progress("adopted at debug level");
    std::this_thread::sleep_for(std::chrono::seconds(settings_.pass_seconds));
    std::vector<double> passes = spans(agent.output(), "Starting reconciliation cycle", "Reconciliation completed");
    if (passes.size() > 1) passes.erase(passes.begin());  // the first adopts what discovery found
    if (!passes.empty()) pass_->ours.push_back(median(passes));
  } else {
    pass_->error = "the debug-level agent did not adopt the fleet";
  }
  agent.signal(SIGKILL);
  agent.wait_exit();
}

// The third agent, as a user runs it: discovery's begin and end are INFO
// lines, so its rows need no debug lines. Killed too (its stop of every
// service is not measured), its services added to `services`.
void FleetSession::adopt(const std::filesystem::path& base, const std::vector<uint16_t>& ports,
                         std::vector<pid_t>& services) {
  AgentProcess agent(settings_.agent, {"--reconcile-interval", "1s"}, 0, {}, base);
  if (agent.wait_until_serving() && wait_running(agent, n_, 120s)) {
    progress("adopted");
    const std::string log = [&] {
      if (discovery_) std::this_thread::sleep_for(std::chrono::seconds(settings_.pass_seconds));
      return agent.output();
    }();
    if (discovery_) measure_discovery(log);
    if (full_list_) measure_list_during_download(agent, ports);
  } else if (pass_->error.empty()) {
    pass_->error = "the default-level agent did not adopt the fleet";
  }
  for (pid_t p : testing::descendants_of(agent.pid())) services.push_back(p);
  agent.signal(SIGKILL);
  agent.wait_exit();
}

void FleetSession::measure_discovery(const std::string& log) {
  const std::vector<double> found = spans(log, "Starting instance discovery", "Instance discovery complete");
  if (!found.empty()) discovery_->ours.push_back(found.front());
  // The passes after the first: every marker known, nothing changed.
  if (found.size() > 1) {
    discovery_steady_->ours.push_back(median(std::vector<double>(found.begin() + 1, found.end())));
  }
}

// The list under 16 clients while a pass downloads a slow archive, beside
// the same list quiet; and the slowest answer about the service downloading.
void FleetSession::measure_list_during_download(const AgentProcess& agent, const std::vector<uint16_t>& ports) {
  const uint16_t api = agent.port();
  const Latency quiet = wrk_against(api, "/api/services", settings_.wrk_seconds, 2, 16, nullptr);
  during_->peer("quiet").push_back(quiet.p99_ms);
  get_big_->peer("quiet p50").push_back(quiet.p50_ms);
  testing::SlowServer slow(archive_->bytes(), settings_.download_seconds);
  nlohmann::json manifest = testing::fleet_manifest("fleet-2", archive_->url(), ports, logging_);
  manifest["services"]["big"] =
      testing::fleet_service(slow.url("/big.tar.gz"), testing::distinct_free_ports(1)[0], logging_);
  std::atomic<bool> done{false};
  double slowest = 0;
  std::thread reader([&] {
    while (!done) {
      const double t0 = now_seconds();
      (void)http_request(api, "/api/services/big");
      slowest = std::max(slowest, (now_seconds() - t0) * 1000);
      std::this_thread::sleep_for(100ms);
    }
  });
  if (post_manifest(agent, manifest)) {
    const int seconds = std::max(1, settings_.download_seconds - 2);
    during_->ours.push_back(wrk_against(api, "/api/services", seconds, 2, 16, nullptr).p99_ms);
  }
  done = true;
  reader.join();
  get_big_->ours.push_back(slowest);
}

void FleetSession::measure_peers(int round) {
  for (testing::PeerKind kind : {testing::PeerKind::Supervisord, testing::PeerKind::Runit}) {
    const std::string name = testing::to_string(kind);
    if (!testing::PeerFleet::installed(kind)) {
      for (Row* r : {idle_, rss_, pss_, threads_, start_}) {
        r->skipped += (r->skipped.empty() ? "" : "; ") + name + " is not installed";
      }
      continue;
    }
    progress(tag_ + ", round " + std::to_string(round + 1) + ": " + name);
    const std::vector<uint16_t> ports = testing::distinct_free_ports(n_);
    testing::TempDir dir;
    testing::PeerFleet peer(kind, dir.path(), settings_.program, ports, logging_);
    const double listening = testing::seconds_until_listening(ports, 300s);
    if (!peer.running() || listening < 0) {
      idle_->skipped += name + " did not start the fleet; ";
      continue;
    }
    start_->peer(name).push_back(listening);
    std::this_thread::sleep_for(kSettle);
    const std::vector<pid_t> watching = peer.supervising();
    // Each of runit's 101 processes runs less than a clock tick a minute:
    // their run time to the nanosecond, as the agent's.
    idle_->peer(name).push_back(idle_percent([&] { return watching; }, settings_.idle_seconds));
    const testing::MemoryUse mem = testing::memory_of(peer.supervising());
    rss_->peer(name).push_back(mem.rss_mib);
    pss_->peer(name).push_back(mem.pss_mib);
    threads_->peer(name).push_back(mem.threads);
    peer.stop();
  }
}

}  // namespace

Rows fleet(const Settings& settings, int n, bool logging, bool peers) {
  // Services of a killed agent are orphans; as their subreaper this process
  // can still reap them when it ends them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::arm_reaper();
  return FleetSession(settings, n, logging).run(peers);
}

Rows http(const Settings& settings) {
  Rows rows;
  Row& close = row(rows, "static_close", "1 KB static file, Connection: close, CPU per connection", "us",
                   "<= 1.0 x nginx");
  Row& livez = row(rows, "livez_keepalive", "/livez keep-alive, CPU per answer", "us", "<= 1.0 x nginx");
  Row& livez_close = row(rows, "livez_close", "/livez Connection: close, CPU per answer", "us", "<= 1.0 x nginx");
  Row& rps = row(rows, "livez_rps", "/livez keep-alive, default agent, wrk -t2 -c32, requests/s", "req/s",
                 ">= 1.0 x nginx (higher is better)");
  const double load_before = testing::load_average();
  progress("HTTP: the agent with one static service beside nginx");
  testing::TempDir scratch;
  testing::FleetArchive archive(scratch / "archive", settings.program);
  AgentProcess agent(settings.agent);
  const uint16_t site = testing::distinct_free_ports(1)[0];
  auto fail = [&](const std::string& text) {
    for (auto& [k, r] : rows) r.error = text;
    return rows;
  };
  if (!archive.error().empty()) return fail(archive.error());
  if (!agent.wait_until_serving()) return fail("the agent did not start");
  nlohmann::json manifest = {{"version", "site-1"},
                             {"services",
                              {{"site",
                                {{"label", "Site"},
                                 {"source", archive.page_site_url()},
                                 {"type", "static"},
                                 {"port", site},
                                 {"health_check", {{"method", "tcp"}, {"interval", "10s"}}}}}}}};
  if (!post_manifest(agent, manifest) || testing::seconds_until_listening({site}, 120s) < 0) {
    return fail("the static service did not come up");
  }
  // nginx answers the same bytes: the page and /livez as the agent sends them.
  std::filesystem::create_directories(scratch / "root");
  testing::write_file(scratch / "root/page.html", http_request(site, "/page.html").body);
  testing::write_file(scratch / "root/livez", http_request(agent.port(), "/livez").body);
  const std::string root = (scratch / "root").string();
  testing::NginxPeer nginx(scratch / "nginx", 2, [root](uint16_t port) {
    return "  access_log off;\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
           ";\n    root " + root + ";\n    location / { default_type text/plain; }\n  }\n";
  });
  const pid_t pid = agent.pid();
  struct Case {
    Row* row;
    uint16_t port;
    const char* path;
    const char* extra;
  };
  for (const Case& c : {Case{&close, site, "/page.html", "-H 'Connection: close'"},
                        Case{&livez, agent.port(), "/livez", ""},
                        Case{&livez_close, agent.port(), "/livez", "-H 'Connection: close'"}}) {
    std::vector<testing::Contender> contenders = {{"ours", c.port, [pid] { return testing::cpu_seconds_of(pid); }}};
    if (nginx.running()) contenders.push_back({"nginx", nginx.port(), [&nginx] { return nginx.cpu_seconds(); }});
    testing::WrkLoad load;
    load.seconds = settings.wrk_seconds;
    load.rounds = settings.rounds;
    load.threads = 2;
    load.connections = 32;
    load.extra_args = c.extra;
    const auto results = testing::compare_with_wrk(contenders, c.path, load);
    // compare_with_wrk keeps the spread, not the samples: the median stands
    // between the lowest and highest round.
    auto samples = [](const testing::Spread& s) { return std::vector<double>{s.low, s.median, s.high}; };
    c.row->ours = samples(results[0].cpu_us_per_request);
    if (c.row == &livez) rps.ours = samples(results[0].requests_per_second);
    if (results.size() > 1) {
      c.row->peer("nginx") = samples(results[1].cpu_us_per_request);
      if (c.row == &livez) rps.peer("nginx") = samples(results[1].requests_per_second);
    } else {
      c.row->skipped = "nginx is not installed";
    }
  }
  const double load_after = testing::load_average();
  for (auto& [k, r] : rows) {
    r.load_before = load_before;
    r.load_after = load_after;
  }
  return rows;
}

}  // namespace zorvane::bench
