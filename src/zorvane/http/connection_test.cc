#include "zorvane/http/connection.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::http::detail {
namespace {

// Every length up to three words and a tail, and each forbidden byte at
// every position, among bytes that are close to them in value or sit on
// the high bit (which the word-wise test must not mistake for them).
TEST(HeaderSafe, FindsCrLfAndNulAtEveryPositionAmongNearbyBytes) {
  const std::string fillers[] = {"a", "\x0c", "\x0e", "\x01", "\x80", "\x8d", "\x8a", "\xff", "\x0b\x0e\x8d\xff"};
  for (const std::string& filler : fillers) {
    for (size_t size = 0; size <= 27; ++size) {
      std::string text;
      while (text.size() < size) text += filler;
      text.resize(size);
      EXPECT_TRUE(header_safe(text)) << "size " << size;
      for (size_t at = 0; at < size; ++at) {
        for (const char bad : {'\r', '\n', '\0'}) {
          std::string marked = text;
          marked[at] = bad;
          EXPECT_FALSE(header_safe(marked)) << "size " << size << " at " << at << " byte " << int(bad);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::http::detail
