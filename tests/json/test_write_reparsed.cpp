#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/reparse.hpp"
#include "json/writer.hpp"

namespace quarn::json {
namespace {

struct ReparseCase {
  const char* text;
  bool copied;  // false: write_reparsed declines and the caller parses
};

// Each text either comes out exactly as parsing and writing it gives, or is declined with the
// output untouched.
TEST(WriteReparsed, MatchesParseThenWrite) {
  const ReparseCase cases[] = {
      {"null", true},
      {" true ", true},
      {"false", true},
      {"-0", true},
      {"-0.0", true},
      {"[1e2,1.50,-1,0,18446744073709551616,-9223372036854775809,2.0E+1]", true},
      {R"({"a":{"b":[[],{}]},"b":"x\u00e9\/\"\\\u001f\n","\u00e9":null})", true},
      {"{ \"a\" : [ 1 , 2 ] }", true},
      {R"("d\u00e9j\u00e0 \ud83d\ude00")", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"([{"a":1},{"c":1,"b":2}])", false},
      {"", false},
      {"[1,]", false},
      {"{\"a\":1} x", false},
      {"nul", false},
      {"\"\x80\"", false},
  };
  for (const ReparseCase& c : cases) {
    std::string out = "<";
    const bool copied = write_reparsed(out, c.text);
    EXPECT_EQ(copied, c.copied) << c.text;
    auto parsed = parse(c.text);
    if (copied) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(out, "<" + to_text(*parsed)) << c.text;
    } else {
      EXPECT_EQ(out, "<") << c.text;
    }
  }
}

}  // namespace
}  // namespace quarn::json
