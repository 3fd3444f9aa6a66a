/*
 * Pins down which parts of a Service feed its runtime and source hashes, and in what byte layout.
 * Three builders give a fresh static site, a filled-in binary service and a nearly empty one, and
 * the tests hash them as built or after a change. Fixed digests catch a change in the layout
 * itself, while comparisons between two services show which fields count.
 */
#include <gtest/gtest.h>

#include <functional>

#include "zorvane/manifest/service.h"

namespace zorvane::manifest {
namespace {

Service static_site() {
  Service s;
  s.name = "site";
  s.label = "Site";
  s.source = "site.zip";
  s.config.value = ServiceConfig::Static{
      .port = 8080, .root_path = "/", .index_file = "index.html", .spa_mode = true, .runtime_config = {{"b", "2"}, {"a", "1"}}};
  return s;
}

Service binary_app() {
  Service s;
  s.name = "app";
  s.label = "App";
  s.source = "app.tar.gz";
  s.config.value = ServiceConfig::Binary{
      .port = 9000, .binary = "bin/app", .env = {{"B", "2"}, {"A", "1"}}, .args = {"--x", "y"}};
  return s;
}

// Leaves name, label, port, env and args unset, so the text that gets hashed is short enough to
// write out by hand in the tests that start from it.
Service bare_binary() {
  Service s;
  s.source = "app.tar.gz";
  s.config.value = ServiceConfig::Binary{};
  return s;
}

TEST(ServiceHash, WorkedExamples) {
  const Service site = static_site();
  const Service app = binary_app();
  // Both builders insert their map entries in descending key order, so these digests also depend
  // on the entries being hashed in sorted order.
  EXPECT_EQ(site.calculate_runtime_hash(), "c350de57d9b6e020a57a450fe2c2be9ab1f041c85fda041fe07e6786fe85f0a7");
  EXPECT_EQ(app.calculate_runtime_hash(), "5da7f859de7e49237ab29e45f45899878a03bd73e2d083cc67263afb5b43e6e0");
  EXPECT_EQ(site.calculate_source_hash(), "525d7319b3e55625");
  EXPECT_EQ(app.calculate_source_hash(), "4a21abdc0be4573e");

  Service empty = bare_binary();
  empty.source = "";
  EXPECT_EQ(empty.calculate_source_hash(), "e3b0c44298fc1c14");
  // Only the source and "binary" when nothing else is set: sha256("app.tar.gzbinary").
  EXPECT_EQ(bare_binary().calculate_runtime_hash(), "4f6c9a0105d391048c0e073370f0f4a127eb1913756657b5e19150d00d475a4b");
}

TEST(ServiceHash, MapEntriesGoInAscendingByteOrderOfTheirKeys) {
  Service s = bare_binary();
  // Inserted out of order; bytes order upper case before lower case, and the
  // two-byte "é" after every ASCII letter: sha256("app.tar.gzbinaryB1Z2a3é4").
  s.config.binary()->env = {{"é", "4"}, {"a", "3"}, {"Z", "2"}, {"B", "1"}};
  // The leading bytes of the keys are 0x42, 0x5A, 0x61 and 0xC3. Compared as signed chars, 0xC3
  // would be negative and "é" would come first, giving another digest.
  EXPECT_EQ(s.calculate_runtime_hash(), "ff2b69b3964b9a51006b28450a93523a89eec5327268af4842e0e796bab31188");
}

TEST(ServiceHash, OnlySourceAndTypeSpecificSettingsCount) {
  // make must build the kind of service that change touches: config.binary() is null for a static
  // service, and the binary lambdas dereference it.
  struct Change {
    const char* name;
    std::function<Service()> make;
    std::function<void(Service&)> change;
    bool changes_hash;
  };
  // The loop cannot discover fields by itself, so a new setting goes unchecked until it has a row
  // here.
  const Change changes[] = {
      {"label", binary_app, [](Service& s) { s.label = "Other"; }, false},
      {"name", binary_app, [](Service& s) { s.name = "other"; }, false},
      {"description", static_site, [](Service& s) { s.description = "text"; }, false},
      {"shutdown timeout", binary_app, [](Service& s) { s.shutdown_timeout = "30s"; }, false},
      {"health check", binary_app, [](Service& s) { s.health_check.interval = "1s"; }, false},
      {"restart", static_site, [](Service& s) { s.restart.attempts = 9; }, false},
      {"resources", binary_app, [](Service& s) { s.resources.memory = "1GB"; }, false},
      {"variants", binary_app, [](Service& s) { s.variants = VariantMap{{"darwin", ServiceVariant{}}}; }, false},
      {"source", binary_app, [](Service& s) { s.source = "app2.tar.gz"; }, true},
      {"binary port", binary_app, [](Service& s) { s.config.binary()->port = 9001; }, true},
      {"binary port removed", binary_app, [](Service& s) { s.config.binary()->port.reset(); }, true},
      {"binary path", binary_app, [](Service& s) { s.config.binary()->binary = "bin/other"; }, true},
      {"env value", binary_app, [](Service& s) { s.config.binary()->env["A"] = "9"; }, true},
      {"arg", binary_app, [](Service& s) { s.config.binary()->args.push_back("z"); }, true},
      {"static port", static_site, [](Service& s) { s.config.static_config()->port = 8081; }, true},
      {"root path", static_site, [](Service& s) { s.config.static_config()->root_path = "/www"; }, true},
      {"index file", static_site, [](Service& s) { s.config.static_config()->index_file = "main.html"; }, true},
      {"spa mode", static_site, [](Service& s) { s.config.static_config()->spa_mode = false; }, true},
      {"runtime config", static_site, [](Service& s) { s.config.static_config()->runtime_config["c"] = "3"; }, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const Service before = c.make();
    // A second call to make gives an independent service, so the change cannot reach the one it is
    // compared with.
    Service after = c.make();
    c.change(after);
    EXPECT_EQ(before.calculate_runtime_hash() != after.calculate_runtime_hash(), c.changes_hash);
  }
}

// Both services hash "app.tar.gzbinary80/app": one has the binary "80/app" and no port, the other
// port 80 followed by "/app". Equal runtime hashes therefore do not prove equal settings, and
// adding a separator would also change the digests pinned above.
TEST(ServiceHash, PiecesRunTogetherWithoutSeparators) {
  Service no_port = bare_binary();
  no_port.config.binary()->binary = "80/app";
  Service with_port = bare_binary();
  with_port.config.binary()->port = 80;
  with_port.config.binary()->binary = "/app";
  EXPECT_EQ(no_port.calculate_runtime_hash(), with_port.calculate_runtime_hash());
}

}  // namespace
}  // namespace zorvane::manifest
