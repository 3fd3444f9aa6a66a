/*
 * Exercises the manifest model from text to object and back: loading from files, the JSON reader's
 * error texts, the writers, and service settings such as durations and restart checks. Much of it
 * compares exact strings, because key order, number format and error wording are part of what is
 * being kept. Round-trip tests feed written JSON to the reader again and expect an equal manifest.
 * The last test uses inputs of about 10 MiB and deep nesting, which must load or fail with an
 * error, not crash.
 */
#include "zorvane/manifest/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/temp_dir.h"
#include "zorvane/log/log.h"

namespace zorvane::manifest {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Its "source" differs from every path used below, so the test can tell whether the loader
// replaced it with the path.
const char* kOneService =
    R"({"version":"1","source":"from-document","services":{"web":{"label":"W","source":"https://h/w","type":"binary","binary":"b"}}})";

TEST(ManifestFile, LoadsWithThePathAsSourceAndReportsUnreadableFiles) {
  testing::TempDir dir;
  const std::string good = (dir / "m.json").string();
  testing::write_file(good, kOneService);
  log::CaptureSink logs;
  boost::asio::io_context io;
  std::optional<Result<Manifest>> got;
  // The coroutine does nothing until io.run() drives it, and run() returns once it has finished,
  // so the locals captured by reference outlive it. With detached, an exception from the coroutine
  // would be dropped; the has_value() check below is what would reveal it, since got would still
  // be empty.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got.emplace(co_await Manifest::from_file(good)); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  auto& m = *got;
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m.value().source, good);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loading manifest from file: " + good));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Parsing manifest string"));

  const std::string bad_utf8 = (dir / "bad.yaml").string();
  // The byte 0xFF can not occur in UTF-8, so the file is readable but its text is refused before
  // any parsing.
  testing::write_file(bad_utf8, "version: '1\xff'\nservices: {}\n");
  struct Case {
    std::string path;
    std::string text;
  };
  // The path with a NUL needs its length given: 11 characters of "/etc/passwd", the NUL and 5 of
  // ".json" make 17. Built from a plain C string it would end at the NUL and test a different
  // path.
  const Case cases[] = {
      {(dir / "missing.json").string(),
       "File system error at '" + (dir / "missing.json").string() +
           "': Failed to read manifest file: No such file or directory"},
      {bad_utf8, "File system error at '" + bad_utf8 + "': Failed to read manifest file: stream did not contain valid UTF-8"},
      {dir.path().string(),
       "File system error at '" + dir.path().string() + "': Failed to read manifest file: not a regular file"},
      {"/dev/null", "File system error at '/dev/null': Failed to read manifest file: not a regular file"},
      // The system would read "/etc/passwd" for it.
      {std::string("/etc/passwd\0.json", 17),
       "File system error at '" + std::string("/etc/passwd\0.json", 17) +
           "': Failed to read manifest file: path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    // load_file returns its result directly, without an io_context, and must give the same kind of
    // error for each of these paths.
    auto r = Manifest::load_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind(), ErrorKind::FileSystem);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(ManifestReaders, JsonOnlyArrayFormsAreTheJsonReadersOwn) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // An array is read by position: four elements for a manifest, three for ResourceConfig, four for
  // RestartConfig. A null stands for an absent optional, but leaving the element out is an error,
  // and so is one too many. Top-level errors carry the line and column in the expected text; for
  // nested ones just the core of the message is compared.
  const Case cases[] = {
      {R"(["1", {}, null, "2024-01-01T00:00:00+01:00"])", ""},
      {R"(["1", {}])", "invalid length 2, expected struct Manifest with 4 elements at line 1 column 1"},
      {R"(["1", {}, null, null, 1])", "invalid length 5, expected fewer elements in array at line 1 column 1"},
      {R"({"version":"1","services":{"s":{"label":"S","source":"x","type":"binary","resources":["1GB",null]}}})",
       "invalid length 2, expected struct ResourceConfig with 3 elements"},
      {R"({"version":"1","services":{"s":{"label":"S","source":"x","type":"binary","restart":["never",1,"1s","1m",0]}}})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"version":"1","services":{"s":{"label":"S","source":"x","type":"binary","restart":{"mode":{"never":1}}}}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"version":"1","services":{"s":{"label":"S","source":"x","type":"binary","restart":{"mode":5}}}})",
       "invalid type: integer `5`, expected variant identifier"},
  };
  for (const Case& c : cases) {
    auto r = read_manifest_json(c.json);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      // The path of keys is kept apart for callers that compose their own message.
      if (c.json[0] == '{') {
        // rfind with position 0 tests for a prefix. The array cases fail at the top level, before
        // any key is entered, so they have no such path to check.
        EXPECT_EQ(r.error().path.rfind("services.s.", 0), 0u);
      }
    }
  }
  // Midnight on 1 January at +01:00 is 23:00 UTC on the day before, hence the year 2023 in the
  // output. The null source is left out when written.
  auto array = read_manifest_json(R"(["1", {}, null, "2024-01-01T00:00:00+01:00"])");
  EXPECT_EQ(array.value().to_json_string(), R"({"version":"1","services":{},"applied_at":"2023-12-31T23:00:00Z"})");
}

TEST(ManifestWriter, WritesServiceKeysInTheirOrderAndLeavesAbsentOnesOut) {
  Service s;
  s.name = "web";
  s.label = "Web";
  s.source = "https://h/w";
  // Just three fields are set, so the rest of the text shows the defaults. Empty objects and
  // arrays such as "resources", "env" and "args" are written, while an absent description,
  // variants map or binary is not.
  EXPECT_EQ(to_compact_json(to_json(s)),
            R"({"name":"web","label":"Web","source":"https://h/w","resources":{},)"
            R"("health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
            R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"shutdown_timeout":"5s",)"
            R"("type":"binary","env":{},"args":[]})");
  s.description = "d";
  s.variants = VariantMap{{"linux", ServiceVariant{}}};
  const std::string with = to_compact_json(to_json(s));
  // A missing key can not slip through: find() then gives npos, the largest value, and one of
  // these two comparisons fails. Without "description", for instance, the first would hold but the
  // second would not.
  EXPECT_LT(with.find("\"label\""), with.find("\"description\""));
  EXPECT_LT(with.find("\"description\""), with.find("\"source\""));
  EXPECT_NE(with.find(R"("shutdown_timeout":"5s","variants":{"linux":{}},"type":"binary")"), std::string::npos);
  EXPECT_EQ(to_compact_json(to_json(ResourceConfig{"512MB", std::nullopt, "1GB"})), R"({"memory":"512MB","disk":"1GB"})");
}

// Comparing bit patterns separates -0.0 from 0.0, which == treats as equal.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The cpu limit reads back through the manifest reader as the same f32.
float cpu_read_back(const std::string& text) {
  const std::string doc =
      R"({"version":"1","services":{"web":{"label":"W","source":"s","type":"binary","resources":{"cpu":)" + text +
      "}}}}";
  auto m = read_manifest_json(doc);
  EXPECT_TRUE(m.ok()) << doc;
  // NaN stands for a failed read. Its bits differ from every value expected here, so the caller's
  // comparison fails without an empty optional being dereferenced.
  if (!m.ok() || !m.value().services.at("web").resources.cpu) return std::numeric_limits<float>::quiet_NaN();
  return *m.value().services.at("web").resources.cpu;
}

TEST(ResourceWriter, CpuIsTheShortestTextThatReadsBackAsTheSameF32) {
  struct Cpu {
    float value;
    const char* text;
  };
  // Whole numbers get ".0" so that they still read as floating point. Plain notation reaches from
  // 0.0001 up to 1e14; 0.00001 and 1e15 already use an exponent. 16777217 is 2^24 + 1, which an
  // f32 can not hold, so the literal itself rounds to 16777216 before the writer sees it.
  const Cpu cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {3.3f, "3.3"},
      {-1.5f, "-1.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      // Shortest digits, not the exact value of the f32.
      {123456789.0f, "123456790.0"},
      {16777217.0f, "16777216.0"},
      {2.4154038e-35f, "2.4154038e-35"},
      // Exponents without "+" and without leading zeros.
      {1e-7f, "1e-7"},
      {3.4e38f, "3.4e38"},
      {1e20f, "1e20"},
      {-2.5e-12f, "-2.5e-12"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {3e-44f, "3e-44"},
      // Where plain notation gives way to the exponent form.
      {0.0001f, "0.0001"},
      {0.00001f, "1e-5"},
      {1e14f, "100000000000000.0"},
      {1e15f, "1e15"},
  };
  for (const Cpu& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_compact_json(to_json(ResourceConfig{std::nullopt, c.value, std::nullopt})),
              std::string(R"({"cpu":)") + c.text + "}");
    EXPECT_EQ(bits(cpu_read_back(c.text)), bits(c.value));
  }
  // Reading narrows to the nearest f32: up to half a step above the largest
  // one gives that one, beyond it an infinity.
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The largest f32 is about 3.40282347e38 and half a step above it is about 3.40282357e38. So
  // 3.40282356e38 still rounds down to the largest value, while 3.4028236e38 becomes infinity. At
  // the other end 1e-50 is far below half the smallest subnormal and turns into zero, with its
  // sign kept.
  const Cpu near_limits[] = {{kMax, "3.40282356e38"}, {-kMax, "-3.40282356e38"}, {kInf, "3.4028236e38"},
                             {-kInf, "-1e39"},        {0.0f, "1e-50"},          {-0.0f, "-1e-50"}};
  for (const Cpu& c : near_limits) EXPECT_EQ(bits(cpu_read_back(c.text)), bits(c.value)) << c.text;
  // JSON has no infinity, so it is written as null. The limit therefore does not survive a round
  // trip in that case.
  EXPECT_EQ(to_compact_json(to_json(ResourceConfig{std::nullopt, kInf, std::nullopt})), R"({"cpu":null})");
  // Texts that look like exponents are no numbers and stay as written, in
  // both writers.
  const ResourceConfig looks_alike{"a\"1e+05", 1e-7f, "e-07"};
  // The escaped quote does not end the memory string, so the "1e+05" after it is still text and
  // keeps its plus sign and zero. Between the two strings, the real number is written in the short
  // exponent form.
  EXPECT_EQ(to_compact_json(to_json(looks_alike)), R"({"memory":"a\"1e+05","cpu":1e-7,"disk":"e-07"})");
  EXPECT_EQ(to_pretty_json(to_json(looks_alike)),
            "{\n  \"memory\": \"a\\\"1e+05\",\n  \"cpu\": 1e-7,\n  \"disk\": \"e-07\"\n}");

  // Over a spread of f32 bit patterns: the text reads back as the same value
  // (read straight as an f32, and read as a double then narrowed as the
  // manifest reader does), has the digits of the shortest scientific form, and
  // its exponent has no "+" and no leading zero.
  const auto significant = [](std::string_view t) {
    // Reduces a number to its significant digits, so that plain and scientific notation can be
    // compared: "123456790.0" and "1.2345679e+08" both give "12345679". The exponent is cut off
    // first, as its digits do not count; the sign and the point are skipped.
    std::string d;
    for (char c : t.substr(0, t.find('e'))) {
      if (c >= '0' && c <= '9') d += c;
    }
    // For a text of zeros find_first_not_of gives npos, and min() turns that into the full length,
    // so the result is an empty string. The next line copes with that: npos + 1 wraps to 0.
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    d.erase(d.find_last_not_of('0') + 1);
    return d;
  };
  // Visits about 33,000 patterns of both signs. The odd step changes the low bits from one pattern
  // to the next. The bound also ends the loop properly: from below 0xFF000000 one more step can
  // not wrap past 32 bits.
  for (uint32_t b = 0x00000001u; b < 0xFF000000u; b += 0x0001F3C7u) {
    const float f = std::bit_cast<float>(b);
    if (!std::isfinite(f)) continue;
    const std::string json = to_compact_json(json_f32(f));
    float back = 0;
    const auto [end, ec] = std::from_chars(json.data(), json.data() + json.size(), back);
    // Checking end as well as ec makes sure the whole text was used; from_chars would otherwise
    // accept a valid number followed by leftovers.
    ASSERT_TRUE(ec == std::errc() && end == json.data() + json.size()) << json;
    ASSERT_EQ(bits(back), b) << json;
    double wide = 0;
    std::from_chars(json.data(), json.data() + json.size(), wide);
    // Going through a double rounds twice, which could land on a neighbouring f32 even when the
    // direct read is right, so both routes are checked.
    ASSERT_EQ(bits(static_cast<float>(wide)), b) << json;
    char shortest[64];
    const auto sci = std::to_chars(shortest, shortest + sizeof shortest, f, std::chars_format::scientific);
    // to_chars without a precision gives the shortest digits that read back exactly, which makes
    // it the measure here. It writes no terminating NUL, so the length comes from the returned
    // pointer.
    ASSERT_EQ(significant(json), significant(std::string_view(shortest, sci.ptr - shortest))) << json;
    const size_t e = json.find('e');
    if (e != std::string::npos) {
      ASSERT_NE(json[e + 1], '+') << json;
      // Looks at the first digit of the exponent, after a minus sign if there is one: in "1e-7"
      // the e is at 1, the sign at 2 and the digit at 3.
      ASSERT_NE(json[json[e + 1] == '-' ? e + 2 : e + 1], '0') << json;
    }
  }
}

TEST(ManifestRoundTrip, WrittenJsonReadsBackToTheSameManifest) {
  const std::string text = testing::read_file(testing::fixture_path("manifest/full_binary.json"));
  auto m = Manifest::from_string(text);
  ASSERT_TRUE(m.ok()) << m.error();
  // The first read may fill in defaults that the document leaves out. Comparing the two objects,
  // not the texts, allows for that while still catching a field that the writer drops.
  auto again = read_manifest_json(m.value().to_json_string());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again.value(), m.value());
}

TEST(ManifestRoundTrip, AppliedAtOfAnyFourDigitYearIsAcceptedAndWrittenBackTheSame) {
  // Spells out the defaults in the writer's own order. Without that the output could not equal the
  // input text, and the comparison below would fail for reasons unrelated to the date.
  const std::string service =
      R"({"name":"web","label":"Web","source":"https://h/w","resources":{},)"
      R"("health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
      R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"shutdown_timeout":"5s",)"
      R"("type":"binary","binary":"bin/web","env":{},"args":[]})";
  auto document = [&](const std::string& applied_at) {
    return R"({"version":"1.0.0","services":{"web":)" + service + R"(},"applied_at":")" + applied_at + R"("})";
  };
  // The years 1677 and 2262 lie just inside the range of a signed 64-bit count of nanoseconds from
  // 1970; the years 0, 1 and 9999 lie far outside it. Fractions must come back with the digits
  // they had, three in one case and nine in another.
  for (const char* applied_at : {"0001-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "1677-09-21T00:12:44Z",
                                 "2262-04-11T23:47:16.500Z", "9999-12-31T23:59:59.999999999Z"}) {
    const std::string text = document(applied_at);
    auto m = Manifest::from_string(text);
    ASSERT_TRUE(m.ok()) << applied_at << ": " << m.error();
    EXPECT_EQ(m.value().to_json_string(), text);
    auto again = read_manifest_json(m.value().to_json_string());
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again.value(), m.value());
  }

  // YAML, and an offset that keeps the instant within year 1.
  auto yaml = Manifest::from_string("version: '1'\nservices: {}\napplied_at: 0001-01-01T01:00:00+01:00\n");
  ASSERT_TRUE(yaml.ok()) << yaml.error();
  EXPECT_EQ(yaml.value().to_json_string(), R"({"version":"1","services":{},"applied_at":"0001-01-01T00:00:00Z"})");

  // An offset that carries it before year 0 can not be written back.
  auto before = Manifest::from_string(document("0000-01-01T00:00:00+01:00"));
  // The refusal comes from reading, not from the writer: midnight at +01:00 is 23:00 UTC on the
  // last day of the year before.
  ASSERT_FALSE(before.ok());
  EXPECT_NE(before.error().to_string().find("input is out of range"), std::string::npos) << before.error();
}

TEST(ServiceSettings, DurationsUrlsAndRestartChecks) {
  Service s;
  s.shutdown_timeout = "1m 30s";
  EXPECT_EQ(s.shutdown_timeout_duration(), seconds(90));
  s.shutdown_timeout = "soon";
  // A text that is no duration falls back to the default of 5 seconds, and the caller gets no
  // error.
  EXPECT_EQ(s.shutdown_timeout_duration(), seconds(5));

  HealthCheckConfig h;
  h.delay = "abc";
  std::string why;
  // Here a bad text is reported instead: the result is empty and the reason goes to the string
  // passed in. The timeout below keeps its own default, unaffected by the bad delay.
  EXPECT_FALSE(h.delay_duration(&why).has_value());
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(h.timeout_duration(), seconds(3));

  struct Url {
    HealthCheckMethod method;
    std::optional<std::string> url;
  };
  // The endpoint is appended to the port exactly as written, with no slash added. Methods other
  // than HTTP have no URL.
  const Url urls[] = {
      {{HealthCheckMethod::Http{"/health", std::nullopt}}, "http://localhost:8080/health"},
      {{HealthCheckMethod::Http{"health", std::nullopt}}, "http://localhost:8080health"},
      {{HealthCheckMethod::Tcp{}}, std::nullopt},
      {{HealthCheckMethod::Exec{}}, std::nullopt},
      {{HealthCheckMethod::LogPattern{}}, std::nullopt},
  };
  for (const Url& u : urls) EXPECT_EQ(u.method.http_url(8080), u.url) << u.method.tag();

  struct Restart {
    std::string delay, max_delay;
    std::string error;  // empty: valid
  };
  // With both values bad, the error names the delay, which shows that it is checked before
  // max_delay. An empty text counts as invalid, not as unset.
  const Restart restarts[] = {
      {"15s", "5m", ""},
      {"1m", "1s", ""},  // not compared with each other
      {"abc", "xyz", "Configuration error: Invalid restart delay configuration 'abc': "},
      {"15s", "", "Configuration error: Invalid restart max_delay configuration '': "},
  };
  for (const Restart& r : restarts) {
    RestartConfig rc;
    rc.delay = r.delay;
    rc.max_delay = r.max_delay;
    auto v = rc.validate();
    if (r.error.empty()) {
      EXPECT_TRUE(v.ok()) << r.delay;
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().kind(), ErrorKind::Config);
      // Only the start is compared, as the parser's own reason follows the colon.
      EXPECT_EQ(v.error().to_string().rfind(r.error, 0), 0u) << v.error().to_string();
    }
  }
  EXPECT_EQ(display_name(RestartMode::Always), "Always");
  EXPECT_EQ(to_string(RestartMode::Never), "never");
  EXPECT_EQ(to_string(ServiceType::Static), "static");
}

TEST(ManifestBadInput, HugeAndDeepDocumentsFailOrLoadWithoutCrashing) {
  // A 10 MiB manifest of many services loads.
  std::string big = R"({"version":"1","services":{)";
  // An entry with a five-digit number takes about 104 bytes, so 10 MiB holds roughly 100,000
  // services, well above the 50,000 checked below. The number in the key keeps the names distinct;
  // equal keys could not count as separate services.
  for (int i = 0; big.size() < (10u << 20); ++i) {
    if (i) big += ',';
    big += "\"svc" + std::to_string(i) +
           R"(":{"label":"L","source":"https://h/x.tgz","type":"binary","binary":"./x","args":["a","b","c"]})";
  }
  big += "}}";
  auto m = Manifest::from_string(big);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_GT(m.value().services.size(), 50000u);

  struct Case {
    std::string text;
    std::string part;
  };
  // The 200 balanced brackets are well-formed, so that case fails on depth alone. The run of "x"
  // is also valid YAML, a single scalar, and fails later, when a manifest is expected.
  const Case cases[] = {
      {std::string(10u << 20, '['), "recursion limit exceeded"},
      {std::string(10u << 20, '{'), "Failed to parse as JSON or YAML: "},
      {"a:\n" + std::string(10u << 20, '-'), "Failed to parse as JSON or YAML: "},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
      {std::string(10u << 20, '\xff'), "invalid leading UTF-8 octet"},
      {std::string(10u << 20, 'x'), "expected struct Manifest"},
  };
  for (const Case& c : cases) {
    auto r = Manifest::from_string(c.text);
    ASSERT_FALSE(r.ok());
    // The message is cut to 200 characters so that a failure does not flood the output if the
    // error quotes its input.
    EXPECT_NE(r.error().to_string().find(c.part), std::string::npos) << r.error().to_string().substr(0, 200);
  }
}

}  // namespace
}  // namespace zorvane::manifest
