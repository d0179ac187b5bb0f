// Fuzz target: the JSON reader (whole-text parse and the pull cursor), the compact writer, and the
// RFC 3339 time readers.
//
// Invariants: a parsed value written compactly reads back equal and writes the same bytes again;
// the cursor's skip_value + finish accepts exactly the texts parse accepts; a failure message stays
// bounded whatever the input (echoed text is clipped); a time either time reader accepts, written
// back, reads as the same instant.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"

namespace json = quarn::json;

namespace {

void check_time(std::string_view text) {
  if (auto t = json::parse_rfc3339(text)) {
    const std::string written = json::format_rfc3339(*t);
    auto again = json::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *t);
    auto strict = json::parse_rfc3339_strict(written);
    FUZZ_CHECK(strict.has_value() && *strict == *t);
  }
  if (auto t = json::parse_rfc3339_strict(text)) {
    auto again = json::parse_rfc3339_strict(json::format_rfc3339(*t));
    FUZZ_CHECK(again.has_value() && *again == *t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);

  auto parsed = json::parse(text);

  json::Reader cursor(text);
  const bool skipped = cursor.skip_value() && cursor.finish();
  FUZZ_CHECK(skipped == parsed.has_value());

  if (!parsed) {
    const std::string message = parsed.error().message();
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(message.size() < 4 * json::kEchoLimit);
  } else {
    const std::string written = json::to_text(*parsed);
    auto again = json::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(json::to_text(*again) == written);
    if (const auto s = parsed->as_string(); s && s->size() < 80) check_time(*s);
  }

  if (size < 80) check_time(text);
  return 0;
}
