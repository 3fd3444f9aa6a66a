// What the agent keeps on disk is its user's alone. The history holds the
// service overrides (a sync service's keys), every marker the service's
// environment, the logs whatever the service prints; with a home directory
// other users may enter (0755 is common), any of them would read it all were
// the data directory or the files in it open to them. Under the usual mask of
// 022, a real agent running a service that logs leaves nothing in its data
// or cache directories that another user can read.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/file_modes.h"
#include "support/http_client.h"
#include "support/run_async.h"
#include "support/service_archives.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zorvane::testing::AgentProcess;
using zorvane::testing::exit_said;
using zorvane::testing::last_lines;
using zorvane::testing::http_request;
using zorvane::testing::HttpRequest;
using zorvane::testing::kNoMode;
using zorvane::testing::mode_of;

// Every entry at or below `dir` that a user other than the owner could open
// (its group counted as others): a file with a read bit for them, or a
// directory they could list, reached through directories that all let them
// search. `dir` itself is taken as reachable, as under a home of mode 0755.
void open_to_others(const fs::path& dir, std::vector<std::string>& found) {
  const unsigned mode = mode_of(dir);
  if ((mode & 044) != 0) found.push_back(fmt::format("{} ({:04o})", dir.native(), mode));
  if ((mode & 011) == 0) return;  // nobody else gets further
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Entries come and go while the agent runs (a journal, a temporary marker).
    const fs::file_status status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      open_to_others(it->path(), found);
    } else if (const unsigned m = mode_of(it->path()); m != kNoMode && (m & 044) != 0) {
      found.push_back(fmt::format("{} ({:04o})", it->path().native(), m));
    }
  }
}

// The ticker's own files in its working directory: what a service writes
// takes the service's mode, and only the directory keeps it from others.
bool written_by_the_service(const fs::path& p) {
  return p.filename() == "count" || p.filename() == "count.new";
}

// The files below `dir` that the agent wrote (links, directories and the
// service's own files aside) whose mode is not 0600, and whether any holds
// `text`.
std::vector<std::string> not_private(const fs::path& dir, const std::string& text, bool& text_seen) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec || fs::is_directory(status) || fs::is_symlink(status) || written_by_the_service(it->path())) continue;
    const unsigned m = mode_of(it->path());
    if (m == kNoMode) continue;  // gone meanwhile
    if (m != 0600) found.push_back(fmt::format("{} ({:04o})", it->path().native(), m));
    if (fs::is_regular_file(status) &&
        zorvane::testing::read_file(it->path()).find(text) != std::string::npos) {
      text_seen = true;
    }
  }
  return found;
}

TEST(AgentPrivateFiles, NothingItWritesCanBeReadByAnotherUser) {
  const zorvane::testing::ScopedMask mask(022);  // the agent inherits it
  zorvane::testing::ServiceArchives archives;
  AgentProcess agent(ZORVANE_AGENT_PATH, {"--reconcile-interval", "1s"});
  ASSERT_TRUE(agent.wait_until_serving()) << agent.output();

  // The sign-in flow's kind of secret in the history, a manifest's in the
  // marker, both in the service's environment.
  const HttpRequest overrides{"POST", {"Content-Type: application/json"},
                              R"({"ticker":{"env":{"SYNC_KEY":"override-secret-4d1"}}})"};
  ASSERT_EQ(http_request(agent.port(), "/api/services/overrides", overrides).status, 204) << agent.output();
  nlohmann::json ticker = archives.ticker_service();
  ticker["env"] = {{"API_TOKEN", "manifest-secret-9c2"}};
  const HttpRequest post{"POST", {"Content-Type: application/json"},
                         zorvane::testing::manifest_json("1", {{"ticker", ticker}}).dump()};
  ASSERT_EQ(http_request(agent.port(), "/api/manifest", post).status, 201) << agent.output();

  const fs::path service = agent.data_dir() / "services" / "ticker";
  ASSERT_TRUE(zorvane::testing::wait_until([&] {
    return !zorvane::testing::read_file(service / "stdout.log").empty() &&
           !zorvane::testing::read_file(service / "stderr.log").empty() &&
           zorvane::testing::read_file(service / "instance.json").find("manifest-secret-9c2") != std::string::npos;
  })) << agent.output();

  EXPECT_EQ(mode_of(agent.data_dir()), 0700u);
  EXPECT_EQ(mode_of(agent.cache_dir()), 0700u);
  std::vector<std::string> open;
  open_to_others(agent.data_dir(), open);
  open_to_others(agent.cache_dir(), open);
  EXPECT_EQ(open, std::vector<std::string>{});

  // Each file the agent writes in the data directory is private by itself
  // too: it stays so in a directory the user opened.
  bool override_seen = false;
  bool manifest_seen = false;
  EXPECT_EQ(not_private(agent.data_dir(), "override-secret-4d1", override_seen), std::vector<std::string>{});
  (void)not_private(agent.data_dir(), "manifest-secret-9c2", manifest_seen);
  EXPECT_TRUE(override_seen) << "the history should hold the override";
  EXPECT_TRUE(manifest_seen) << "the marker should hold the environment";

  ASSERT_TRUE(agent.signal(SIGTERM));
  const int status = agent.wait_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << exit_said(status) << ", and its output ends:\n" << last_lines(agent.output(), 80);
  open.clear();
  open_to_others(agent.data_dir(), open);
  EXPECT_EQ(open, std::vector<std::string>{});
}

}  // namespace
