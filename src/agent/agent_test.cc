// The built agent as a process: stopped by a signal it ends with exit code 0
// and leaves no service process behind; a second agent on a taken port or on
// the data directory of a running one exits with 1 and one line of error; the
// access key can come from the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/proc_file.h"
#include "support/process_group.h"
#include "support/run_async.h"
#include "support/service_archives.h"
#include "support/socket_holder.h"

namespace {

using namespace std::chrono_literals;
using zorvane::testing::AgentProcess;
using zorvane::testing::wait_until;
using zorvane::testing::http_request;
using zorvane::testing::HttpRequest;
using ::testing::IsEmpty;

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

class AgentSignal : public ::testing::TestWithParam<int> {};

TEST_P(AgentSignal, StopsCleanlyWithExitZero) {
  AgentProcess agent(ZORVANE_AGENT_PATH);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.output();
  ASSERT_TRUE(agent.signal(GetParam()));
  const int status = agent.wait_exit();
  ASSERT_NE(status, -1) << "the agent did not stop\n" << agent.output();
  EXPECT_EQ(exit_code(status), 0) << agent.output();
  EXPECT_THAT(agent.output(), ::testing::HasSubstr("Agent stopped"));
  EXPECT_THAT(agent.output(), ::testing::HasSubstr("api_enabled=true api_port=" + std::to_string(agent.port())));
  EXPECT_FALSE(zorvane::testing::accepts_connections(agent.port()));
}

INSTANTIATE_TEST_SUITE_P(Agent, AgentSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? std::string("sigterm") : std::string("sigint"); });

TEST(Agent, RejectsAnInvalidPort) {
  const zorvane::testing::AgentRun ran = zorvane::testing::run_agent(ZORVANE_AGENT_PATH, {"run", "--api-port", "70000"});
  ASSERT_NE(ran.code, -1) << "the agent did not start or did not exit by itself";
  EXPECT_NE(ran.code, 0) << ran.err;
}

TEST(Agent, SigtermStopsARunningBinaryServiceAndLeavesNoProcess) {
  zorvane::testing::ServiceArchives archives;
  AgentProcess agent(ZORVANE_AGENT_PATH);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.output();
  const uint16_t port = zorvane::testing::free_port();
  HttpRequest post{"POST", {"Content-Type: application/json"},
                   zorvane::testing::manifest_json("1", {{"echo", archives.binary_service(port)}}).dump()};
  ASSERT_EQ(http_request(agent.port(), "/api/manifest", post).status, 201);

  pid_t pid = 0;
  ASSERT_TRUE(wait_until([&] {
    auto reply = http_request(agent.port(), "/api/services/echo");
    if (reply.status != 200) return false;
    auto status = nlohmann::json::parse(reply.body)["status"];
    if (status["state"] != "Running" || !status["pid"].is_number()) return false;
    pid = status["pid"].get<pid_t>();
    return zorvane::testing::accepts_connections(port);
  })) << agent.output();

  ASSERT_TRUE(agent.signal(SIGTERM));
  const int status = agent.wait_exit();
  ASSERT_NE(status, -1) << agent.output();
  EXPECT_EQ(exit_code(status), 0) << agent.output();
  EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "service process " << pid << " survived";
  EXPECT_THAT(zorvane::testing::processes_in_group(pid), IsEmpty());
  EXPECT_FALSE(zorvane::testing::accepts_connections(port));
}

// The lines of the agent's standard error that begin "zorvane: ".
std::vector<std::string> error_lines(const std::string& output) {
  std::istringstream lines(output);
  std::vector<std::string> errors;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("zorvane: ", 0) == 0) errors.push_back(line);
  }
  return errors;
}

TEST(Agent, ASecondAgentOnTheSamePortExitsOneWithOneLineOfError) {
  AgentProcess first(ZORVANE_AGENT_PATH);
  ASSERT_TRUE(first.wait_until_serving()) << first.output();
  AgentProcess second(ZORVANE_AGENT_PATH, {}, first.port());
  const int status = second.wait_exit();
  ASSERT_NE(status, -1) << second.output();
  EXPECT_EQ(exit_code(status), 1) << second.output();

  const std::vector<std::string> errors = error_lines(second.output());
  ASSERT_EQ(errors.size(), 1u) << second.output();
  EXPECT_EQ(errors[0], "zorvane: control API cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                           ": Network error: Address already in use");
  EXPECT_THAT(second.output(), ::testing::Not(::testing::HasSubstr("Agent started")));
  EXPECT_EQ(http_request(first.port(), "/livez").status, 200);  // the first one is untouched
}

// What is left of a service's process group is killed however the test ends.
struct LeftoverGuard {
  pid_t pid = 0;
  ~LeftoverGuard() {
    if (pid > 0) (void)zorvane::testing::kill_leftovers(pid);
  }
};

// A second agent on the data directory of a running one exits with 1 and
// one line naming the directory and the first one's pid, before it touches
// the first one's services. A SIGKILL of the first frees the directory,
// although the service it started (which must not have inherited the lock)
// runs on, and the next agent adopts that service.
TEST(Agent, ASecondAgentOnTheSameDataDirectoryIsRefusedUntilTheFirstOneDies) {
  zorvane::testing::ServiceArchives archives;
  // Kept to the end: its directories are the ones every agent here uses.
  AgentProcess first(ZORVANE_AGENT_PATH);
  ASSERT_TRUE(first.wait_until_serving()) << first.output();
  const std::filesystem::path base = first.base();
  const uint16_t port = zorvane::testing::free_port();
  HttpRequest post{"POST", {"Content-Type: application/json"},
                   zorvane::testing::manifest_json("1", {{"echo", archives.binary_service(port)}}).dump()};
  ASSERT_EQ(http_request(first.port(), "/api/manifest", post).status, 201);
  LeftoverGuard service;
  auto running_pid = [&](uint16_t api_port) -> pid_t {
    auto reply = http_request(api_port, "/api/services/echo");
    if (reply.status != 200) return 0;
    auto status = nlohmann::json::parse(reply.body)["status"];
    if (status["state"] != "Running" || !status["pid"].is_number()) return 0;
    return status["pid"].get<pid_t>();
  };
  ASSERT_TRUE(wait_until([&] { return (service.pid = running_pid(first.port())) > 0; })) << first.output();

  AgentProcess second(ZORVANE_AGENT_PATH, {}, 0, {}, base);
  const int status = second.wait_exit();
  ASSERT_NE(status, -1) << second.output();
  EXPECT_EQ(exit_code(status), 1) << second.output();
  EXPECT_EQ(error_lines(second.output()),
            std::vector<std::string>{"zorvane: cannot create the orchestrator: State error: Data directory '" +
                                     first.data_dir().native() + "' is in use by another orchestrator (pid " +
                                     std::to_string(first.pid()) + ")"})
      << second.output();
  EXPECT_EQ(running_pid(first.port()), service.pid);  // the first one and its service are untouched

  ASSERT_TRUE(first.signal(SIGKILL));
  ASSERT_NE(first.wait_exit(), -1);
  EXPECT_EQ(::kill(service.pid, 0), 0) << "the service went with the agent";

  AgentProcess third(ZORVANE_AGENT_PATH, {"--reconcile-interval", "1s"}, 0, {}, base);
  ASSERT_TRUE(third.wait_until_serving()) << third.output();
  EXPECT_TRUE(wait_until([&] { return running_pid(third.port()) == service.pid; })) << third.output();
  ASSERT_TRUE(third.signal(SIGTERM));
  ASSERT_NE(third.wait_exit(), -1) << third.output();
  EXPECT_TRUE(wait_until([&] { return zorvane::testing::process_gone(service.pid); })) << third.output();
}

// A "*" among the origins is named as the option the user gave, before
// anything is built or bound.
TEST(Agent, AStarInTheOriginListEndsTheAgentWithTheOptionNamed) {
  AgentProcess agent(ZORVANE_AGENT_PATH, {"--cors-origin", "http://a.test,*"});
  const int status = agent.wait_exit();
  ASSERT_NE(status, -1) << agent.output();
  EXPECT_EQ(exit_code(status), 1) << agent.output();
  const std::vector<std::string> errors = error_lines(agent.output());
  ASSERT_EQ(errors.size(), 1u) << agent.output();
  EXPECT_EQ(errors[0],
            "zorvane: invalid --cors-origin 'http://a.test,*': \"*\" is not an origin: list the browser origins "
            "allowed to read the answers");
  EXPECT_FALSE(zorvane::testing::accepts_connections(agent.port()));
}

// The core closes an idle keep-alive connection only after a minute; the
// stop must not wait for it.
TEST(Agent, StopsPromptlyWithAnIdleKeepAliveConnectionOpen) {
  AgentProcess agent(ZORVANE_AGENT_PATH);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.output();
  zorvane::testing::RawConnection idle(agent.port());
  ASSERT_TRUE(idle.send("GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(idle.read_response(5s).rfind("HTTP/1.1 200", 0), 0u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.signal(SIGTERM));
  const int status = agent.wait_exit(30s);
  ASSERT_NE(status, -1) << "the agent waited for the idle connection\n" << agent.output();
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(idle.wait_closed(5s));
}

// libcurl and the libraries behind it are mapped at the first download or
// HTTP check, not at start-up; a download then works as before.
TEST(Agent, LibcurlIsLoadedOnlyWhenAServiceNeedsIt) {
  auto maps_libcurl = [](pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libcurl") != std::string::npos;
  };
  zorvane::testing::ServiceArchives archives;
  AgentProcess agent(ZORVANE_AGENT_PATH);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.output();
  EXPECT_FALSE(maps_libcurl(agent.pid()));
  const uint16_t port = zorvane::testing::free_port();
  HttpRequest post{"POST", {"Content-Type: application/json"},
                   zorvane::testing::manifest_json("1", {{"echo", archives.binary_service(port)}}).dump()};
  ASSERT_EQ(http_request(agent.port(), "/api/manifest", post).status, 201);
  EXPECT_TRUE(wait_until([&] { return zorvane::testing::accepts_connections(port); })) << agent.output();
  EXPECT_TRUE(maps_libcurl(agent.pid()));
  ASSERT_TRUE(agent.signal(SIGTERM));
  EXPECT_EQ(exit_code(agent.wait_exit()), 0) << agent.output();
}

// A loopback port that answers every connection with a line of plain text
// and closes it: a TLS handshake with it fails at once.
class PlainTextPort {
 public:
  PlainTextPort() : fd_(zorvane::testing::listening_socket(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        static constexpr char kText[] = "this is not TLS\r\n";
        (void)!::write(client, kText, sizeof kText - 1);
        ::close(client);
      }
    });
  }
  ~PlainTextPort() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

// An https fetch that fails (the TLS handshake with a port that answers plain
// text) leaves nothing behind that the leak check at exit reports: the agent
// still ends with 0 and a silent sanitizer.
TEST(Agent, AFailedHttpsFetchLeavesNoLeakAtExit) {
  PlainTextPort plain;
  zorvane::testing::ServiceArchives archives;
  AgentProcess agent(ZORVANE_AGENT_PATH);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.output();
  nlohmann::json service = archives.binary_service(zorvane::testing::free_port());
  service["source"] = "https://127.0.0.1:" + std::to_string(plain.port()) + "/echo.tar.gz";
  HttpRequest post{"POST", {"Content-Type: application/json"},
                   zorvane::testing::manifest_json("1", {{"echo", service}}).dump()};
  ASSERT_EQ(http_request(agent.port(), "/api/manifest", post).status, 201);
  std::string error;
  EXPECT_TRUE(wait_until([&] {
    const auto reply = http_request(agent.port(), "/api/services/echo");
    if (reply.status != 200) return false;
    const nlohmann::json status = nlohmann::json::parse(reply.body)["status"];
    error = status["error_message"].is_string() ? status["error_message"].get<std::string>() : "";
    return !error.empty();
  })) << agent.output();
  EXPECT_THAT(error, ::testing::HasSubstr("Failed to download from 'https://127.0.0.1:"));
  ASSERT_TRUE(agent.signal(SIGTERM));
  EXPECT_EQ(exit_code(agent.wait_exit()), 0) << agent.output();
  EXPECT_THAT(agent.output(), ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

// The threads of the agent by name (the main thread under the program's).
std::map<std::string, int> threads_by_name(pid_t pid) {
  std::map<std::string, int> names;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string name = zorvane::testing::read_proc_file((task.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++names[name];
  }
  return names;
}

// The runtime's threads and the connection loops come from --threads (a
// small default), not from the machine's cores; every other thread but the
// main one is the blocking pool's.
TEST(Agent, ItsThreadsComeFromTheThreadsSettingNotFromTheCores) {
  struct Case {
    std::vector<std::string> args;
    int threads;
  };
  for (const Case& c : {Case{{}, 2}, Case{{"--threads", "3"}, 3}, Case{{"--threads", "1"}, 1}}) {
    AgentProcess agent(ZORVANE_AGENT_PATH, c.args);
    ASSERT_TRUE(agent.wait_until_serving()) << agent.output();
    // A thread is named by itself as it begins, so one just created carries
    // its creator's name for a moment: the count settles, a wrong one stays.
    std::map<std::string, int> names;
    const auto as_set = [&] {
      names = threads_by_name(agent.pid());
      std::map<std::string, int> others = names;
      for (const char* known : {"zorvane-rt", "zorvane-conn", "zorvane", "zorvane-block"}) others.erase(known);
      return names["zorvane-rt"] == c.threads && names["zorvane-conn"] == c.threads && names["zorvane"] == 1 &&
             others.empty();
    };
    EXPECT_TRUE(wait_until(as_set)) << c.threads << " threads asked; the agent has " << ::testing::PrintToString(names)
                                    << " (the main thread alone keeps the program's name; every other is named)";
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(exit_code(agent.wait_exit()), 0) << agent.output();
  }
}

// The key table, the key taken from the environment.
TEST(Agent, TheAccessKeyFromTheEnvironmentGuardsEveryRouteButThePreflight) {
  AgentProcess agent(ZORVANE_AGENT_PATH, {}, 0, {"ZORVANE_API_KEY=Secret-1"});
  ASSERT_TRUE(agent.wait_for_output("Agent started")) << agent.output();
  EXPECT_THAT(agent.output(), ::testing::Not(::testing::HasSubstr("Secret-1")));
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/livez", {}, 401},
      {"GET", "/livez", {"x-api-key: Secret-1"}, 200},
      {"GET", "/livez", {"X-API-Key: secret-1"}, 401},
      {"GET", "/livez", {"X-API-Key: Secret-12"}, 401},
      {"GET", "/nowhere", {}, 401},
      {"GET", "/nowhere", {"X-API-Key: Secret-1"}, 404},
      {"OPTIONS", "/api/services", {}, 200},
      {"GET", "/api/services", {"X-API-Key: Secret-1"}, 200},
  };
  for (const Case& c : cases) {
    auto reply = http_request(agent.port(), c.path, HttpRequest{c.method, c.headers, ""});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << ::testing::PrintToString(c.headers);
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "");
    }
  }
}

// The example of `make run`: both services come up from the archives the
// agent serves itself; a second start restores the stored manifest instead.
TEST(Agent, TheExampleRunsOfflineAndIsAppliedOnlyOnTheFirstStart) {
  const std::string example = std::string(ZORVANE_BINARY_DIR) + "/example";
  auto agent = std::make_unique<AgentProcess>(ZORVANE_AGENT_PATH, std::vector<std::string>{"--example", example});
  ASSERT_TRUE(agent->wait_until_serving()) << agent->output();
  EXPECT_THAT(agent->output(), ::testing::HasSubstr("Example manifest applied"));
  std::vector<pid_t> pids;
  for (const char* name : {"example-site", "example-hello"}) {
    EXPECT_TRUE(wait_until([&] {
      auto reply = http_request(agent->port(), std::string("/api/services/") + name);
      if (reply.status != 200) return false;
      auto status = nlohmann::json::parse(reply.body)["status"];
      if (status["pid"].is_number()) pids.push_back(status["pid"].get<pid_t>());
      return status["state"] == "Running";
    })) << name << "\n" << agent->output();
  }
  EXPECT_TRUE(wait_until([] { return http_request(7392, "/").body.find("hello from the example") == 0; }));
  EXPECT_THAT(http_request(7391, "/").body, ::testing::HasSubstr("zorvane example site"));
  // A keep-alive connection to the archive server is open at the stop: the
  // server still ends (and says so) before the agent does.
  zorvane::testing::RawConnection idle(7390);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(idle.read_response(5s).rfind("HTTP/1.1 ", 0), 0u);
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(exit_code(agent->wait_exit()), 0) << agent->output();
  const std::string said = agent->output();
  const size_t archives_down = said.find("Static server on 127.0.0.1:7390 shut down");
  EXPECT_NE(archives_down, std::string::npos) << said;
  EXPECT_LT(archives_down, said.find("Agent stopped")) << said;
  EXPECT_TRUE(idle.wait_closed(5s));
  for (pid_t pid : pids) EXPECT_THAT(zorvane::testing::processes_in_group(pid), IsEmpty());

  AgentProcess again(ZORVANE_AGENT_PATH, {"--example", example}, 0, {}, agent->base());
  ASSERT_TRUE(again.wait_until_serving()) << again.output();
  EXPECT_THAT(again.output(), ::testing::HasSubstr("A manifest is stored; the example manifest is not applied again"));
  EXPECT_TRUE(wait_until([] { return http_request(7392, "/").body.find("hello from the example") == 0; }))
      << again.output();
  ASSERT_TRUE(again.signal(SIGTERM));
  EXPECT_EQ(exit_code(again.wait_exit()), 0);
}

}  // namespace
