// The quick reading of plain texts answers as the parsed value does, and leaves every other text
// to the full reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/plain_scan.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace quarn::json {
namespace {

// The first element of the (last) `name` member when it is an array whose first element is a
// string, read from the parsed value; nothing when the text does not parse or is not an object.
std::optional<std::optional<std::string>> parsed_first_string(const std::string& text, std::string_view name) {
  auto parsed = parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value* member = parsed->get(name);
  const Array* items = member ? member->if_array() : nullptr;
  if (!items || items->empty() || !(*items)[0].if_string()) return std::optional<std::string>{};
  return std::optional<std::string>(*(*items)[0].if_string());
}

TEST(PlainScan, AnswersAsTheParsedValue) {
  struct Case {
    std::string text;
    bool plain;  // whether the quick reading answers
  };
  const std::string deep32 = std::string(31, '[') + std::string(31, ']');
  const std::string deep33 = std::string(32, '[') + std::string(32, ']');
  const Case cases[] = {
      {R"({"refs":["abc"],"kind":"holds"})", true},
      {R"({"kind":"holds","refs":["abc"]})", true},
      {" \t\r\n{ \"refs\" : [ \"abc\" , \"d\" ] , \"k\" : { } } \n", true},
      {R"({"refs":["a"],"refs":["b"]})", true},
      {R"({"refs":["a"],"refs":"b"})", true},
      {R"({"refs":"a","refs":["b"]})", true},
      {R"({"refs":[]})", true},
      {R"({"refs":[["a"],"b"]})", true},
      {R"({"refs":[{"x":"a"},"b"]})", true},
      {R"({"refs":[null,"b"]})", true},
      {R"({"refs":[true]})", true},
      {R"({"refs":[false, "a"]})", true},
      {R"({"other":["a"]})", true},
      {R"({"x":{"refs":["a"]}})", true},
      {R"({"x":[null,true,false,{},[],{"y":[{}]}],"refs":["z"]})", true},
      {"{\"refs\":[\"a\x7f\"]}", true},
      {R"({"refs":["a"],"d":)" + deep32 + "}", true},
      {"{}", true},
      {R"({"":""})", true},
      {R"({"refs":["a"],"d":)" + deep33 + "}", false},
      {R"({"refs":["a"],"n":1})", false},
      {R"({"refs":["a"],"n":-0.5e3})", false},
      {R"({"refs":["\u0061"]})", false},
      {R"({"re\u0066s":["a"]})", false},
      {"{\"refs\":[\"\xc3\xa9\"]}", false},
      {"{\"refs\":[\"\xff\"]}", false},
      {"{\"refs\":[\"a\tb\"]}", false},
      {R"(["refs"])", false},
      {R"("refs")", false},
      {"null", false},
      {"", false},
      {"{", false},
      {R"({"refs":["a"]} x)", false},
      {R"({"refs":["a"],})", false},
      {R"({"refs":["a",]})", false},
      {R"({"refs" ["a"]})", false},
      {R"({"refs":["a"] "k":"v"})", false},
      {R"({"refs":["a"])", false},
      {R"({"refs":["a)", false},
      {R"({"refs":[nul]})", false},
      {R"({"refs":[truex]})", false},
      {R"({refs:["a"]})", false},
  };
  for (const Case& c : cases) {
    const auto quick = plain_member_first_string(c.text, "refs");
    EXPECT_EQ(quick.has_value(), c.plain) << c.text;
    if (!quick) continue;
    const auto want = parsed_first_string(c.text, "refs");
    ASSERT_TRUE(want.has_value()) << c.text;
    EXPECT_EQ(quick->text.has_value(), want->has_value()) << c.text;
    if (quick->text && *want) {
      EXPECT_EQ(std::string(*quick->text), **want) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarn::json
