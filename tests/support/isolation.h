// Runs the current test again inside new user, PID and mount namespaces with
// a /proc of their own (unshare -Urpf --mount-proc). There the test program
// is process 1 and sees only what it started, so a signal sent by mistake
// cannot reach anything else on the host.
//
//   TEST(Hostile, Markers) {
//     switch (testing::isolate()) {
//       case testing::Isolation::Unavailable: GTEST_SKIP() << "no namespaces here";
//       case testing::Isolation::Outside: return;  // the inner run has been judged
//       case testing::Isolation::Inside: break;
//     }
//     ...
//   }
#pragma once

namespace zorvane::testing {

enum class Isolation {
  Inside,       // this is the isolated run: go on with the test
  Outside,      // the isolated run has ended; a failure of it was added to this test
  Unavailable,  // namespaces cannot be made here
};

Isolation isolate();

}  // namespace zorvane::testing
