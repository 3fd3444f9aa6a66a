#include "zorvane/utils/openapi.h"

#include <gtest/gtest.h>

namespace zorvane::openapi {
namespace {

TEST(OpenApiSchema, FollowsTheComponentStyleRules) {
  const Json object = Schema::of("object")
                          .description("d")
                          .required_property("zeta", unsigned_int32())
                          .property("alpha", date_time(true))
                          .required_property("mid", nullable_reference("Thing", "a thing"));
  // Properties sorted, "required" in the order given, optional values typed
  // with "null", the integral bound an integer.
  EXPECT_EQ(to_compact_json(object),
            R"({"type":"object","description":"d","required":["zeta","mid"],"properties":{)"
            R"("alpha":{"type":["string","null"],"format":"date-time"},)"
            R"("mid":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Thing","description":"a thing"}]},)"
            R"("zeta":{"type":"integer","format":"int32","minimum":0}}})");
  EXPECT_EQ(to_compact_json(Schema::of("number").minimum(0.5)), R"({"type":"number","minimum":0.5})");
  EXPECT_EQ(to_compact_json(Schema::of("number").minimum(-3.0)), R"({"type":"number","minimum":-3})");
  EXPECT_EQ(to_compact_json(all_of({reference("A")}, "both")), R"({"allOf":[{"$ref":"#/components/schemas/A"}],"description":"both"})");
  EXPECT_EQ(to_compact_json(one_of({Schema::of("string").enumeration({"x", "y"})})),
            R"({"oneOf":[{"type":"string","enum":["x","y"]}]})");
}

}  // namespace
}  // namespace zorvane::openapi
