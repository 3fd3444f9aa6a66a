#include "zorvane/http/message.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::http {
namespace {

// A connection reuses one request value: nothing of one request may reach
// the next (a body, the too-large mark that closes the connection, a field).
TEST(Request, ResetLeavesNothingOfTheRequestBefore) {
  Request r;
  r.method = "POST";
  r.target = "/api/manifest?x=1";
  r.version = 10;
  r.headers.add("Content-Type", "application/json");
  r.body = std::string(1 << 20, 'b');
  r.body_too_large = true;
  r.remote_address = "127.0.0.1";
  r.reset();

  const Request fresh;
  EXPECT_EQ(r.method, fresh.method);
  EXPECT_EQ(r.target, fresh.target);
  EXPECT_EQ(r.version, fresh.version);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.body.empty());
  EXPECT_LT(r.body.capacity(), 64u);  // a large body's memory is given back
  EXPECT_EQ(r.body_too_large, fresh.body_too_large);
  EXPECT_EQ(r.remote_address, fresh.remote_address);
}

}  // namespace
}  // namespace zorvane::http
