/*
 * Sets up many small services for a benchmark and runs the same program under supervisord or runit
 * for comparison. FleetArchive packs the program and serves the archives over HTTP, and the
 * manifest functions describe services that start it from such a source, one per port. PeerFleet
 * writes the matching configuration for the other supervisor and starts it, after which
 * seconds_until_listening tells when the ports answer. SlowServer stretches one download over a
 * set time. Supervisors are stopped through stop_tree, which also ends the processes they leave
 * behind.
 */
#include "support/fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "support/bench_peers.h"
#include "support/proc_usage.h"
#include "support/temp_dir.h"

namespace zorvane::testing {
namespace {

using namespace std::chrono_literals;

// Forks and executes `args` with standard output and error into `log`.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
  // execvp wants writable, null-terminated pointers, so they point into a private copy that lives
  // past the fork.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A failed fork returns -1, which the callers keep as a pid that stands for nothing running.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The log is opened in the child, so the parent's own output is untouched. If it cannot be
    // opened, the child goes on with the output it inherited.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void write_script(const std::filesystem::path& path, const std::string& text) {
  // The mode is set after writing and comes to 0750. The execute bit is needed because runsv
  // starts these scripts directly.
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

std::string port_text(uint16_t port) { return std::to_string(port); }

}  // namespace

std::vector<uint16_t> distinct_free_ports(int n) {
  std::set<uint16_t> seen;
  std::vector<uint16_t> out;
  while (static_cast<int>(out.size()) < n) {
    const uint16_t p = free_loopback_port();
    // Each port is released before the next one is asked for, so the kernel may offer the same one
    // twice. The set drops such repeats and the loop asks again.
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

double seconds_until_listening(const std::vector<uint16_t>& ports, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint16_t> waiting = ports;
  while (!waiting.empty()) {
    // A port that has answered once is not asked again. The limit is checked only after a sweep,
    // so ports that answer in the last sweep still count as success, and -1 means some never did.
    std::erase_if(waiting, [](uint16_t p) { return port_answers(p); });
    if (waiting.empty()) break;
    if (std::chrono::steady_clock::now() - start > limit) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

FleetArchive::FleetArchive(const std::filesystem::path& dir, const std::filesystem::path& program) {
  const std::filesystem::path pack = dir / "pack";
  std::filesystem::create_directories(pack / "bin");
  std::error_code ec;
  std::filesystem::copy_file(program, pack / "bin/service", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    error_ = "cannot copy " + program.string() + ": " + ec.message();
    return;
  }
  const std::filesystem::path tarball = dir / "fleet.tar.gz";
  // With -C the archive holds "bin/service" without the scratch path in front, which is the path
  // that fleet_service names as its binary.
  run_command("tar -czf '" + tarball.string() + "' -C '" + pack.string() + "' bin");
  bytes_ = read_file(tarball);
  // run_command gives no exit status, so an empty archive is the sign that tar failed.
  if (bytes_.empty()) {
    error_ = "cannot pack " + tarball.string();
    return;
  }
  CannedResponse fleet;
  fleet.body = bytes_;
  server_.route("/fleet.tar.gz", fleet);
  CannedResponse site;
  site.body = read_file(fixture_path("controller/web.zip"));
  server_.route("/site.zip", site);
  // A page of 1 KB: a line of text repeated, as a small page of a site holds.
  const std::filesystem::path page = dir / "page";
  std::filesystem::create_directories(page);
  std::string text;
  while (text.size() < 1024) text += "<p>The quick brown fox jumps over the lazy dog.</p>\n";
  // A line is 52 bytes, so the loop stops at 20 lines or 1040 bytes, and this cuts the page to
  // exactly 1024.
  text.resize(1024);
  write_file(page / "page.html", text);
  const std::filesystem::path page_tarball = dir / "page.tar.gz";
  run_command("tar -czf '" + page_tarball.string() + "' -C '" + page.string() + "' page.html");
  CannedResponse page_site;
  page_site.body = read_file(page_tarball);
  if (page_site.body.empty()) error_ = "cannot pack " + page_tarball.string();
  server_.route("/page.tar.gz", page_site);
}

nlohmann::json fleet_service(const std::string& source, uint16_t port, bool logging) {
  // The braces make a JSON array with one string, which push_back can extend. The port comes first
  // and "silent" second, the same order PeerFleet uses on its command lines.
  nlohmann::json args = {port_text(port)};
  if (!logging) args.push_back("silent");
  return {{"label", "Fleet " + port_text(port)},
          {"source", source},
          {"type", "binary"},
          {"binary", "bin/service"},
          {"port", port},
          {"args", args},
          {"shutdown_timeout", "2s"},
          {"health_check", {{"method", "tcp"}, {"interval", "10s"}}}};
}

nlohmann::json fleet_manifest(const std::string& version, const std::string& source,
                              const std::vector<uint16_t>& ports, bool logging) {
  // Starting from an explicit object keeps "services" an empty object, not null, when there are no
  // ports.
  nlohmann::json services = nlohmann::json::object();
  for (size_t i = 0; i < ports.size(); ++i) services["svc-" + std::to_string(i)] = fleet_service(source, ports[i], logging);
  return {{"version", version}, {"services", services}};
}

SlowServer::SlowServer(std::string body, double seconds) : body_(std::move(body)), seconds_(seconds) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel chooses one and getsockname reads it back. On failure no
  // thread starts, and the destructor only closes the socket.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SlowServer::~SlowServer() {
  stopping_ = true;
  // The thread must end before the socket closes, since serve() still polls it. It notices the
  // flag within about 100 ms when idle, or after the current slice during a download.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string SlowServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + port_text(port_) + path;
}

void SlowServer::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout is there so that the loop looks at stopping_ even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The request is read but not examined, so every path gets the same body. Clients are served
    // one at a time, and others wait in the listen queue.
    char request[4096];
    (void)::read(client, request, sizeof request);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a client that hung up into a failed send, where SIGPIPE would by default
    // end the whole process.
    bool ok = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    // Fifty slices, one every 1/50 of the time.
    const size_t slices = 50;
    // Rounding up keeps the count at fifty or fewer: 1000 bytes give 50 slices of 20, while 1001
    // bytes give 48 slices of at most 21.
    const size_t slice = (body_.size() + slices - 1) / slices;
    const auto pause = std::chrono::duration<double>(seconds_ / slices);
    for (size_t at = 0; ok && at < body_.size() && !stopping_; at += slice) {
      std::this_thread::sleep_for(pause);
      const size_t n = std::min(slice, body_.size() - at);
      ok = ::send(client, body_.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    ::close(client);
  }
}

const char* to_string(PeerKind kind) { return kind == PeerKind::Supervisord ? "supervisord" : "runit"; }

bool PeerFleet::installed(PeerKind kind) {
  return kind == PeerKind::Supervisord ? have_program("supervisord")
                                       : have_program("runsvdir") && have_program("runsv") && have_program("svlogd");
}

PeerFleet::PeerFleet(PeerKind kind, const std::filesystem::path& dir, const std::filesystem::path& program,
                     const std::vector<uint16_t>& ports, bool logging)
    : kind_(kind), program_(program) {
  if (!installed(kind)) return;
  std::filesystem::create_directories(dir / "logs");
  // The leading blank lets this be appended straight to a command line.
  const std::string mode = logging ? "" : " silent";
  if (kind == PeerKind::Supervisord) {
    std::ofstream conf(dir / "supervisord.conf");
    conf << "[supervisord]\nnodaemon=true\nlogfile=" << (dir / "supervisord.log").string()
         << "\npidfile=" << (dir / "supervisord.pid").string() << "\nchildlogdir=" << (dir / "logs").string() << "\n";
    for (size_t i = 0; i < ports.size(); ++i) {
      const std::string name = "svc-" + std::to_string(i);
      conf << "\n[program:" << name << "]\ncommand=" << program.string() << " " << ports[i] << mode
           << "\nautorestart=true\nstdout_logfile=" << (dir / "logs" / (name + ".out")).string()
           << "\nstderr_logfile=" << (dir / "logs" / (name + ".err")).string() << "\n";
    }
    // The file must be flushed and closed before supervisord starts, since it reads its
    // configuration at once.
    conf.close();
    // Staying in the foreground makes pid_ the supervisor itself, which stop() needs in order to
    // signal it and wait for it.
    pid_ = spawn({"supervisord", "-n", "-c", (dir / "supervisord.conf").string()}, dir / "console.log");
    return;
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::filesystem::path service = dir / "service" / ("svc-" + std::to_string(i));
    // svlogd writes into ./main and needs that directory to exist already.
    std::filesystem::create_directories(service / "log/main");
    // Merging standard error into standard output sends both to the log service. The last exec
    // replaces the shell, so runsv supervises the program itself.
    write_script(service / "run", "#!/bin/sh\nexec 2>&1\nexec " + program.string() + " " + port_text(ports[i]) + mode + "\n");
    write_script(service / "log/run", "#!/bin/sh\nexec svlogd -tt ./main\n");
  }
  // Started last, so its first scan finds complete service directories. -P gives every runsv its
  // own process group, so a signal to one group would not reach them all.
  pid_ = spawn({"runsvdir", "-P", (dir / "service").string()}, dir / "console.log");
}

PeerFleet::~PeerFleet() { stop(); }

std::vector<pid_t> PeerFleet::supervising() const {
  if (pid_ <= 0) return {};
  return kind_ == PeerKind::Supervisord ? std::vector<pid_t>{pid_} : supervising_processes(pid_, program_);
}

void PeerFleet::stop() {
  if (pid_ <= 0) return;
  // runsvdir passes SIGHUP on to every runsv as a TERM, which stops its
  // service and log service; supervisord stops its programs on SIGTERM.
  stop_tree(pid_, kind_ == PeerKind::Runit ? SIGHUP : SIGTERM, 15s);
  // This makes a second call do nothing, including the one from the destructor.
  pid_ = -1;
}

void stop_tree(pid_t root, int sig, std::chrono::seconds grace) {
  // The list has to be taken first. Once the root is gone, its children get a new parent and can
  // no longer be found from it.
  const std::vector<pid_t> below = descendants_of(root);
  ::kill(root, sig);
  const auto give_up = std::chrono::steady_clock::now() + grace;
  bool ended = false;
  // waitpid returns 0 while the root still runs and its pid once it has ended and been reaped, so
  // the wait stops at whichever comes first, the exit or the end of the grace period.
  while (!(ended = ::waitpid(root, nullptr, WNOHANG) == root) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    ::kill(root, SIGKILL);
    ::waitpid(root, nullptr, 0);
  }
  // What the supervisor left behind (or never got to) ends here, by pid.
  for (pid_t p : below) {
    // Signal 0 sends nothing and only tests whether the pid exists. The waitpid after it reaps a
    // process only if it is our own child.
    if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
    (void)::waitpid(p, nullptr, WNOHANG);
  }
}

}  // namespace zorvane::testing
