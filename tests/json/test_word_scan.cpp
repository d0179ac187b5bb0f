// The short-text tests of a row: equal bytes and plain ASCII, at every length around the word and
// sixteen-byte steps, with the one byte that decides at every place.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

// The two-word test against the one-word test it stands for, with every byte value in every place
// of either word and the other word clean, dirty or equal to it.
TEST(WordScan, EitherNeedsEscapeIsTheOneWordTestTwice) {
  const auto word = [](std::string_view bytes) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data(), 8);
    return w;
  };
  const std::uint64_t clean = word("abcdefgh");
  const std::uint64_t dirty = word("abc\"efgh");
  for (std::size_t at = 0; at < 8; ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string bytes = "ABCDEFGH";
      bytes[at] = static_cast<char>(b);
      const std::uint64_t w = word(bytes);
      for (std::uint64_t other : {clean, dirty, w}) {
        EXPECT_EQ(either_needs_escape(w, other), needs_escape(w) || needs_escape(other)) << at << " " << b;
        EXPECT_EQ(either_needs_escape(other, w), needs_escape(w) || needs_escape(other)) << at << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::json::word_scan
