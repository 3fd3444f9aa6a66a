/*
 * Checks the exact text and the kind of ZorvaneError values, and how Result carries them between
 * calls. Two of the tests loop over tables of cases, one pairing errors with their to_string()
 * output, the other pairing context strings with the kind that with_context picks. The last test
 * runs integers through two small helpers, so a failure raised in the inner one must come out of
 * the outer one unchanged.
 */
#include "zorvane/error.h"

#include <gtest/gtest.h>

#include "zorvane/result.h"

namespace zorvane {
namespace {

TEST(ZorvaneError, RendersEveryCategory) {
  struct Case {
    ZorvaneError error;
    std::string text;
  };
  // Edge rows: an empty message or an empty type list still keeps its prefix and trailing space,
  // and the byte 0xFF, invalid in UTF-8, must come out as U+FFFD (EF BF BD).
  const Case cases[] = {
      {ZorvaneError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error: No such file or directory"},
      {ZorvaneError::config(""), "Configuration error: "},
      {ZorvaneError::manifest("m"), "Manifest error: m"},
      {ZorvaneError::service("web", "boom"), "Service 'web' error: boom"},
      {ZorvaneError::process("p"), "Process error: p"},
      {ZorvaneError::health_check("web", "timeout"), "Health check failed for 'web': timeout"},
      {ZorvaneError::binary("b"), "Binary management error: b"},
      {ZorvaneError::state("s"), "State error: s"},
      {ZorvaneError::platform("x"), "Platform error: x"},
      {ZorvaneError::network("n"), "Network error: n"},
      {ZorvaneError::file_system("/tmp/a\xff", "gone"), "File system error at '/tmp/a\xEF\xBF\xBD': gone"},
      {ZorvaneError::api("a"), "API error: a"},
      {ZorvaneError::serialization("z"), "Serialization error: z"},
      {ZorvaneError::resource_limit("r"), "Resource limit exceeded: r"},
      {ZorvaneError::service_not_found("api"), "Service 'api' not found"},
      {ZorvaneError::invalid_state_transition("t"), "Invalid state transition: t"},
      {ZorvaneError::timeout("o"), "Operation timed out: o"},
      {ZorvaneError::permission_denied("d"), "Permission denied: d"},
      {ZorvaneError::template_error("e"), "Template error: e"},
      {ZorvaneError::unsupported_service_type("docker", {"binary", "static"}),
       "Unsupported service type 'docker'. Supported types: binary, static"},
      {ZorvaneError::unsupported_service_type("docker", {}), "Unsupported service type 'docker'. Supported types: "},
      {ZorvaneError::service_control("c"), "Service control error: c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ZorvaneError, ContextChoosesCategoryFromContextKeywords) {
  struct Case {
    std::string context;
    std::string cause;
    ErrorKind kind;
  };
  // Rows with two keywords pin which one wins: "render" alone gives Template, but with "database"
  // it gives State. Matching ignores case, the cause is not searched, and Config is the fallback.
  const Case cases[] = {
      {"Failed to create HTTP network client", "boom", ErrorKind::Network},
      {"Loading MANIFEST", "x", ErrorKind::Manifest},
      {"Invalid restart delay configuration 'x'", "x", ErrorKind::Config},
      {"Failed to render database", "x", ErrorKind::State},
      {"binary template", "x", ErrorKind::Binary},
      {"spawn process", "x", ErrorKind::Process},
      {"Failed to render", "x", ErrorKind::Template},
      {"no keyword here", "x", ErrorKind::Config},
      {"", "x", ErrorKind::Config},
      {"Failed to open", "network manifest", ErrorKind::Config},
      {"Lade MANİFEST", "x", ErrorKind::Config},  // dotted capital I lower-cases to i + combining dot
      {"ÜBER STATE", "x", ErrorKind::State},
  };
  for (const Case& c : cases) {
    const ZorvaneError e = ZorvaneError::with_context(c.context, c.cause);
    EXPECT_EQ(e.kind(), c.kind) << c.context;
    // The separator stays even when the context is empty, so that row expects ": x".
    EXPECT_EQ(e.message(), c.context + ": " + c.cause);
  }
  EXPECT_EQ(ZorvaneError::with_context("Failed to create HTTP network client", "dns").to_string(),
            "Network error: Failed to create HTTP network client: dns");
}

// Fails on odd input, which lets a caller choose the step that breaks.
Result<int> half(int v) {
  if (v % 2 != 0) return ZorvaneError::config("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  ZORVANE_TRY_ASSIGN(int h, half(v));
  ZORVANE_TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3 without trouble, so the error arises in the second step of quarter.
  EXPECT_EQ(quarter(6).error().to_string(), "Configuration error: odd");
  Result<void> v = ok();
  EXPECT_TRUE(v.ok());
  Result<void> f = ZorvaneError::api("x");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace zorvane
