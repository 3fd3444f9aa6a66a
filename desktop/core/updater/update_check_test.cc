// The whole update flow with a scripted UI host: the real updater fetching
// from a loopback endpoint, verifying minisign signatures made by minisign,
// and replacing the files beside a stand-in executable.
#include "desktop/core/updater/update_check.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/desktop/fakes.h"
#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace zorvane::desktop {
namespace {

using testing::ScriptedUiHost;

std::string fixture(const std::string& name) {
  return testing::read_file(testing::fixture_path("desktop/updater/" + name));
}

// Encodes in the standard alphabet with padding. An empty result means that libsodium could not be
// initialised.
std::string base64(const std::string& bytes) {
  if (sodium_init() < 0) return {};
  // The computed length includes a terminating NUL, which sodium_bin2base64 writes and which is
  // removed again below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Holds a directory with an old shell and an old agent, a loopback server and a real updater
// setup. A test publishes a release, scripts the answers, runs a check and then looks at the
// console, the dialogs and the files.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    executable_ = dir_ / "bin" / "zorvane-desktop";
    testing::write_file(executable_, "old shell");
    testing::write_file(dir_ / "bin" / "zorvane", "old agent");
    settings_.host = server_.url("");
    // The setting is the Base64 of the whole key file, comment line included, because
    // Updater::create decodes it before parsing the key.
    settings_.public_key = base64(fixture("test.pub"));
    settings_.current_version = "1.0.1";
  }

  // The endpoint announces `version` with `signature_file` for the package
  // it serves (`package` bytes).
  void publish(const std::string& version, const std::string& signature_file, std::string package) {
    // The signature is likewise the Base64 of the whole signature file. The platform key joins
    // target and architecture with "-", while the path below joins them with "_".
    const std::string doc = R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",)" +
                            R"("platforms":{")" + host_target() + "-" + host_arch() + R"(":{"url":")" +
                            server_.url("/files/package.tar.gz") + R"(","signature":")" +
                            base64(fixture(signature_file)) + R"("}}})";
    server_.route("/zorvaneapp/desktop/" + host_target() + "_" + host_arch() + "/latest.json",
                  {200, "OK", {{"Content-Type", "application/json"}}, doc});
    // The served bytes are independent of the signature, so a test can pair a package with a
    // signature that does not belong to it.
    server_.route("/files/package.tar.gz", {200, "OK", {}, std::move(package)});
  }

  void check(bool interactive) { check(interactive, ui_); }
  // Takes the UI host as an argument so that a test can give each run a fresh one; the console is
  // shared by all runs of a test.
  void check(bool interactive, ScriptedUiHost& ui) {
    // The updater is created anew inside each check from the current settings_, so a test may
    // change the key or the host after SetUp and have it take effect.
    UpdateCheck check(ui, console_, "1.0.1", [this]() -> Result<std::shared_ptr<Updater>> {
      ZORVANE_TRY_ASSIGN(auto updater, Updater::create(settings_, fetcher_, installer_));
      return std::shared_ptr<Updater>(std::move(updater));
    });
    testing::run_async(rt_, check.check_for_updates(interactive));
  }

  // Looks for the name prefix that make_staging in the updater gives its directories; the two have
  // to be changed together.
  bool staging_left() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "bin")) {
      if (e.path().filename().string().rfind(".zorvane-update-", 0) == 0) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  std::filesystem::path executable_;
  testing::LoopbackHttpServer server_;
  runtime::Runtime rt_{4};
  ScriptedUiHost ui_;
  testing::RecordingConsole console_;
  DownloaderFetcher fetcher_;
  // Names the same path as executable_, which is assigned only later, in SetUp.
  ExecutableDirInstaller installer_{dir_ / "bin" / "zorvane-desktop"};
  UpdaterSettings settings_;
};

TEST_F(UpdateFlow, WithoutAPublicKeyThereIsNoUpdaterAndNoOutput) {
  settings_.public_key.clear();
  // A newer release is published, so the silence checked below cannot come from there being
  // nothing to offer.
  publish("1.2.0", "package.tar.gz.minisig", fixture("package.tar.gz"));
  check(true);
  EXPECT_TRUE(console_.lines().empty());
  EXPECT_TRUE(ui_.dialogs().empty());
  // Without a key the flow ends before the release document is even requested.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateFlow, NoNewerVersionIsADialogOnlyWhenAsked) {
  // An equal version, an older one and a pre-release of the running one all count as not newer.
  for (const char* version : {"1.0.1", "1.0.0", "1.0.1-rc.1"}) {
    publish(version, "package.tar.gz.minisig", fixture("package.tar.gz"));
    ScriptedUiHost quiet;
    check(false, quiet);
    EXPECT_TRUE(quiet.dialogs().empty()) << version;
  }
  check(true);
  // Three quiet runs and the interactive one print one line each.
  EXPECT_EQ(console_.out_lines(), std::vector<std::string>(4, "No updates available\n"));
  // The dialog names the running version, not the published "1.0.1-rc.1".
  EXPECT_EQ(ui_.dialogs(), (std::vector<Dialog>{{DialogKind::Info, "No Updates Available",
                                                 "You're running the latest version (v1.0.1).", DialogButtons::Ok}}));
}

TEST_F(UpdateFlow, UnreachableEndpointIsALineAtStartUpAndADialogFromTheTray) {
  // Points to a local port that the server of this fixture does not use, so the request for the
  // release document fails.
  settings_.host = "http://127.0.0.1:" + std::to_string(testing::free_port());
  check(false);
  ASSERT_EQ(console_.err_lines().size(), 1u);
  // Only the start of the text is compared, because the rest is the error text of the failed
  // request.
  EXPECT_EQ(console_.err_lines()[0].rfind("Failed to check for updates: ", 0), 0u);
  EXPECT_TRUE(ui_.dialogs().empty());
  check(true);
  ASSERT_EQ(ui_.dialogs().size(), 1u);
  EXPECT_EQ(ui_.dialogs()[0].title, "Update Check Error");
  EXPECT_EQ(ui_.dialogs()[0].text.rfind("Failed to check for updates: ", 0), 0u);
}

TEST_F(UpdateFlow, DecliningDownloadsNothing) {
  publish("1.2.0", "package.tar.gz.minisig", fixture("package.tar.gz"));
  ui_.answer({DialogAnswer::No});
  check(false);  // offered even by the start-up check
  EXPECT_EQ(console_.out_lines(),
            (std::vector<std::string>{"Update available: 1.0.1 -> 1.2.0\n", "User declined update\n"}));
  EXPECT_EQ(ui_.dialogs(), (std::vector<Dialog>{{DialogKind::Info, "Update Available",
                                                 "Update v1.2.0 is available. Would you like to install it now?",
                                                 DialogButtons::YesNo}}));
  // The single request is the one for the release document; the package is fetched only after a
  // Yes.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(testing::read_file(executable_), "old shell");
}

// Follows the path of a good package to its end: both files beside the executable change, the UI
// is told to restart once and no staging directory stays behind.
TEST_F(UpdateFlow, AVerifiedPackageReplacesTheFilesAndRestarts) {
  const std::string package = fixture("package.tar.gz");
  publish("1.2.0", "package.tar.gz.minisig", package);
  ui_.answer({DialogAnswer::Yes});
  check(false);
  // The package arrives whole, so the first report is already the 100% one and both byte counts
  // equal its size.
  const std::string size = std::to_string(package.size());  // one chunk
  EXPECT_EQ(console_.out_lines(),
            (std::vector<std::string>{"Update available: 1.0.1 -> 1.2.0\n",
                                      "User confirmed update, downloading and installing...\n",
                                      "Download progress: 100% (" + size + "/" + size + ")\n",
                                      "Update download completed, installing...\n",
                                      "Update installed successfully, preparing to restart...\n",
                                      "Restarting application...\n"}));
  EXPECT_EQ(ui_.dialogs().back().title, "Update Complete");
  EXPECT_EQ(ui_.events().back().name, "update-download-progress");
  EXPECT_EQ(ui_.restarts(), 1);
  // The new contents come out of the package, so this also shows that it was unpacked and not just
  // stored.
  EXPECT_EQ(testing::read_file(executable_), "#!/bin/sh\necho new shell 1.2.0\n");
  EXPECT_EQ(testing::read_file(dir_ / "bin" / "zorvane"), "#!/bin/sh\necho new agent 1.2.0\n");
  // The mask leaves the other permission bits out of the comparison; only the owner's right to run
  // the file matters here.
  EXPECT_EQ(std::filesystem::status(executable_).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_FALSE(staging_left());
}

// A refused package must end in the error dialog without a restart, with both old files and no
// staging directory left. As nothing is replaced, the cases can share one directory.
TEST_F(UpdateFlow, EveryUnverifiedPackageIsAnUpdateErrorAndReplacesNothing) {
  std::string flipped = fixture("package.tar.gz");
  // One changed bit in the middle keeps the size, so the download itself succeeds and the refusal
  // comes from the signature check.
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    std::string name, signature_file, package, error;
  };
  const std::vector<Case> cases = {
      {"one byte flipped", "package.tar.gz.minisig", flipped, "the signature does not match the file"},
      {"another key", "package.tar.gz.other.minisig", fixture("package.tar.gz"), "not with the trusted key"},
      {"changed trusted comment", "package.tar.gz.badcomment.minisig", fixture("package.tar.gz"),
       "the trusted comment's signature does not match"},
  };
  for (const auto& c : cases) {
    publish("1.2.0", c.signature_file, c.package);
    // A fresh host for each case, so that the last dialog and the restart count belong to this
    // case alone.
    ScriptedUiHost ui;
    ui.answer({DialogAnswer::Yes});
    check(false, ui);
    ASSERT_FALSE(ui.dialogs().empty()) << c.name;
    EXPECT_EQ(ui.dialogs().back().title, "Update Error") << c.name;
    EXPECT_EQ(ui.dialogs().back().text.rfind("Failed to install update: ", 0), 0u) << c.name;
    // The reason given by minisign::verify has to reach the user through the dialog text.
    EXPECT_NE(ui.dialogs().back().text.find(c.error), std::string::npos) << c.name << ": " << ui.dialogs().back().text;
    EXPECT_EQ(ui.restarts(), 0) << c.name;
    EXPECT_EQ(testing::read_file(executable_), "old shell") << c.name;
    EXPECT_EQ(testing::read_file(dir_ / "bin" / "zorvane"), "old agent") << c.name;
    EXPECT_FALSE(staging_left()) << c.name;
  }
  const auto err = console_.err_lines();
  // The console is shared by the loop, so it holds one error line for each of the three cases.
  ASSERT_EQ(err.size(), 3u);
  EXPECT_EQ(err[0].rfind("Failed to download and install update: ", 0), 0u);
}

}  // namespace
}  // namespace zorvane::desktop
