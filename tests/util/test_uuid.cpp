// UUID texts: the reader of the kept spelling and the reader of every spelling held to one answer
// (parse_uuid takes the first and leaves every text it does not read to the second), over every
// byte value in every place of each spelling; and the writers against a plain formatter.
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

// parse_uuid answers what parse_uuid_any does; read_kept_uuid_text, when it reads the text, the
// same bytes, and it reads exactly the lower-case hyphenated spelling.
void expect_one_answer(const std::string& text, const char* what) {
  const auto any = parse_uuid_any(text);
  const auto parsed = parse_uuid(text);
  ASSERT_EQ(parsed.has_value(), any.has_value()) << what << ": " << text;
  if (any) {
    EXPECT_EQ(*parsed, *any) << what << ": " << text;
  } else {
    EXPECT_EQ(parsed.error(), any.error()) << what << ": " << text;
  }
  const auto kept = read_kept_uuid_text(text);
  const bool kept_spelling = any && text == uuid_text(*any);
  ASSERT_EQ(kept.has_value(), kept_spelling) << what << ": " << text;
  if (kept) {
    EXPECT_EQ(*kept, *any) << what << ": " << text;
  }
}

TEST(Uuid, TheKeptSpellingAndEveryOtherReadAlike) {
  std::string upper = kKept;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain;
  for (const char* c = kKept; *c; ++c) {
    if (*c != '-') plain.push_back(*c);
  }
  const std::vector<std::string> spellings = {kKept, upper, plain, "{" + std::string(kKept) + "}",
                                              "urn:uuid:" + std::string(kKept)};
  for (const auto& spelling : spellings) {
    expect_one_answer(spelling, "as spelled");
    for (std::size_t at = 0; at < spelling.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text = spelling;
        text[at] = static_cast<char>(b);
        expect_one_answer(text, "one byte changed");
      }
    }
    // One byte fewer or more anywhere.
    for (std::size_t at = 0; at <= spelling.size(); ++at) {
      if (at < spelling.size()) expect_one_answer(spelling.substr(0, at) + spelling.substr(at + 1), "one byte less");
      expect_one_answer(spelling.substr(0, at) + "0" + spelling.substr(at), "one byte more");
    }
  }
  for (const char* text : {"", "-", "0123abcd0ef4504678089ab0cdef01234567", "0123abcd-ef45-4678-89ab-cdef0123456-",
                           "-0123abc-ef45-4678-89ab-cdef01234567", "0123abcd-ef4-54678-89ab-cdef01234567"}) {
    expect_one_answer(text, "table");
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
