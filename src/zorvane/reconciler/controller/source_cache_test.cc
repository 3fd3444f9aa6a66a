/*
 * Checks the source cache by running it against a loopback HTTP server that serves fixture
 * archives and a temporary directory that stands for the cache. The download tests call the
 * coroutine through one fixture, then compare three things: the returned path or error, the exact
 * names left in the source-hash directory, and the number of requests the server saw. The request
 * count separates an answer from the cache from a new download. The sweep test lays out leftovers
 * by hand, with two of them held by the test itself, and needs no server.
 */
#include "zorvane/reconciler/controller/source_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/utils/held_temporary.h"

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceConfig;

namespace {

namespace fs = std::filesystem;
using log::CaptureSink;
using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CannedResponse;
using testing::fixture_path;
using testing::LoopbackHttpServer;
using testing::read_file;
using testing::TempDir;

// The error code makes a missing directory list as empty instead of throwing, so an IsEmpty check
// holds for both. Hidden names are listed too, which is how a leftover temporary would show up.
// Directory order is unspecified, so the names are sorted before ElementsAre compares them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

CannedResponse archive_body(const fs::path& fixture) {
  CannedResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body = read_file(fixture_path(fixture));
  return r;
}

// The tests vary the name and the source because those two choose the cache directory; the static
// configuration on port 8080 is filler that makes the service complete.
Service service_from(std::string name, std::string source) {
  Service s;
  s.name = std::move(name);
  s.label = "Web";
  s.source = std::move(source);
  ServiceConfig::Static config;
  config.port = 8080;
  s.config.value = config;
  return s;
}

class SourceCacheTest : public ::testing::Test {
 protected:
  // Blocks the test until the coroutine has finished on the fixture's runtime. The five seconds
  // bound the download; the stalled-body test calls download_and_extract itself to pass a shorter
  // limit.
  Result<fs::path> fetch(const Service& service) {
    return testing::run_async(rt_, download_and_extract(cache_.path(), service, std::chrono::seconds(5)));
  }
  // Builds the expected directory from the service's name and source hash, so that the tests check
  // the layout on disk and not just the path the call returns.
  fs::path hash_dir(const Service& service) const {
    return cache_ / "services" / service.name / service.calculate_source_hash();
  }

  runtime::Runtime rt_{2};
  TempDir cache_;
  // Google Test makes a new fixture object for each test, so the request count starts at zero and
  // the cache starts empty every time.
  LoopbackHttpServer server_;
};

TEST_F(SourceCacheTest, DownloadsAndUnpacksOnceThenServesFromTheCache) {
  server_.route("/v1/web-1.2.zip", archive_body("controller/web.zip"));
  const Service web = service_from("web", server_.url("/v1/web-1.2.zip"));
  const fs::path dir = hash_dir(web);

  CaptureSink logs;
  Result<fs::path> first = fetch(web);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, dir / "extracted");
  EXPECT_EQ(read_file(dir / "extracted" / "assets" / "site.css"), "body { margin: 0 }\n");
  EXPECT_EQ(read_file(dir / "web-1.2.zip"), read_file(fixture_path("controller/web.zip")));
  // The exact listing also proves that neither the download's nor the unpacking's hidden temporary
  // was left behind.
  EXPECT_THAT(names_in(dir), ElementsAre("extracted", "web-1.2.zip"));
  EXPECT_TRUE(logs.contains(Level::Info, "Downloading service 'web' from: " + web.source));
  EXPECT_TRUE(logs.contains(Level::Info, "Downloaded archive for service 'web' to: " + (dir / "web-1.2.zip").string()));
  EXPECT_TRUE(logs.contains(Level::Info, "Extracting archive for service 'web'"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Extracted archive to: " + (dir / "extracted").string()));

  // The unpacked tree alone answers: no request, the archive not even needed.
  logs.clear();
  fs::remove(dir / "web-1.2.zip");
  Result<fs::path> second = fetch(web);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, dir / "extracted");
  // Still the one request of the first fetch: the second made none, although the archive had been
  // deleted.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(logs.contains(Level::Debug, "Service 'web' already extracted at: " + (dir / "extracted").string() +
                                              " (source hash: " + web.calculate_source_hash() + ")"));
  EXPECT_FALSE(logs.contains_text("Downloading"));

  // The archive alone: unpacked again without a request.
  fs::remove_all(dir / "extracted");
  // The archive was deleted above, so it is put back under its cached name to leave the directory
  // with an archive but no tree.
  testing::write_file(dir / "web-1.2.zip", read_file(fixture_path("controller/web.zip")));
  logs.clear();
  Result<fs::path> third = fetch(web);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(server_.requests().size(), 1u);
  // This message appears even when the archive is already cached, so it does not show that
  // anything was fetched; the unchanged request count does.
  EXPECT_TRUE(logs.contains(Level::Info, "Downloading service 'web' from: " + web.source));
  EXPECT_TRUE(logs.contains(Level::Debug, "Archive already cached at: " + (dir / "web-1.2.zip").string()));
  EXPECT_EQ(read_file(dir / "extracted" / "index.html").substr(0, 15), "<!doctype html>");

  // A changed source fills a second hash directory beside the first; another
  // service with the same source gets a copy of its own.
  server_.route("/v2/web-1.3.zip", archive_body("controller/web.zip"));
  ASSERT_TRUE(fetch(service_from("web", server_.url("/v2/web-1.3.zip"))).ok());
  ASSERT_TRUE(fetch(service_from("web-copy", web.source)).ok());
  EXPECT_EQ(names_in(cache_ / "services" / "web").size(), 2u);
  EXPECT_THAT(names_in(cache_ / "services"), ElementsAre("web", "web-copy"));
  // One request for the first archive, one for the changed source and one for "web-copy", which
  // shares a source with "web" but not its directory: three in all.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(SourceCacheTest, AFailedDownloadLeavesNoArchive) {
  server_.route("/gone.tar.gz", [] {
    CannedResponse r;
    r.status = 404;
    r.reason = "Not Found";
    r.body = "missing";
    return r;
  }());
  CannedResponse stalled = archive_body("controller/echo-service.tar.gz");
  // The body is a valid archive and the stall is the one thing wrong with it, so the failure below
  // comes from the time-out and not from the content.
  stalled.stall_body = true;
  server_.route("/stalled.tar.gz", stalled);

  const Service gone = service_from("gone", server_.url("/gone.tar.gz"));
  Result<fs::path> r = fetch(gone);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Network error: HTTP 404 Not Found from '" + gone.source + "'");
  // The directory is made before the request and survives the failure. An empty one does no harm,
  // since the cache goes by the archive and the tree inside it.
  EXPECT_TRUE(fs::is_directory(hash_dir(gone)));
  EXPECT_THAT(names_in(hash_dir(gone)), IsEmpty());

  // A body cut short by the time-out: no archive, so the next call asks again.
  const Service stalled_service = service_from("stalled", server_.url("/stalled.tar.gz"));
  Result<fs::path> cut = testing::run_async(
      rt_, download_and_extract(cache_.path(), stalled_service, std::chrono::milliseconds(300)));
  ASSERT_FALSE(cut.ok());
  // Only the start of the message is compared; the cause after the colon is left open.
  EXPECT_TRUE(cut.error().to_string().starts_with("Network error: Failed to read response from '" +
                                                  stalled_service.source + "': "))
      << cut.error();
  EXPECT_THAT(names_in(hash_dir(stalled_service)), IsEmpty());
  // The same path now answers in full. The source and therefore the hash directory are unchanged,
  // so the retry has to succeed in the very place where the first attempt failed.
  server_.route("/stalled.tar.gz", archive_body("controller/echo-service.tar.gz"));
  ASSERT_TRUE(fetch(stalled_service).ok());
  EXPECT_TRUE(fs::exists(hash_dir(stalled_service) / "extracted" / "bin" / "server"));
}

TEST_F(SourceCacheTest, AFailedUnpackLeavesNoExtractedTree) {
  server_.route("/broken.tar.gz", archive_body("archive/tar-truncated.tar.gz"));
  server_.route("/web.zip?v=2", archive_body("controller/web.zip"));
  struct Case {
    std::string name;
    std::string path;
    std::string archive;  // as stored in the hash directory
  };
  const Case cases[] = {
      {"broken", "/broken.tar.gz", "broken.tar.gz"},
      {"query", "/web.zip?v=2", "web.zip?v=2"},  // kept whole: its kind is unknown
  };
  for (const Case& c : cases) {
    const Service service = service_from(c.name, server_.url(c.path));
    // The server's count runs on across the cases, so each case measures from its own starting
    // point and expects exactly one more request after two fetches.
    const size_t requests = server_.requests().size();
    Result<fs::path> first = fetch(service);
    ASSERT_FALSE(first.ok()) << c.name;
    // Named where the tree was to be, not by the temporary it was made in.
    if (first.error().kind() == ErrorKind::FileSystem) {
      EXPECT_EQ(first.error().path(), hash_dir(service) / "extracted");
    }
    EXPECT_THAT(names_in(hash_dir(service)), ElementsAre(c.archive)) << c.name;
    // The archive is kept, so a later call unpacks again without a request
    // and fails the same way rather than trusting a half-made tree.
    Result<fs::path> second = fetch(service);
    ASSERT_FALSE(second.ok()) << c.name;
    // Equal errors also mean that the text holds nothing peculiar to one attempt, such as the
    // random part of a temporary's name.
    EXPECT_EQ(second.error(), first.error()) << c.name;
    EXPECT_THAT(names_in(hash_dir(service)), ElementsAre(c.archive)) << c.name;
    EXPECT_EQ(server_.requests().size(), requests + 1) << c.name;
  }
  Result<fs::path> query = fetch(service_from("query", server_.url("/web.zip?v=2")));
  // The stored name ends in "?v=2" and not in ".zip", so the archive downloads normally and is
  // refused only when its format is looked for.
  EXPECT_EQ(query.error().to_string(), "Binary management error: Unsupported archive format: " +
                                           (hash_dir(service_from("query", server_.url("/web.zip?v=2"))) /
                                            "web.zip?v=2")
                                               .string());
}

TEST_F(SourceCacheTest, NamesThatAreNotOnePathComponentTouchNothing) {
  server_.route("/web.zip", archive_body("controller/web.zip"));
  for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
    Result<fs::path> r = fetch(service_from(name, server_.url("/web.zip")));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Service) << name;
  }
  // Joined to "services", the name "../escape" would resolve to "escape" in the cache directory
  // itself, and this listing would show it. It also shows that "services" is not created for a
  // refused name.
  EXPECT_THAT(names_in(cache_.path()), IsEmpty());
  EXPECT_THAT(names_in(cache_.path().parent_path() / "escape"), IsEmpty());
  EXPECT_TRUE(server_.requests().empty());
}

// What a process ended mid-download or mid-unpacking left beside the cache's
// entries goes at the next start; what a live process still works in (held
// here by this test), the entries themselves and anything reached through a
// link stay.
TEST_F(SourceCacheTest, TheSweepRemovesOnlyTemporariesNoProcessHolds) {
  const fs::path entry = cache_ / "services" / "web" / "0123456789abcdef";
  // A sibling of the cache directory that carries the cache's own unique name, so that tests
  // running side by side do not share it.
  const fs::path outside = cache_.path().parent_path() / ("outside-" + cache_.path().filename().string());
  fs::create_directories(entry / "extracted");
  fs::create_directories(outside);
  // The directory lies outside the cache's TempDir, so it needs its own removal. A destructor does
  // this even when a failed ASSERT leaves the test early.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{outside};
  testing::write_file(entry / "app.tgz", "whole");
  testing::write_file(entry / ".app.tgz.1b2c.part", "half");       // a download cut short
  fs::create_directories(entry / ".extracted.3d4e.tmp" / "bin");  // an unpacking cut short
  testing::write_file(entry / ".extracted.3d4e.tmp" / "bin" / "server", "x");
  // It has the suffix but no leading dot, so it does not fit the pattern of a download's temporary
  // and must stay.
  testing::write_file(entry / "notes.part", "not one of ours");
  testing::write_file(outside / ".target.part", "elsewhere");
  fs::create_symlink(outside / ".target.part", entry / ".link.part");
  fs::create_directories(outside / "hash");
  testing::write_file(outside / "hash" / ".far.part", "elsewhere");
  // Through this link "hash" sits where a source-hash directory would and ".far.part" fits the
  // pattern, so a sweep that followed links would delete a file outside the cache.
  fs::create_directory_symlink(outside, cache_ / "services" / "linked");
  platform::UniqueFd live_file, live_dir;  // another process's download and unpacking, still running
  ASSERT_EQ(create_held_file(entry / ".app.tgz.5f6a.part", live_file), 0);
  ASSERT_EQ(create_held_directory(entry / ".extracted.7b8c.tmp", live_dir), 0);

  CaptureSink logs;
  // The cut-short download counts as one and the cut-short unpacking as one, however many files
  // its tree holds.
  EXPECT_EQ(sweep_unfinished(cache_.path()), 2u);
  EXPECT_THAT(names_in(entry), ElementsAre(".app.tgz.5f6a.part", ".extracted.7b8c.tmp", ".link.part", "app.tgz",
                                           "extracted", "notes.part"));
  EXPECT_EQ(read_file(outside / ".target.part"), "elsewhere");
  EXPECT_EQ(read_file(outside / "hash" / ".far.part"), "elsewhere");
  EXPECT_TRUE(logs.contains(Level::Info, "Removed 2 unfinished download(s) or unpacking(s) from the source cache"));

  // Once their holders are gone they are leftovers too; a missing cache is no error.
  live_file.reset();
  live_dir.reset();
  // The two temporaries that the first sweep spared are the two counted now: closing the
  // descriptors was enough to end the hold.
  EXPECT_EQ(sweep_unfinished(cache_.path()), 2u);
  EXPECT_EQ(sweep_unfinished(cache_ / "missing"), 0u);
}

TEST(ArchiveFileName, IsTheTextAfterTheLastSlashTakenLiterally) {
  EXPECT_EQ(archive_file_name("https://h/a/app-1.2.tar.gz"), "app-1.2.tar.gz");
  EXPECT_EQ(archive_file_name("https://h/app.zip?v=2#x"), "app.zip?v=2#x");
  EXPECT_EQ(archive_file_name("https://h/a%20b.zip"), "a%20b.zip");
  EXPECT_EQ(archive_file_name("https://h/dir/"), "");
  EXPECT_EQ(archive_file_name("plain.zip"), "plain.zip");
}

}  // namespace
}  // namespace zorvane::reconciler
