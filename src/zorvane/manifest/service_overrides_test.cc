/*
 * Checks overrides from their JSON text to their effect on a manifest and back to JSON. The first
 * tests apply hand-built overrides, to plain maps and lists and then to a parsed manifest with its
 * log captured. The later ones cover reading, both the strict form and the one that stops after
 * the first value, and writing, which ends in a round trip. Tables of cases carry most of the
 * rules, with the case's name or text traced on failure.
 */
#include "zorvane/manifest/service_overrides.h"

#include <gtest/gtest.h>

#include "zorvane/log/log.h"
#include "zorvane/manifest/manifest.h"

namespace zorvane::manifest {
namespace {

using Args = std::vector<std::string>;

// The last two rows give env and args opposite strategies, so code that consulted the wrong one of
// the two would fail there even if the uniform rows passed.
TEST(ServiceOverride, MergesOrReplacesEnvAndArgsIndependently) {
  const StringMap base_env{{"A", "1"}, {"B", "2"}};
  const Args base_args{"--x", "y"};
  struct Case {
    const char* name;
    ServiceOverride change;
    StringMap env;
    Args args;
  };
  // The row with {} relies on the defaults: both strategies are Merge and there is nothing to
  // merge, so the base comes back unchanged. Replace with the same empty contents instead wipes
  // it.
  const Case cases[] = {
      {"empty override", {}, base_env, base_args},
      {"merge sets and adds", {{{"B", "9"}, {"C", "3"}}, MergeStrategy::Merge, {}, MergeStrategy::Merge},
       {{"A", "1"}, {"B", "9"}, {"C", "3"}}, base_args},
      {"merge appends duplicates", {{}, MergeStrategy::Merge, {"y", "--z"}, MergeStrategy::Merge}, base_env,
       {"--x", "y", "y", "--z"}},
      {"replace with nothing empties", {{}, MergeStrategy::Replace, {}, MergeStrategy::Replace}, {}, {}},
      {"replace env, merge args", {{{"C", "3"}}, MergeStrategy::Replace, {"z"}, MergeStrategy::Merge}, {{"C", "3"}},
       {"--x", "y", "z"}},
      {"merge env, replace args", {{{"A", "0"}}, MergeStrategy::Merge, {"z"}, MergeStrategy::Replace},
       {{"A", "0"}, {"B", "2"}}, {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.change.apply_env(base_env), c.env);
    EXPECT_EQ(c.change.apply_args(base_args), c.args);
  }
}

// The static service has the key "site-key" but the name "site", which tells apart the key used
// for the lookup from the name used in the log message.
TEST(ServiceOverride, ManifestAppliesEntriesByServiceKey) {
  auto parsed = Manifest::from_string(
      R"({"version":"1","services":{)"
      R"("api":{"label":"A","source":"s","type":"binary","binary":"b","env":{"A":"1"},"args":["--x"]},)"
      R"("site-key":{"name":"site","label":"S","source":"s","type":"static","port":8080}}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  Manifest m = std::move(parsed).value();
  // A copy taken before the overrides run, since they work in place and the original state would
  // otherwise be gone.
  const Service site_before = m.services.at("site-key");

  ServiceOverrides overrides;
  overrides.services["api"] = {{{"B", "2"}}, MergeStrategy::Merge, {"--y"}, MergeStrategy::Merge};
  overrides.services["site-key"] = {{{"B", "2"}}, MergeStrategy::Replace, {}, MergeStrategy::Replace};
  // Matches no service. The size check further down shows that no service is created for it, and
  // the single log event shows that it is skipped silently.
  overrides.services["absent"] = {{}, MergeStrategy::Replace, {}, MergeStrategy::Replace};
  // Has to exist before override_with runs, or the warning would not be captured.
  log::CaptureSink logs;
  auto result = m.override_with(overrides);
  ASSERT_TRUE(result.ok());
  // Compares addresses, so returning an equal copy of the manifest would fail.
  EXPECT_EQ(result.value(), &m);

  const auto& api = *m.services.at("api").config.binary();
  EXPECT_EQ(api.env, (StringMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(api.args, (Args{"--x", "--y"}));
  EXPECT_EQ(m.services.at("site-key"), site_before);
  EXPECT_EQ(m.services.size(), 2u);
  const auto events = logs.events();
  // ASSERT rather than EXPECT, because events[0] is read next and must exist.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "zorvane::manifest::service");
  EXPECT_EQ(events[0].message, "Service overrides do not apply to Static services (service: site)");
}

TEST(ServiceOverrides, ReadsTheDocumentForms) {
  struct Case {
    const char* text;
    ServiceOverrides expected;
  };
  // Expected from both the object row and the array row below, which shows that the two forms read
  // alike, as do "replace" and {"replace": null}.
  const ServiceOverride replace_all{{{"K", "V"}}, MergeStrategy::Replace, {"x"}, MergeStrategy::Replace};
  // Repeats are treated by level. A service named twice takes the later entry as a whole, so args
  // is ["2"] and not ["1", "2"], and a variable named twice takes the later value. The unknown
  // member "other" is ignored.
  const Case cases[] = {
      {" {} ", {}},
      {R"({"a":{}})", {{{"a", {}}}}},
      {R"({"a":{"env":{"K":"V"},"env_merge_strategy":"replace","args":["x"],"args_merge_strategy":{"replace":null},"other":1}})",
       {{{"a", replace_all}}}},
      {R"({"a":[{"K":"V"},"replace",["x"],"replace"]})", {{{"a", replace_all}}}},
      {R"({"a":[{"K":"V"}]})", {{{"a", {{{"K", "V"}}, MergeStrategy::Merge, {}, MergeStrategy::Merge}}}}},
      {R"({"a":{"args":["1"]},"a":{"args":["2"]}})", {{{"a", {{}, MergeStrategy::Merge, {"2"}, MergeStrategy::Merge}}}}},
      {R"({"a":{"env":{"K":"1","K":"2"}}})", {{{"a", {{{"K", "2"}}, MergeStrategy::Merge, {}, MergeStrategy::Merge}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_service_overrides_json(c.text);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read.value(), c.expected);
  }
}

TEST(ServiceOverrides, RefusesMalformedDocumentsWhole) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // The array form belongs to a single override, so "[]" is refused as the whole document. A null
  // is no substitute for leaving out env, args or a strategy, and a field repeated within one
  // override is an error, unlike a repeated service. The five-element array is refused for its
  // length before any element is read.
  const Case cases[] = {
      {"null", "expected struct ServiceOverrides"},
      {"[]", "expected struct ServiceOverrides"},
      {"5", "expected struct ServiceOverrides"},
      {R"({"a":null})", "invalid type: null, expected struct ServiceOverride"},
      {R"({"a":"x"})", "expected struct ServiceOverride"},
      {R"({"a":{"env":null}})", "invalid type: null"},
      {R"({"a":{"args":null}})", "invalid type: null"},
      {R"({"a":{"env_merge_strategy":null}})", "invalid type: null"},
      {R"({"a":{"env":{"K":1}}})", "invalid type"},
      {R"({"a":{"args":[1]}})", "invalid type"},
      {R"({"a":{"env":{},"env":{}}})", "duplicate field `env`"},
      {R"({"a":{"args_merge_strategy":"append"}})", "unknown variant `append`, expected `merge` or `replace`"},
      {R"({"a":{"env_merge_strategy":{"replace":1}}})", "invalid type"},
      {R"({"a":{"env_merge_strategy":{"replace":null,"merge":null}}})", "invalid length 2"},
      {R"({"a":[{},"merge",[],"merge",5]})", "invalid length 5"},
      {R"({} x)", "expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_service_overrides_json(c.text);
    ASSERT_FALSE(read.ok());
    // Looks for a part of the message only, so the test does not depend on the wording or position
    // details around it.
    EXPECT_NE(read.error().to_string().find(c.error_part), std::string::npos) << read.error().to_string();
  }
}

TEST(ServiceOverrides, BodyReaderStopsAfterTheObject) {
  // The string holds a closing brace, an escaped quote and an opening brace. Counting those
  // braces, or ending the string at the escaped quote, would cut the body in the wrong place.
  auto read = read_service_overrides_json_prefix(R"( {"a":{"args":["}\"{"]}} and then more)");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read.value().services.at("a").args, Args{"}\"{"});
  // The scan stops after "null", which is then refused for its type; it does not go on to look for
  // the later object.
  EXPECT_FALSE(read_service_overrides_json_prefix("null {}").ok());
  // With no closing brace the whole text reaches the parser, which fails, so a truncated body is
  // not taken as an empty one.
  EXPECT_FALSE(read_service_overrides_json_prefix(R"({"a":)").ok());
}

TEST(ServiceOverrides, WritesCompactJsonWithAllFourMembers) {
  ServiceOverrides overrides;
  overrides.services["a"] = {};
  EXPECT_EQ(overrides.to_json_string(),
            R"({"a":{"env":{},"env_merge_strategy":"merge","args":[],"args_merge_strategy":"merge"}})");

  // Mixes characters that JSON must escape (quote, backslash, newline, tab, 0x01) with two that
  // may stay as they are, 0x7F and "é". The expected text below has them unescaped.
  overrides.services["a"] = {{{"K", "\"\\\n\t\x01\x7f é"}}, MergeStrategy::Replace, {"--x"}, MergeStrategy::Replace};
  const std::string text = overrides.to_json_string();
  EXPECT_EQ(text, "{\"a\":{\"env\":{\"K\":\"\\\"\\\\\\n\\t\\u0001\x7f é\"},\"env_merge_strategy\":\"replace\","
                  "\"args\":[\"--x\"],\"args_merge_strategy\":\"replace\"}}");
  // The strict reader must accept the writer's output and give back an equal value, escapes
  // included.
  auto back = read_service_overrides_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), overrides);
  EXPECT_EQ(ServiceOverrides{}.to_json_string(), "{}");
}

}  // namespace
}  // namespace zorvane::manifest
