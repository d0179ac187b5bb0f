// Reading members of a JSON text without building its value answers as the parsed value does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/object_scan.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace quarn::json {
namespace {

// Texts that parse, texts that do not, and texts with U+0000 in strings, names and escapes.
std::vector<std::string> sample_texts() {
  return {
      "{}",
      "[]",
      "\"\"",
      "null",
      "1e400",
      R"({"a":"b","c":[1,2,{"d":"e"}]})",
      R"({"a\u0000":1})",
      R"({"a":"x\u0000y"})",
      R"(["ok",["deeper",["\u0000"]]])",
      R"({"a":"\\u0000"})",
      R"({"a":"\u00e9\ud83d\ude00"})",
      std::string("{\"a\":\"") + '\0' + "\"}",
      "{\"a\":\"\xff\"}",
      R"({"a":"\ud800"})",
      R"({"a":1,})",
      R"({"a":1} x)",
      R"({"a" 1})",
      "",
      "  ",
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      std::string(126, '[') + "\"\\u0000\"" + std::string(126, ']'),
  };
}

TEST(ObjectScan, FreeOfNulAgreesWithParsedValue) {
  for (const std::string& text : sample_texts()) {
    auto parsed = parse(text);
    // False both for a text that does not parse and for a value holding U+0000, so the scan gives
    // one answer for the two.
    const bool want = parsed && !contains_nul(*parsed);
    EXPECT_EQ(text_free_of_nul(text), want) << text;
  }
}

TEST(ObjectScan, MembersInTextOrderAndOnlyForObjects) {
  std::vector<std::string> keys;
  const bool ok = scan_object_members(R"( {"b":[1,{"x":2}],"a\u0062":"s","b":null} )",
                                      [&](std::string_view key, Reader& r) {
                                        keys.emplace_back(key);
                                        return r.skip_value();
                                      });
  EXPECT_TRUE(ok);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "ab", "b"}));
  // The last brace of {"a":1}} makes the result false although the object before it is complete.
  for (const char* text : {"[1]", "\"s\"", "{\"a\":1", "{\"a\":1}}", ""}) {
    EXPECT_FALSE(scan_object_members(text, [](std::string_view, Reader& r) { return r.skip_value(); })) << text;
  }
}

// The last "id" decides even when it is no string: "a" then 1 finds nothing.
TEST(ObjectScan, StringMemberKeepsTheLastOfARepeatedKey) {
  struct Case {
    std::string text;
    bool found;
    std::string value;
  } cases[] = {
      {R"({"id":"a"})", true, "a"},
      {R"({"id":"a","id":"b"})", true, "b"},
      {R"({"id":"a","id":1})", false, ""},
      {R"({"id":1,"id":"\u0041"})", true, "A"},
      {R"({"other":"a"})", false, ""},
      {R"({"id":"a"} [)", false, ""},
      {R"(["id","a"])", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(object_string_member(c.text, "id", out), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarn::json
