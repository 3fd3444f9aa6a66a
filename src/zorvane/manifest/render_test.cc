/*
 * Checks which variables a service's templates see, which fields Manifest::render_with expands,
 * and how its failures are worded. The tests get their manifests from JSON through parse, mostly
 * by way of manifest_with, which splices extra fields into one binary and one static service.
 * host() and orchestrator() supply fixed values, so the expected texts can be written out in full.
 * Since rendering changes the manifest itself, the tests look at the same object after the call.
 */
#include "zorvane/manifest/render.h"

#include <gtest/gtest.h>

#include "zorvane/manifest/service_overrides.h"

namespace zorvane::manifest {
namespace {

// The "&" in the home directory makes escaped and raw output differ, which the brace tests below
// depend on.
HostVars host() { return {"darwin", "arm64", "192.168.1.20", "/Users/a&b", "0f6c2a9e-3d4b-4c1e-9a8f-2b7d5e6f1a30"}; }
// The cache directory ends in a slash on purpose: the variable keeps it as "/c/", while the joined
// service path has no doubled slash.
OrchestratorVars orchestrator(std::string data_dir = "/d") { return {"0.1.0", data_dir, "/c/"}; }

Manifest parse(const std::string& json) {
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns a Manifest.
  auto m = Manifest::from_string(json);
  EXPECT_TRUE(m.ok()) << m.error();
  return std::move(m).value();
}

// One binary service "api" (key "api-key", name "api", no port) and one static
// service "web" on 8080; the texts under test go into their fields.
Manifest manifest_with(const std::string& api_fields, const std::string& web_fields) {
  // Each argument is pasted right after the last field of its object, so it must be empty or begin
  // with a comma.
  return parse(R"({"version":"7","services":{)"
               R"("api-key":{"name":"api","label":"{{ServiceName}}","description":"{{ServiceName}}",)"
               R"("source":"https://h/api.tar.gz","type":"binary","binary":"bin/{{ServiceName}}")" +
               api_fields + R"(},)" R"("web":{"label":"Web","source":"https://h/web.zip","type":"static","port":8080)" + web_fields +
               "}}}");
}

TEST(RenderWith, TheContextHoldsTheThirteenVariables) {
  const Manifest m = manifest_with("", "");
  const ManifestVars vars{host(), orchestrator(), m.version};
  const nlohmann::json expected = {
      {"HostPlatform", "darwin"},
      {"HostArch", "arm64"},
      {"HostLanIp", "192.168.1.20"},
      {"HostHomeDir", "/Users/a&b"},
      {"HostTransientSecret", "0f6c2a9e-3d4b-4c1e-9a8f-2b7d5e6f1a30"},
      {"OrchestratorVersion", "0.1.0"},
      {"OrchestratorDataDir", "/d"},
      {"OrchestratorCacheDir", "/c/"},
      {"ManifestVersion", "7"},
      {"ServiceName", "api"},
      {"ServicePort", 0u},
      {"ServiceDataDir", "/d/services/api"},
      {"ServiceCacheDir", "/c/services/api"},
  };
  // Comparing the whole object also catches a missing or an extra variable. The lookup uses the
  // key "api-key", but the expected values hold the name "api".
  EXPECT_EQ(template_context(vars, m.services.at("api-key")), expected);
  EXPECT_EQ(template_context(vars, m.services.at("web"))["ServicePort"], 8080u);

  // The byte 0xFF never occurs in valid UTF-8, so it must come out as U+FFFD, the three bytes EF
  // BF BD. The "web" entry gives no name, and its key takes that place in the path.
  const ManifestVars odd{host(), {"0.1.0", "/d/\xff", "/c"}, "7"};
  EXPECT_EQ(template_context(odd, m.services.at("web"))["ServiceDataDir"], "/d/\xEF\xBF\xBD/services/web");
}

TEST(RenderWith, RendersExactlyTheTemplatedFields) {
  Manifest m = manifest_with(
      R"(,"env":{"{{KEY}}":"{{ServiceName}}-{{ServicePort}}","HOME":"{{HostHomeDir}}","RAW":"{{{HostHomeDir}}}"},)"
      R"("args":["--data={{ServiceDataDir}}","a{{NoSuchVariable}}b","plain"])",
      R"(,"runtime_config":{"{{k}}":"http://{{HostLanIp}}:{{ServicePort}}","v":"{{ManifestVersion}}"})");
  // Set after parsing, because manifest_with writes a fixed source for "web".
  m.services.at("web").source = "https://h/{{HostPlatform}}-{{HostArch}}.zip";
  ASSERT_TRUE(m.render_with(host(), orchestrator("/d/")).ok());

  const Service& api = m.services.at("api-key");
  const auto& b = *api.config.binary();
  // Double braces escape HTML, turning "&" into "&amp;"; triple braces insert the value raw. The
  // key "{{KEY}}" is left alone, and the missing port renders as 0.
  EXPECT_EQ(b.env, (StringMap{{"{{KEY}}", "api-0"}, {"HOME", "/Users/a&amp;b"}, {"RAW", "/Users/a&b"}}));
  // An unknown variable renders as nothing rather than failing, so "a{{NoSuchVariable}}b" becomes
  // "ab".
  EXPECT_EQ(b.args, (std::vector<std::string>{"--data=/d/services/api", "ab", "plain"}));
  // Fields outside the rendered set keep their braces.
  EXPECT_EQ(api.label, "{{ServiceName}}");
  EXPECT_EQ(api.description, "{{ServiceName}}");
  EXPECT_EQ(b.binary, "bin/{{ServiceName}}");
  EXPECT_EQ(api.source, "https://h/api.tar.gz");

  const Service& web = m.services.at("web");
  EXPECT_EQ(web.source, "https://h/darwin-arm64.zip");
  EXPECT_EQ(web.config.static_config()->runtime_config,
            (StringMap{{"{{k}}", "http://192.168.1.20:8080"}, {"v", "7"}}));
}

TEST(RenderWith, FailuresNameTheField) {
  struct Case {
    const char* name;
    std::string api_fields;
    std::string web_fields;
    std::string message_start;
  };
  const Case cases[] = {
      {"unclosed in third arg", R"(,"args":["a","b","x{{ServiceName"])", "",
       "Template error: Failed to render args[2]: unclosed \"{{\" at line 1, column 2"},
      {"env value", R"(,"env":{"MODE":"{{#if ServiceName}}x"})", "",
       "Template error: Failed to render env.MODE: unclosed block"},
      {"runtime config", "", R"(,"runtime_config":{"api":"{{eq 1}}"})",
       "Template error: Failed to render runtime_config.api: helper \"eq\" failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manifest for each case, since a failed run may already have rendered some fields.
    Manifest m = manifest_with(c.api_fields, c.web_fields);
    const auto result = m.render_with(host(), orchestrator());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::Template);
    // Only the start is compared, leaving the engine free to add detail after it. In
    // "x{{ServiceName" the tag opens at column 2, after the "x".
    EXPECT_EQ(result.error().to_string().substr(0, c.message_start.size()), c.message_start);
  }

  Manifest m = manifest_with("", "");
  m.services.at("web").source = "{{/if}}";
  const auto result = m.render_with(host(), orchestrator());
  ASSERT_FALSE(result.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test. message()
  // lacks the "Template error: " that to_string() puts in front.
  EXPECT_EQ(result.error().message().rfind("Failed to render source: ", 0), 0u) << result.error();
}

TEST(RenderWith, ManifestWithoutServicesAndValuesBroughtByOverrides) {
  Manifest empty = parse(R"({"version":"1","services":{}})");
  const Manifest before = empty;
  ASSERT_TRUE(empty.render_with(host(), orchestrator()).ok());
  EXPECT_EQ(empty, before);

  Manifest m = manifest_with(R"(,"env":{"A":"1"})", "");
  ServiceOverrides overrides;
  overrides.services["api-key"].env = {{"TOKEN", "{{HostTransientSecret}}"}};
  overrides.services["api-key"].args = {"--home={{{HostHomeDir}}}"};
  // Overrides go in before rendering: render_with expands what the manifest holds at that moment,
  // so templates added afterwards would keep their braces.
  ASSERT_TRUE(m.override_with(overrides).ok());
  ASSERT_TRUE(m.render_with(host(), orchestrator()).ok());
  const auto& b = *m.services.at("api-key").config.binary();
  EXPECT_EQ(b.env.at("TOKEN"), "0f6c2a9e-3d4b-4c1e-9a8f-2b7d5e6f1a30");
  EXPECT_EQ(b.args, std::vector<std::string>{"--home=/Users/a&b"});
}

}  // namespace
}  // namespace zorvane::manifest
