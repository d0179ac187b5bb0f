// The public JSON-Schema-Test-Suite, run as data: one test per draft for the required groups and one
// for the optional groups, every case checked with both the short-circuit check and the full
// violation collection.
//
// No case of the required groups is skipped. The optional groups run too (optional/format/ with format
// assertion on); these of their cases are skipped:
//
// clang-format off
// | Draft              | File                             | Group / test                                        | Reason |
// |--------------------|----------------------------------|-----------------------------------------------------|--------|
// | draft7             | optional/content                 | "validation of string-encoded content based on      | contentMediaType is an annotation here, never decoded |
// |                    |                                  |  media type" / "an invalid JSON document"           |        |
// | draft7             | optional/content                 | "validation of binary string-encoding" / "an invalid | contentEncoding is an annotation here, never decoded |
// |                    |                                  |  base64 string (% is not a valid character)"        |        |
// | draft7             | optional/content                 | "validation of binary-encoded media type documents" | as above |
// |                    |                                  |  / "a validly-encoded invalid JSON document"        |        |
// | draft7             | optional/content                 | "validation of binary-encoded media type documents" | as above |
// |                    |                                  |  / "an invalid base64 string that is valid JSON"    |        |
// | 7, 2019-09, 2020-12 | optional/format/idn-hostname    | every group, every test                             | IDNA 2008 rules need Unicode tables that are not built in; idn-hostname is not asserted |
// | 7, 2019-09, 2020-12 | optional/format/hostname        | "validation of A-label (punycode) host names" / all | the same tables plus Punycode decoding; A-labels get the letter-digit-hyphen check only |
// | 7, 2019-09, 2020-12 | optional/format/ecmascript-regex | "ECMA 262 lookbehind is valid, including variable  | PCRE2 10.42 refuses variable-width lookbehind |
// |                    |                                  |  width" / "a variable-width lookbehind (ES2018)"    |        |
// clang-format on
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "jsonschema/validator.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::jsonschema::Draft;
using quarn::jsonschema::Options;
using quarn::jsonschema::Registry;
using quarn::jsonschema::Schema;

const fs::path kSuite = fs::path(QUARN_TESTDATA_DIR) / "json-schema-test-suite";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

quarn::json::Value load(const fs::path& p) {
  auto v = quarn::json::parse(read_file(p));
  EXPECT_TRUE(v.has_value()) << p << ": " << (v ? "" : v.error().message());
  return v ? std::move(*v) : quarn::json::Value();
}

// The documents the suite refers to as http://localhost:1234/..., served from memory.
const Registry& remotes() {
  static const Registry* r = [] {
    auto* reg = new Registry();
    const fs::path root = kSuite / "remotes";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      std::string rel = fs::relative(entry.path(), root).generic_string();
      reg->add("http://localhost:1234/" + rel, load(entry.path()));
    }
    return reg;
  }();
  return *r;
}

// (draft folder, file below it without extension, group description, test description; "*" matches
// every group or test) -> reason.
struct Skip {
  const char* draft;
  const char* file;
  const char* group;
  const char* test;
  const char* reason;
};
constexpr Skip kSkips[] = {
    {"draft7", "optional/content", "validation of string-encoded content based on media type",
     "an invalid JSON document", "contentMediaType is an annotation"},
    {"draft7", "optional/content", "validation of binary string-encoding",
     "an invalid base64 string (% is not a valid character)", "contentEncoding is an annotation"},
    {"draft7", "optional/content", "validation of binary-encoded media type documents",
     "a validly-encoded invalid JSON document", "contentEncoding is an annotation"},
    {"draft7", "optional/content", "validation of binary-encoded media type documents",
     "an invalid base64 string that is valid JSON", "contentEncoding is an annotation"},
    {"draft7", "optional/format/idn-hostname", "*", "*", "IDNA tables not built in"},
    {"draft7", "optional/format/hostname", "validation of A-label (punycode) host names", "*",
     "IDNA tables not built in"},
    {"draft7", "optional/format/ecmascript-regex", "ECMA 262 lookbehind is valid, including variable width",
     "a variable-width lookbehind (ES2018)", "PCRE2 refuses variable-width lookbehind"},
    {"draft2019-09", "optional/format/idn-hostname", "*", "*", "IDNA tables not built in"},
    {"draft2019-09", "optional/format/hostname", "validation of A-label (punycode) host names", "*",
     "IDNA tables not built in"},
    {"draft2019-09", "optional/format/ecmascript-regex", "ECMA 262 lookbehind is valid, including variable width",
     "a variable-width lookbehind (ES2018)", "PCRE2 refuses variable-width lookbehind"},
    {"draft2020-12", "optional/format/idn-hostname", "*", "*", "IDNA tables not built in"},
    {"draft2020-12", "optional/format/hostname", "validation of A-label (punycode) host names", "*",
     "IDNA tables not built in"},
    {"draft2020-12", "optional/format/ecmascript-regex", "ECMA 262 lookbehind is valid, including variable width",
     "a variable-width lookbehind (ES2018)", "PCRE2 refuses variable-width lookbehind"},
};

const char* skip_reason(const std::string& draft, const std::string& file, const std::string& group,
                        const std::string& test) {
  for (const auto& s : kSkips) {
    if (draft == s.draft && file == s.file && (std::string(s.group) == "*" || group == s.group) &&
        (std::string(s.test) == "*" || test == s.test))
      return s.reason;
  }
  return nullptr;
}

struct Tally {
  int passed = 0;
  int skipped = 0;
};

void run_file(const std::string& draft_dir, Draft draft, const fs::path& file, Tally& tally,
              bool assert_format = false) {
  // The file as named in the skip table: its path below the draft folder, without extension.
  const std::string stem = fs::relative(file, kSuite / "tests" / draft_dir).replace_extension().generic_string();
  quarn::json::Value groups = load(file);
  ASSERT_TRUE(groups.is_array()) << file;
  for (const auto& group : *groups.if_array()) {
    const std::string gdesc(group.get("description")->as_string().value_or(""));
    Options options;
    options.default_draft = draft;
    options.assert_format = assert_format;
    auto compiled = Schema::compile(*group.get("schema"), options, &remotes());
    for (const auto& test : *group.get("tests")->if_array()) {
      const std::string tdesc(test.get("description")->as_string().value_or(""));
      if (skip_reason(draft_dir, stem, gdesc, tdesc)) {
        ++tally.skipped;
        continue;
      }
      if (!compiled) {
        ADD_FAILURE() << draft_dir << "/" << stem << " [" << gdesc
                      << "] does not compile: " << compiled.error().message;
        break;
      }
      const bool expected = *test.get("valid")->as_bool();
      const quarn::json::Value& data = *test.get("data");
      const bool quick = compiled->is_valid(data);
      const auto violations = compiled->validate(data);
      EXPECT_EQ(quick, expected) << draft_dir << "/" << stem << " [" << gdesc << "] " << tdesc;
      EXPECT_EQ(violations.empty(), expected)
          << draft_dir << "/" << stem << " [" << gdesc << "] " << tdesc << " (full collection)";
      if (quick == expected && violations.empty() == expected) ++tally.passed;
    }
  }
}

void run_draft(const std::string& dir, Draft draft, bool optional = false) {
  Tally tally;
  std::set<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kSuite / "tests" / dir / (optional ? "optional" : "")))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.insert(entry.path());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) run_file(dir, draft, f, tally);
  std::printf("[suite] %s%s: %d passed, %d skipped\n", dir.c_str(), optional ? " (optional)" : "", tally.passed,
              tally.skipped);
}

TEST(JsonSchemaSuite, Draft4) { run_draft("draft4", Draft::Draft4); }
TEST(JsonSchemaSuite, Draft6) { run_draft("draft6", Draft::Draft6); }
TEST(JsonSchemaSuite, Draft7) { run_draft("draft7", Draft::Draft7); }
TEST(JsonSchemaSuite, Draft2019_09) { run_draft("draft2019-09", Draft::Draft2019_09); }
TEST(JsonSchemaSuite, Draft2020_12) { run_draft("draft2020-12", Draft::Draft2020_12); }

void run_formats(const std::string& dir, Draft draft) {
  Tally tally;
  std::set<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kSuite / "tests" / dir / "optional" / "format"))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.insert(entry.path());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) run_file(dir, draft, f, tally, true);
  std::printf("[suite] %s (optional/format): %d passed, %d skipped\n", dir.c_str(), tally.passed, tally.skipped);
}

TEST(JsonSchemaSuiteFormat, Draft4) { run_formats("draft4", Draft::Draft4); }
TEST(JsonSchemaSuiteFormat, Draft6) { run_formats("draft6", Draft::Draft6); }
TEST(JsonSchemaSuiteFormat, Draft7) { run_formats("draft7", Draft::Draft7); }
TEST(JsonSchemaSuiteFormat, Draft2019_09) { run_formats("draft2019-09", Draft::Draft2019_09); }
TEST(JsonSchemaSuiteFormat, Draft2020_12) { run_formats("draft2020-12", Draft::Draft2020_12); }

TEST(JsonSchemaSuiteOptional, Draft4) { run_draft("draft4", Draft::Draft4, true); }
TEST(JsonSchemaSuiteOptional, Draft6) { run_draft("draft6", Draft::Draft6, true); }
TEST(JsonSchemaSuiteOptional, Draft7) { run_draft("draft7", Draft::Draft7, true); }
TEST(JsonSchemaSuiteOptional, Draft2019_09) { run_draft("draft2019-09", Draft::Draft2019_09, true); }
TEST(JsonSchemaSuiteOptional, Draft2020_12) { run_draft("draft2020-12", Draft::Draft2020_12, true); }

}  // namespace
