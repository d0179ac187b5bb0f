// The short-text tests of a row: equal bytes and plain ASCII, at every length around the word and
// sixteen-byte steps, with the one byte that decides at every place.
#include <gtest/gtest.h>

#include <string>

#include "json/word_scan.hpp"

namespace quarn::json::word_scan {
namespace {

TEST(WordScan, SameBytesSeesEveryPlace) {
  for (std::size_t n = 0; n <= 50; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
    std::string b = a;
    EXPECT_TRUE(same_bytes(a, b)) << n;
    EXPECT_FALSE(same_bytes(a, a + "x")) << n;
    if (n > 0) {
      EXPECT_FALSE(same_bytes(a, a.substr(1))) << n;
    }
    for (std::size_t at = 0; at < n; ++at) {
      for (char c : {'\0', '\x80', static_cast<char>(a[at] ^ 1)}) {
        b = a;
        b[at] = c;
        EXPECT_FALSE(same_bytes(a, b)) << n << " at " << at;
        EXPECT_FALSE(same_bytes(b, a)) << n << " at " << at;
      }
    }
  }
}

TEST(WordScan, IsAsciiSeesEveryPlace) {
  for (std::size_t n = 0; n <= 50; ++n) {
    const std::string plain(n, '\x7f');
    EXPECT_TRUE(is_ascii(plain)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      for (char c : {'\x80', '\xff', '\xc3'}) {
        std::string s = plain;
        s[at] = c;
        EXPECT_FALSE(is_ascii(s)) << n << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::json::word_scan
