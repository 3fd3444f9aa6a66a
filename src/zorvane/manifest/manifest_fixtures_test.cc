// Every document under tests/fixtures/manifest/ (NAME.json or NAME.yaml) is
// loaded with Manifest::from_string; NAME.expected holds either the compact
// JSON of the loaded manifest or the rendered error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/temp_dir.h"
#include "zorvane/manifest/manifest.h"

namespace zorvane::manifest {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> documents() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(testing::fixture_path("manifest"))) {
    const auto ext = e.path().extension();
    if (ext == ".json" || ext == ".yaml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string outcome(const std::string& text) {
  auto m = Manifest::from_string(text);
  return m.ok() ? m.value().to_json_string() : m.error().to_string();
}

TEST(ManifestFixtures, EachDocumentGivesItsExpectedManifestOrError) {
  const auto docs = documents();
  ASSERT_GE(docs.size(), 50u);
  // One expected file per document: no two documents may share a stem.
  for (std::size_t i = 1; i < docs.size(); ++i) {
    ASSERT_NE(docs[i - 1].stem(), docs[i].stem()) << docs[i];
  }
  for (const fs::path& doc : docs) {
    fs::path expected_path = doc;
    expected_path.replace_extension(".expected");
    const std::string got = outcome(testing::read_file(doc));
    ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
    std::string expected = testing::read_file(expected_path);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(got, expected) << doc.filename();
  }
}

}  // namespace
}  // namespace zorvane::manifest
