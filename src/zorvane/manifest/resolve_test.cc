/*
 * Checks how keys become labels, how platform text is parsed, and how services and manifests are
 * resolved for a platform. The first tests are tables of inputs and expected results. The service
 * tests build a static service through with_variants and compare it with what resolve returns,
 * which is a separate service without variants. Manifest::resolve instead changes the manifest it
 * is called on, so those tests inspect the manifest afterwards.
 */
#include <gtest/gtest.h>

#include "zorvane/manifest/manifest.h"
#include "zorvane/manifest/title_case.h"

namespace zorvane::manifest {
namespace {

TEST(TitleCase, SplitsKeysIntoCapitalisedWords) {
  struct Case {
    const char* key;
    const char* label;
  };
  // In a run of capitals the last one starts the next word if a small letter follows: "HTTPServer"
  // splits into "HTTP" and "Server", and "IPv6" into "I", "Pv" and "6". Separators at the ends or
  // in a row add no empty words, and a dot does not separate.
  const Case cases[] = {
      {"web-server", "Web Server"},
      {"api_gateway", "Api Gateway"},
      {"myService", "My Service"},
      {"HTTPServer", "Http Server"},
      {"service2", "Service 2"},
      {"IPv6", "I Pv 6"},
      {"my.service", "My.service"},
      {"__x__", "X"},
      {"", ""},
      {"---", ""},
      {"a\tb", "A\tb"},                             // only one space is a separator
      {"stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"},     // ß stays (its upper case is two letters)
      {"\xC3\x9F" "x", "SSx"},                     // full mapping: ß upper-cases to SS
      {"e\xCC\x81t\xC3\xA9", "E\xCC\x81t\xC3\xA9"},  // e + combining acute is one grapheme
      {"\xCE\xA3\xCE\x91\xCE\xA3-\xCE\xB1", "\xCE\xA3\xCE\xB1\xCF\x82 \xCE\x91"},  // ΣΑΣ-α: final sigma
  };
  for (const Case& c : cases) EXPECT_EQ(title_case(c.key), c.label) << c.key;
}

TEST(PlatformText, ParsesOsAndOsArch) {
  struct Case {
    const char* text;
    // nullopt marks a text that must be rejected.
    std::optional<Platform> platform;
  };
  // A missing arch and an empty one differ: "darwin" gets the default "amd64", but "darwin-" keeps
  // "".
  const Case cases[] = {
      {"darwin", Platform{"darwin", "amd64"}}, {"linux-arm64", Platform{"linux", "arm64"}},
      {"", Platform{"", "amd64"}},             {"darwin-", Platform{"darwin", ""}},
      {"a-b-c", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(Platform::from_str(c.text, &why), c.platform) << c.text;
    if (!c.platform) {
      // The expected text spells out 'a-b-c', so another rejected row would need an expected
      // message of its own.
      EXPECT_EQ(why, "Invalid platform string: 'a-b-c'. Expected format: 'os' or 'os-arch'");
    }
  }
  // The result depends on the build target; on targets outside the branches below it is not
  // compared with anything.
  const Platform host = Platform::detect();
#if defined(__APPLE__) && defined(__aarch64__)
  EXPECT_EQ(host.as_string(), "darwin-arm64");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(host.as_string(), "linux-amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(host.as_string(), "linux-arm64");
#endif
}

// Builds a static service whose source "base" shows whether a variant was applied. An empty list
// still sets variants, to an empty map, which is not the same as having none.
Service with_variants(std::initializer_list<std::pair<const std::string, ServiceVariant>> variants) {
  Service s;
  s.name = "s";
  s.label = "S";
  s.source = "base";
  s.resources = ResourceConfig{"1GB", 2.0f, "10GB"};
  s.config.value = ServiceConfig::Static{80, "/", "index.html", false, {}};
  s.variants = VariantMap(variants);
  return s;
}

// Leaves every other field unset, so resolving with it may change the source and nothing else.
ServiceVariant source_variant(std::string source) {
  ServiceVariant v;
  v.source = std::move(source);
  return v;
}

TEST(ServiceResolve, AppliesTheHostVariantAloneAndDropsAllVariants) {
  const Platform darwin{"darwin", "arm64"};
  struct Case {
    const char* name;
    Service service;
    std::string source;
  };
  // For darwin/arm64 the key "darwin-arm64" is preferred, and "darwin" counts only without it.
  // Keys must match in case, and when none matches the service keeps its own "base".
  const Case cases[] = {
      {"os-arch wins over os", with_variants({{"darwin-arm64", source_variant("exact")}, {"darwin", source_variant("os")}}), "exact"},
      {"os alone", with_variants({{"darwin", source_variant("os")}}), "os"},
      {"other platform", with_variants({{"linux-amd64", source_variant("linux")}}), "base"},
      {"case-sensitive keys", with_variants({{"Darwin-ARM64", source_variant("upper")}}), "base"},
      {"empty map", with_variants({}), "base"},
      {"null source changes nothing", with_variants({{"darwin", ServiceVariant{}}}), "base"},
  };
  for (const Case& c : cases) {
    auto r = c.service.resolve(darwin);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().source, c.source) << c.name;
    // Variants are dropped even when none matched.
    EXPECT_FALSE(r.value().variants.has_value()) << c.name;
    EXPECT_EQ(r.value().config, c.service.config) << c.name;
    EXPECT_TRUE(c.service.variants.has_value()) << "input untouched";
  }
}

TEST(ServiceResolve, VariantRecordsReplaceWholeAndCanChangeTheType) {
  const Platform darwin{"darwin", "arm64"};
  ServiceVariant memory_only;
  // The base service has 1GB, 2 cores and 10GB. As the record is replaced whole and not merged,
  // cpu and disk must end up absent instead of keeping the base values.
  memory_only.resources = ResourceConfig{"2GB", std::nullopt, std::nullopt};
  auto r = with_variants({{"darwin", memory_only}}).resolve(darwin);
  EXPECT_EQ(r.value().resources, (ResourceConfig{"2GB", std::nullopt, std::nullopt}));

  // Read from a document: a static service turned binary; a variant whose
  // type-specific part did not read keeps the service's own.
  auto m = Manifest::from_string(R"({"version":"1","services":{
    "site":{"label":"S","source":"https://h/s","type":"static","port":80,
            "variants":{"darwin-arm64":{"type":"binary","binary":"./server-arm64"}}},
    "keep":{"label":"K","source":"https://h/k","type":"static","port":81,
            "variants":{"darwin":{"binary":"./x"}}}}})");
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE(m.value().resolve(darwin).ok());
  const Service& site = m.value().services.at("site");
  // Fatal on failure, because the lines below dereference this pointer.
  ASSERT_NE(site.config.binary(), nullptr);
  EXPECT_EQ(site.config.binary()->binary, "./server-arm64");
  // Port 80 belonged to the static config and is not carried over; what the variant leaves out
  // takes the binary defaults.
  EXPECT_FALSE(site.config.binary()->port.has_value());
  EXPECT_TRUE(site.config.binary()->env.empty());
  EXPECT_TRUE(site.config.binary()->args.empty());
  // The variant has "binary" but no "type", so its type-specific part is not used and the static
  // config stays.
  EXPECT_EQ(m.value().services.at("keep").config.static_config()->port, 81);
}

TEST(ManifestResolve, FillsNamesAndLabelsFromKeysAndIsIdempotent) {
  Manifest m;
  m.version = "1";
  Service blank;
  blank.source = "x";
  Service labelled = blank;
  labelled.label = "Main site";
  // Covers a label to be made from the key, a label already given, and an empty key, whose label
  // stays empty.
  m.services = {{"web-server", blank}, {"site", labelled}, {"", blank}};
  auto r = m.resolve(Platform{"linux", "amd64"});
  ASSERT_TRUE(r.ok());
  // The returned pointer is the manifest itself, which shows that it was resolved in place.
  EXPECT_EQ(r.value(), &m);
  EXPECT_EQ(m.services.at("web-server").name, "web-server");
  EXPECT_EQ(m.services.at("web-server").label, "Web Server");
  EXPECT_EQ(m.services.at("site").label, "Main site");
  EXPECT_EQ(m.services.at("").label, "");
  // The second pass runs on a copy, so any name or label it altered would show up against the
  // first result.
  Manifest again = m;
  ASSERT_TRUE(again.resolve(Platform{"linux", "amd64"}).ok());
  EXPECT_EQ(again, m);
}

}  // namespace
}  // namespace zorvane::manifest
