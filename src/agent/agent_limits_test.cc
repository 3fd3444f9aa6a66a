// The real agent with many services against the limits a normal user has:
// the open-file limit (a login session's soft limit of 1024 once ran out
// near 200 services while the hard limit allowed far more) and the user's
// pipe quota (output pipes raised to the largest size once took all of it,
// and then every new pipe of the user, in any program, got 2 pages).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/run_async.h"
#include "support/service_archives.h"
#include "support/unprivileged.h"
#include "zorvane/reconciler/output/output_pipe.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvane::testing::AgentProcess;
using zorvane::testing::exit_said;
using zorvane::testing::last_lines;
using zorvane::testing::http_request;
using zorvane::testing::HttpRequest;
using zorvane::testing::wait_until;

// Starting this many services, a few at a time, under the sanitizers on a
// loaded machine: three times what the largest manifest here takes.
constexpr auto kStartGuard = 240s;

long read_number(const std::string& path) {
  long value = 0;
  std::ifstream in(path);
  in >> value;
  return in ? value : 0;
}

std::string service_name(size_t i) { return fmt::format("idle-{:03}", i); }

// An agent given `count` idle services; `wrapper` as AgentProcess takes it.
std::unique_ptr<AgentProcess> agent_with_services(const zorvane::testing::ServiceArchives& archives, size_t count,
                                                  std::vector<std::string> wrapper = {}) {
  auto agent = std::make_unique<AgentProcess>(ZORVANE_AGENT_PATH, std::vector<std::string>{"--reconcile-interval", "1s"},
                                              0, std::vector<std::string>{}, std::filesystem::path{},
                                              std::move(wrapper));
  if (!agent->wait_until_serving()) {
    ADD_FAILURE() << agent->output();
    return agent;
  }
  std::vector<std::pair<std::string, json>> services;
  for (size_t i = 0; i < count; ++i) services.emplace_back(service_name(i), archives.idle_service());
  const HttpRequest post{"POST", {"Content-Type: application/json"},
                         zorvane::testing::manifest_json("1", services).dump()};
  EXPECT_EQ(http_request(agent->port(), "/api/manifest", post).status, 201) << agent->output();
  return agent;
}

// The services' statuses by name; empty while the list does not answer.
std::map<std::string, json> statuses(const AgentProcess& agent) {
  std::map<std::string, json> out;
  const auto reply = http_request(agent.port(), "/api/services");
  if (reply.status != 200) return out;
  const json body = json::parse(reply.body);
  for (const auto& item : body["data"]) out[item["name"]] = item["status"];
  return out;
}

size_t count_in(const std::map<std::string, json>& all, const std::string& state) {
  size_t n = 0;
  for (const auto& [name, status] : all) n += status["state"] == state ? 1 : 0;
  return n;
}

// Ends the agent with SIGTERM, which stops every service, and checks it
// exited cleanly.
void stop(AgentProcess& agent) {
  ASSERT_TRUE(agent.signal(SIGTERM));
  const int status = agent.wait_exit(kStartGuard);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << exit_said(status) << ", and its output ends:\n" << last_lines(agent.output(), 80);
}

// The soft and hard "Max open files" of a process, from /proc/<pid>/limits.
std::pair<std::string, std::string> open_files_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) return {m[1], m[2]};
  }
  return {};
}

// The count of services the agent's start line says the limit allows.
long room_said(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(R"(room for about (\d+) running services)"))) return -1;
  return std::stol(m[1]);
}

struct OpenFilesCase {
  std::string name;
  rlim_t soft;
  rlim_t hard;
  // Whether the hard limit holds every service.
  bool all_run;
  // What the agent's start line says about the limit.
  std::string line;
};

class AgentOpenFiles : public ::testing::TestWithParam<OpenFilesCase> {};

// The sanitizer build's check of an object's type reads the object's memory
// through a pipe; in a process with no descriptor left it cannot make one and
// reports a sound object as having an "invalid vptr" (with "<memory cannot be
// printed>"). The agent here runs out of descriptors on purpose, so it runs
// with such reports not fatal, and sanitizer_reports() leaves out exactly
// those: every other report still fails the test.
// The build makes that one check recoverable (cmake/Warnings.cmake), so that
// halt_on_error=0 can keep it from ending the program.
std::string descriptor_blind_options() {
  const char* inherited = std::getenv("UBSAN_OPTIONS");
  return fmt::format("UBSAN_OPTIONS={}{}halt_on_error=0", inherited ? inherited : "", inherited ? ":" : "");
}

std::vector<std::string> descriptor_blind_sanitizer() { return {"env", descriptor_blind_options()}; }

std::vector<std::string> sanitizer_reports(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> reports;
  for (size_t i = 0; i < lines.size(); ++i) {
    // "ERROR: AddressSanitizer: ...", "ERROR: LeakSanitizer: detected memory leaks".
    if (std::regex_search(lines[i], std::regex(R"(ERROR: \w+Sanitizer)"))) reports.push_back(lines[i]);
    if (lines[i].find("runtime error:") == std::string::npos) continue;
    const bool blind = i + 2 < lines.size() && lines[i + 1].find("object has invalid vptr") != std::string::npos &&
                       lines[i + 2].find("<memory cannot be printed>") != std::string::npos;
    if (!blind) reports.push_back(lines[i]);
  }
  return reports;
}

// A program with no descriptor left, run as the agent below is, goes on
// past the type check's false reports, and they are the only ones it makes.
TEST(DescriptorBlindSanitizer, AProgramWithNoDescriptorLeftGoesOnPastTheTypeCheck) {
  const auto ran = zorvane::testing::run_agent("/usr/bin/env", {descriptor_blind_options(), ZORVANE_DESCRIPTOR_BLIND_PROBE});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.out, ::testing::HasSubstr("survived: 12 sides"));
  EXPECT_THAT(sanitizer_reports(ran.err), ::testing::IsEmpty()) << ran.err;
}

// More services than the soft limit holds. Raised to a hard limit that
// holds them, all run, and each service still gets the soft limit the
// agent started with; held at a hard limit that does not, as many run as
// the start line said, and the ones that find no descriptor say so.
TEST_P(AgentOpenFiles, ServicesRunUpToTheHardLimitAndThoseBeyondItSaySo) {
  const OpenFilesCase& c = GetParam();
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < c.hard) GTEST_SKIP() << "the hard limit of open files here is " << own.rlim_max;
  constexpr size_t kServices = 60;  // about 300 descriptors
  zorvane::testing::ServiceArchives archives;
  std::vector<std::string> wrapper = descriptor_blind_sanitizer();
  for (std::string arg : {std::string("prlimit"), fmt::format("--nofile={}:{}", c.soft, c.hard), std::string("--")}) {
    wrapper.push_back(std::move(arg));
  }
  const auto agent = agent_with_services(archives, kServices, std::move(wrapper));
  if (HasFailure()) return;
  const long room = room_said(agent->output());

  std::map<std::string, json> all;
  size_t running = 0, failed = 0;
  // Every service started; or as many as the line said, and every other
  // one tried and failed.
  EXPECT_TRUE(wait_until(
      [&] {
        all = statuses(*agent);
        running = count_in(all, "Running");
        failed = count_in(all, "Failed");
        return all.size() == kServices &&
               (c.all_run ? running == kServices
                          : static_cast<long>(running) >= room && running + failed == kServices);
      },
      kStartGuard))
      << running << " running, " << failed << " failed\n"
      << agent->output();
  if (!c.all_run) {
    EXPECT_GT(failed, 0u);
  }
  for (const auto& [name, status] : all) {
    SCOPED_TRACE(name);
    if (status["state"] == "Failed") {
      EXPECT_THAT(status["error_message"].get<std::string>(), ::testing::HasSubstr("out of file descriptors"));
    } else if (status["state"] == "Running") {
      EXPECT_EQ(open_files_of(status["pid"].get<pid_t>()),
                std::make_pair(std::to_string(c.soft), std::to_string(c.hard)));
    }
  }
  EXPECT_THAT(agent->output(), ::testing::HasSubstr(c.line));
  // A service that runs never ends here: a pass that read no process for
  // want of a descriptor must not have judged one dead.
  EXPECT_THAT(agent->output(), ::testing::Not(::testing::HasSubstr("is no longer running")));
  stop(*agent);
  EXPECT_THAT(sanitizer_reports(agent->output()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AgentOpenFiles,
    ::testing::Values(OpenFilesCase{"RaisedToTheHardLimit", 256, 4096, true,
                                    "Open files: limit 4096 (raised from 256), room for about"},
                      OpenFilesCase{"HeldAtTheHardLimit", 256, 256, false,
                                    "Open files: limit 256 (the hard limit), room for about"}),
    [](const auto& info) { return info.param.name; });

// More services than the user's pipe quota holds at two pipes of the
// largest size each: the agent's pipes keep to their share of the quota, so
// a new pipe of the same user (made here, in another program) still gets
// the kernel's default size, and each service's pipe holds what the budget
// promises: the default size while the agent's pipes stay within a quarter
// of the quota, 2 pages past it.
TEST(AgentPipeQuotaAsUser, ANewPipeOfTheUserKeepsItsDefaultSizeBesideMoreServicesThanTheQuotaHeld) {
  ZORVANE_SKIP_UNLESS_UNPRIVILEGED();
  const long quota = read_number("/proc/sys/fs/pipe-user-pages-soft");
  const long largest = read_number("/proc/sys/fs/pipe-max-size");
  const long page = ::sysconf(_SC_PAGESIZE);
  if (quota <= 0 || largest <= 0) GTEST_SKIP() << "no pipe quota here";
  // Enough services that their pipes at the largest size exceed the quota.
  const size_t services = static_cast<size_t>(quota * page / (2 * largest)) + 16;
  if (services > 400) GTEST_SKIP() << "a quota of " << quota << " pages takes " << services << " services to fill";

  zorvane::testing::ServiceArchives archives;
  const auto agent = agent_with_services(archives, services);
  if (HasFailure()) return;
  std::map<std::string, json> all;
  ASSERT_TRUE(wait_until(
      [&] {
        all = statuses(*agent);
        return count_in(all, "Running") == services;
      },
      kStartGuard))
      << count_in(all, "Running") << " of " << services << " running\n"
      << agent->output();

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETPIPE_SZ), zorvane::reconciler::kOutputPipePages * page);
  ::close(fds[0]);
  ::close(fds[1]);

  long large = 0, small = 0;
  for (size_t i = 0; i < services; ++i) {
    for (const char* stream : {"stdout.pipe", "stderr.pipe"}) {
      const auto path = agent->data_dir() / "services" / service_name(i) / stream;
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0) << path;
      const long pages = ::fcntl(fd, F_GETPIPE_SZ) / page;
      ::close(fd);
      if (pages == zorvane::reconciler::kOutputPipePages) {
        ++large;
      } else {
        EXPECT_EQ(pages, zorvane::reconciler::kOutputPipeMinPages) << path;
        ++small;
      }
    }
  }
  const long budget = quota / zorvane::reconciler::kOutputPipeQuotaShare;
  EXPECT_LE(large * zorvane::reconciler::kOutputPipePages, budget);
  if (small > 0) {
    EXPECT_GT((large + 1) * zorvane::reconciler::kOutputPipePages, budget);
  }
  stop(*agent);
}

}  // namespace
