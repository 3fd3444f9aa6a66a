// The agent killed with SIGKILL while a service writes: the service must not
// die at its next line of output (its output once went into a pipe whose
// only reader was the agent, so the first write after the kill raised
// SIGPIPE). The next agent adopts the same process and its logs hold what
// was written before the kill, while no agent ran, and after the adoption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/process_group.h"
#include "support/run_async.h"
#include "support/service_archives.h"

namespace {

using namespace std::chrono_literals;
using zorvane::testing::AgentProcess;
using zorvane::testing::exit_said;
using zorvane::testing::last_lines;
using zorvane::testing::http_request;
using zorvane::testing::HttpRequest;
using zorvane::testing::wait_until;

// The ticker's own count of lines written, from its working directory; 0
// before the first.
long ticks_written(const std::filesystem::path& service_dir) {
  std::ifstream in(service_dir / "count");
  long n = 0;
  in >> n;
  return in ? n : 0;
}

// The pid the agent shows for the service, or 0 while it shows none running.
pid_t running_pid(uint16_t api_port, const std::string& name) {
  const auto reply = http_request(api_port, "/api/services/" + name);
  if (reply.status != 200) return 0;
  const auto status = nlohmann::json::parse(reply.body)["status"];
  if (status["state"] != "Running" || !status["pid"].is_number()) return 0;
  return status["pid"].get<pid_t>();
}

// The numbers N of the "{word} N" lines the logs route gives for `source`.
std::set<long> numbers_in_logs(uint16_t api_port, const std::string& name, const std::string& source,
                               const std::string& word) {
  std::set<long> out;
  const auto reply = http_request(api_port, "/api/services/" + name + "/logs?lines=100000");
  if (reply.status != 200) return out;
  const nlohmann::json body = nlohmann::json::parse(reply.body);
  for (const auto& entry : body["data"]) {
    const std::string message = entry["message"].get<std::string>();
    if (entry["source"] != source || message.rfind(word + " ", 0) != 0) continue;
    out.insert(std::stol(message.substr(word.size() + 1)));
  }
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Ends what is left of the service's group however the test ends.
struct GroupGuard {
  pid_t pgid = 0;
  ~GroupGuard() {
    if (pgid > 0) zorvane::testing::kill_leftovers(pgid);
  }
};

TEST(AgentAdoption, AServiceThatWritesSurvivesAKilledAgentAndItsOutputIsKept) {
  zorvane::testing::ServiceArchives archives;
  const std::vector<std::string> options = {"--reconcile-interval", "1s"};
  auto first = std::make_unique<AgentProcess>(ZORVANE_AGENT_PATH, options);
  ASSERT_TRUE(first->wait_until_serving()) << first->output();
  const std::filesystem::path service_dir = first->data_dir() / "services" / "ticker";
  HttpRequest post{"POST", {"Content-Type: application/json"},
                   zorvane::testing::manifest_json("1", {{"ticker", archives.ticker_service()}}).dump()};
  ASSERT_EQ(http_request(first->port(), "/api/manifest", post).status, 201);

  GroupGuard guard;
  pid_t pid = 0;
  ASSERT_TRUE(wait_until([&] { return (pid = running_pid(first->port(), "ticker")) != 0; })) << first->output();
  guard.pgid = pid;
  ASSERT_TRUE(wait_until([&] { return numbers_in_logs(first->port(), "ticker", "stdout", "tick").contains(5); }))
      << first->output();

  ASSERT_TRUE(first->signal(SIGKILL));
  ASSERT_NE(first->wait_exit(), -1);
  // Every line after this one was written while no agent ran.
  const long at_kill = ticks_written(service_dir);
  const std::filesystem::path base = first->base();

  // A second of output with no reader: the service keeps writing.
  EXPECT_TRUE(wait_until([&] { return ticks_written(service_dir) >= at_kill + 10 || !alive(pid); }));
  ASSERT_TRUE(alive(pid)) << "the service died after the agent was killed, at line " << ticks_written(service_dir);

  AgentProcess second(ZORVANE_AGENT_PATH, options, 0, {}, base);
  ASSERT_TRUE(second.wait_until_serving()) << second.output();
  ASSERT_TRUE(wait_until([&] { return running_pid(second.port(), "ticker") != 0; })) << second.output();
  EXPECT_EQ(running_pid(second.port(), "ticker"), pid) << second.output();

  // Thirty seconds of the same process, adopted and writing.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(alive(pid)) << "the adopted service died\n" << second.output();
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(running_pid(second.port(), "ticker"), pid) << second.output();

  const long written = ticks_written(service_dir);
  ASSERT_TRUE(wait_until([&] {
    return numbers_in_logs(second.port(), "ticker", "stdout", "tick").contains(written) &&
           numbers_in_logs(second.port(), "ticker", "stderr", "tock").contains(written);
  })) << second.output();
  for (const auto& [source, word] : {std::pair<std::string, std::string>{"stdout", "tick"}, {"stderr", "tock"}}) {
    SCOPED_TRACE(source);
    const std::set<long> logged = numbers_in_logs(second.port(), "ticker", source, word);
    // Before the kill.
    EXPECT_TRUE(logged.contains(1));
    EXPECT_TRUE(logged.contains(5));
    // While no agent ran, and after the adoption: every line, none lost.
    std::vector<long> missing;
    for (long n = at_kill + 1; n <= written; ++n) {
      if (!logged.contains(n)) missing.push_back(n);
    }
    EXPECT_THAT(missing, ::testing::IsEmpty()) << "lines " << at_kill + 1 << " to " << written;
  }

  ASSERT_TRUE(second.signal(SIGTERM));
  const int status = second.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << exit_said(status) << ", and its output ends:\n" << last_lines(second.output(), 80);
  EXPECT_FALSE(alive(pid));
}

}  // namespace
