/*
 * Checks version order with a sorted list and document parsing with one good document and several
 * bad ones. The expected address at the end shows that a trailing slash on the host is not
 * doubled.
 */
#include "desktop/core/updater/release.h"

#include <gtest/gtest.h>

namespace zorvane::desktop {
namespace {

TEST(Version, OrdersByPrecedence) {
  // Only neighbours are compared, in both directions. The list puts "beta.2" before "beta.11" and
  // "1.0.2" before "1.10.0", which plain text order would get wrong in the first pair.
  const std::vector<std::string> ascending = {"0.9.9",       "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",
                                              "1.0.1",       "v1.0.2",      "1.10.0",        "2.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = Version::parse(ascending[i]);
    auto b = Version::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(Version::compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(Version::compare(*b, *a), 0);
  }
  EXPECT_EQ(Version::compare(*Version::parse("1.0.1+build.5"), *Version::parse("1.0.1")), 0);
  // Covers missing parts, a part that is not a number, a leading zero and empty pre-release
  // identifiers.
  for (const char* bad : {"", "1", "1.0", "1.0.x", "01.0.0", "1.0.0-", "1.0.0-a..b"}) {
    EXPECT_FALSE(Version::parse(bad)) << bad;
  }
}

TEST(ReleaseDocument, ReadsTheDocumentAndRefusesOtherShapes) {
  auto doc = ReleaseDocument::parse(R"({"version":"1.2.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"}}})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->version.text, "1.2.0");
  EXPECT_EQ(doc->platforms.at("linux-x86_64").url, "https://h/p.tar.gz");
  // The last entry has a url but no signature, which is required.
  for (const char* bad : {"[]", "{}", R"({"version":"x","platforms":{}})", R"({"version":"1.0.0"})",
                          R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})"}) {
    EXPECT_FALSE(ReleaseDocument::parse(bad)) << bad;
  }
  EXPECT_EQ(endpoint_url("https://updates.example/", "linux", "x86_64"),
            "https://updates.example/zorvaneapp/desktop/linux_x86_64/latest.json");
}

}  // namespace
}  // namespace zorvane::desktop
