// UUID texts: parse_uuid over every byte value in every place of each spelling (in the shadow-check
// build each answer of the kept-spelling reader is also held to the general reader's); and the
// writers against a plain formatter.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "util/uuid.hpp"

namespace quarn::util {
namespace {

constexpr const char* kKept = "0123abcd-ef45-4678-89ab-cdef01234567";

// The bytes of kKept as a plain reader of hex pairs gets them.
Uuid16 kept_bytes() {
  Uuid16 id{};
  std::string hex;
  for (const char* c = kKept; *c; ++c) {
    if (*c != '-') hex.push_back(*c);
  }
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return id;
}

// A text parse_uuid reads holds the answer's 32 hex digits, in order, in either case; the five
// spellings themselves read.
void expect_read_as_spelled(const std::string& text, const char* what, bool reads = false) {
  const auto parsed = parse_uuid(text);
  if (reads) {
    ASSERT_TRUE(parsed.has_value()) << what << ": " << text << ": " << parsed.error();
  }
  if (!parsed) {
    EXPECT_FALSE(parsed.error().empty()) << what << ": " << text;
    return;
  }
  std::string digits;
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) body.remove_prefix(9);
  if (body.starts_with("{") && body.ends_with("}")) body = body.substr(1, body.size() - 2);
  for (const char c : body) {
    if (c != '-') digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string expected;
  for (const char c : uuid_text(*parsed)) {
    if (c != '-') expected.push_back(c);
  }
  EXPECT_EQ(digits, expected) << what << ": " << text;
}

TEST(Uuid, EverySpellingAndEveryNearMissReadsAsSpelled) {
  std::string upper = kKept;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain;
  for (const char* c = kKept; *c; ++c) {
    if (*c != '-') plain.push_back(*c);
  }
  const std::vector<std::string> spellings = {kKept, upper, plain, "{" + std::string(kKept) + "}",
                                              "urn:uuid:" + std::string(kKept)};
  for (const auto& spelling : spellings) {
    expect_read_as_spelled(spelling, "as spelled", true);
    for (std::size_t at = 0; at < spelling.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text = spelling;
        text[at] = static_cast<char>(b);
        expect_read_as_spelled(text, "one byte changed");
      }
    }
    // One byte fewer or more anywhere.
    for (std::size_t at = 0; at <= spelling.size(); ++at) {
      if (at < spelling.size()) expect_read_as_spelled(spelling.substr(0, at) + spelling.substr(at + 1), "one byte less");
      expect_read_as_spelled(spelling.substr(0, at) + "0" + spelling.substr(at), "one byte more");
    }
  }
  for (const char* text : {"", "-", "0123abcd0ef4504678089ab0cdef01234567", "0123abcd-ef45-4678-89ab-cdef0123456-",
                           "-0123abc-ef45-4678-89ab-cdef01234567", "0123abcd-ef4-54678-89ab-cdef01234567"}) {
    expect_read_as_spelled(text, "table");
  }
  EXPECT_EQ(*parse_uuid(kKept), kept_bytes());
  EXPECT_EQ(*read_kept_uuid_text(kKept), kept_bytes());
}

TEST(Uuid, TheWritersWriteTheKeptSpelling) {
  std::vector<Uuid16> ids = {Uuid16{}, kept_bytes()};
  Uuid16 ones{};
  ones.fill(0xFF);
  ids.push_back(ones);
  for (int v = 0; v < 256; ++v) {
    Uuid16 id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(v + i * 17);
    ids.push_back(id);
  }
  for (const auto& id : ids) {
    char expected[40];
    std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
                  id[14], id[15]);
    EXPECT_EQ(uuid_text(id), expected);
    // put_uuid_text writes its 36 characters and nothing past them.
    std::string room(kUuidTextSize + 8, '#');
    char* end = put_uuid_text(room.data(), id);
    EXPECT_EQ(end, room.data() + kUuidTextSize);
    EXPECT_EQ(room, std::string(expected) + std::string(8, '#'));
    EXPECT_EQ(*read_kept_uuid_text(expected), id);
  }
}

}  // namespace
}  // namespace quarn::util
