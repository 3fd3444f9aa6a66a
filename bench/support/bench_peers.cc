/*
 * Runs wrk and nginx as outside processes and turns their output and CPU use into figures that can
 * be compared. A comparison calls run_wrk once per server and round, which builds a shell command,
 * captures its text through run_command and parses the numbers out of it. NginxPeer picks a free
 * port, writes a configuration for it, forks nginx and waits for the port to answer, so a load run
 * can follow its construction directly. CPU cost comes from reading a running total before and
 * after a load run.
 */
#include "support/bench_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/proc_file.h"
#include "support/proc_usage.h"

namespace zorvane::testing {
namespace {

// The address and port go in network byte order. Port 0 is valid for bind and lets the kernel
// choose.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// wrk --latency prints "     99%    1.23ms" (or us, s); `mark` is " 99%".
double percentile_of(const std::string& out, const char* mark) {
  // The mark must be four characters long, because parsing starts at offset 4 behind it. A missing
  // mark or unreadable value gives 0.
  const size_t at = out.find(mark);
  if (at == std::string::npos) return 0;
  char unit[8] = {0};
  double value = 0;
  if (std::sscanf(out.c_str() + at + 4, " %lf%7s", &value, unit) != 2) return 0;
  const std::string u = unit;
  // The result is in milliseconds: "850.00us" becomes 0.85, "1.20s" becomes 1200, and "1.23ms"
  // falls through unchanged.
  if (u == "us") return value / 1000;
  if (u == "s") return value * 1000;
  if (u == "m") return value * 60000;
  return value;
}

}  // namespace

int env_int(const char* name, int fallback) {
  // Text that is set but does not start with a number gives 0 from atoi, not the fallback.
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run_command(const std::string& command) {
  std::string out;
  // Only standard output comes through the pipe, so a caller that wants error text adds 2>&1 to
  // the command. The exit status is dropped, and a failed popen gives an empty string.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Binds to port 0, asks the kernel which port it chose and closes the socket again. Nothing
// reserves the port afterwards, so another process can take it before the caller binds it.
static uint16_t bound_port(uint32_t address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  addr.sin_addr.s_addr = htonl(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

uint16_t free_loopback_port() { return bound_port(INADDR_LOOPBACK); }

uint16_t free_port_any() { return bound_port(INADDR_ANY); }

bool port_answers(uint16_t port) {
  // A loopback port without a listener refuses at once, which makes this cheap enough to poll. The
  // server sees a connection that closes without a request.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

WrkRun run_wrk(uint16_t port, const std::string& path, int seconds, int threads, int connections,
               const std::string& extra_args) {
  WrkRun run;
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s";
  if (!extra_args.empty()) cmd += " " + extra_args;
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  // With 2>&1 the output also holds wrk's own error messages, which are printed below when a run
  // had errors.
  run.output = run_command(cmd);
  const size_t at = run.output.find("Requests/sec:");
  // Without this line there is no result to parse, so the numbers stay at 0 and only the output is
  // filled in.
  if (at == std::string::npos) return run;
  run.errors = run.output.find("Non-2xx") != std::string::npos || run.output.find("Socket errors") != std::string::npos;
  if (run.errors) std::fprintf(stderr, "wrk reported errors against port %u:\n%s\n", port, run.output.c_str());
  // 13 is the length of "Requests/sec:", and atof skips the blanks that follow.
  run.requests_per_second = std::atof(run.output.c_str() + at + 13);
  // "  123456 requests in 5.00s, ..."
  if (const size_t in = run.output.find(" requests in "); in != std::string::npos) {
    // Searches back from the last digit to the first character that is not one. For "  123456
    // requests in " that is the second blank, so the number starts one further on.
    const size_t start = run.output.find_last_not_of("0123456789", in - 1);
    run.requests = std::atof(run.output.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  run.p50_ms = percentile_of(run.output, " 50%");
  run.p99_ms = percentile_of(run.output, " 99%");
  return run;
}

PeerComparison compare_with_peer(uint16_t ours_port, uint16_t peer_port, const std::string& path, int seconds,
                                 int connections, int rounds) {
  PeerComparison best;
  for (int round = 0; round < rounds; ++round) {
    if (peer_port != 0) {
      WrkRun n = run_wrk(peer_port, path, seconds, 2, connections);
      // The comparison is strict, so a failed run with 0 requests/s never replaces a kept one.
      if (n.requests_per_second > best.peer.requests_per_second) best.peer = n;
    }
    WrkRun a = run_wrk(ours_port, path, seconds, 2, connections);
    if (a.requests_per_second > best.ours.requests_per_second) best.ours = a;
  }
  return best;
}

NginxPeer::NginxPeer(const std::filesystem::path& dir, int workers,
                     const std::function<std::string(uint16_t port)>& http_block, const std::string& preamble) {
  // pid_ stays at -1 here, so running() is false and the destructor has nothing to stop.
  if (!have_program("nginx")) return;
  port_ = free_loopback_port();
  std::filesystem::create_directories(dir / "logs");
  {
    // The inner block closes the stream, so the whole configuration is on disk before nginx starts
    // to read it.
    std::ofstream conf(dir / "nginx.conf");
    // With "daemon off" nginx stays the process forked below, so pid_ is the master that can be
    // signalled, waited for and matched as the parent of its workers.
    conf << preamble << "daemon off;\nmaster_process on;\nuser root;\nworker_processes " << workers << ";\n"
         << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "logs/error.log").string() << " error;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  client_body_temp_path " << dir.string() << ";\n"
         << http_block(port_) << "}\n";
  }
  const std::string conf_path = (dir / "nginx.conf").string();
  const std::string prefix = dir.string() + "/";
  std::vector<std::string> args = {"nginx", "-p", prefix, "-c", conf_path};
  // The pointers refer to the strings in args, which must not change before the exec. Building the
  // list before the fork leaves the child nothing to allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
    ::execvp("nginx", argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) return;
  // Up to 200 tries with 10 ms between them allow nginx about two seconds to open its port.
  for (int i = 0; i < 200 && !port_answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

NginxPeer::~NginxPeer() {
  // The check matters because kill with a pid of -1 would signal every process we are allowed to
  // reach. SIGQUIT lets nginx finish open requests, and waitpid then reaps it.
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

double NginxPeer::cpu_seconds() const {
  if (pid_ <= 0) return 0;
  double total = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    double cpu = 0;
    pid_t parent = 0;
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    // A process can end between the directory listing and this read, so a failure only skips it.
    if (!process_times(pid, cpu, parent)) continue;
    // The workers are direct children of the master, so one level of parent is enough.
    if (parent == pid_ || pid == pid_) total += cpu;
  }
  ::closedir(proc);
  return total;
}

double own_cpu_seconds() {
  // RUSAGE_SELF leaves out child processes, so the CPU of wrk and nginx is not counted as ours.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

Spread spread_of(std::vector<double> samples) {
  // front() and back() below need at least one sample.
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // For 10, 1, 3, 2 the sorted middle pair is 2 and 3, so the median is 2.5, with 1 as the low and
  // 10 as the high.
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {median, samples.front(), samples.back()};
}

std::vector<ContenderResult> compare_with_wrk(const std::vector<Contender>& contenders, const std::string& path,
                                              const WrkLoad& load) {
  const size_t n = contenders.size();
  std::vector<std::vector<double>> rps(n), cpu(n), ratio(n);
  std::vector<ContenderResult> results(n);
  std::vector<double> best(n, 0);
  for (int round = 0; round < load.rounds; ++round) {
    double first = 0;
    for (size_t i = 0; i < n; ++i) {
      const Contender& c = contenders[i];
      const double before = c.cpu_seconds ? c.cpu_seconds() : 0;
      const WrkRun run = run_wrk(c.port, path, load.seconds, load.threads, load.connections, load.extra_args);
      const double used = c.cpu_seconds ? c.cpu_seconds() - before : 0;
      // A failed run counts as 0 requests/s, so it shows up in the low value of the spread.
      rps[i].push_back(run.requests_per_second);
      // Half a CPU second over 100000 answers is 5 microseconds each. A run without answers adds
      // no sample, which avoids dividing by zero.
      if (run.requests > 0) cpu[i].push_back(used * 1e6 / run.requests);
      if (i == 0) first = run.requests_per_second;
      // The first contender is the base and gets no ratio of its own. A round in which it failed
      // gives no ratio to the others either.
      if (i > 0 && first > 0) ratio[i].push_back(run.requests_per_second / first);
      results[i].errors = results[i].errors || run.errors;
      if (run.requests_per_second > best[i]) {
        best[i] = run.requests_per_second;
        results[i].p99_ms = run.p99_ms;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    results[i].name = contenders[i].name;
    results[i].requests_per_second = spread_of(rps[i]);
    results[i].cpu_us_per_request = spread_of(cpu[i]);
    results[i].ratio = spread_of(ratio[i]);
  }
  return results;
}

}  // namespace zorvane::testing
