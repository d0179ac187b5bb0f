#include <gtest/gtest.h>

#include <string>

#include "util/utf8.hpp"

namespace {

using quarn::utf8::is_valid;

// Each sequence placed at every offset of a longer ASCII text: the word-at-a-time ASCII scan hands
// every non-ASCII byte to the sequence check, wherever it falls in a word.
TEST(Utf8, ValidityDoesNotDependOnPosition) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", true},          {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},         {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},
      {"\x80", false},             {"\xC3", false},            {"\xE2\x82", false},
      {"\xFF", false},             {std::string("\0", 1), true}, {"\x7F", true},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + c.bytes + std::string(17 - at, 'b');
      EXPECT_EQ(is_valid(text), c.valid) << "offset " << at;
      // At the very end, where a truncated sequence has no bytes after it.
      EXPECT_EQ(is_valid(std::string(at, 'a') + c.bytes), c.valid) << "end, offset " << at;
    }
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid(std::string(4096, 'Q')));
}

}  // namespace
