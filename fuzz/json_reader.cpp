// Fuzz target: the JSON reader (whole-text parse and the pull cursor), the compact writer, and the
// RFC 3339 time readers.
//
// Invariants: a parsed value written compactly reads back equal and writes the same bytes again;
// the cursor's skip_value + finish accepts exactly the texts parse accepts; a failure message stays
// bounded whatever the input (echoed text is clipped); a time either time reader accepts, written
// back, reads as the same instant (when it lies in the four-digit years).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "util/civil_time.hpp"

namespace json = quarn::json;

namespace {

// An offset may carry a time the lenient reader takes out of the four-digit years; such an instant
// has no RFC 3339 text that reads back, and the records that hold times refuse it themselves (the
// audit entry's "year must be within 0001-9999"), so only the writable ones must round trip.
void check_round_trip(const json::Timestamp& t, bool strict) {
  if (!quarn::civil::in_four_digit_years(t.seconds)) return;
  const std::string written = json::format_rfc3339(t);
  if (strict) {
    auto again = json::parse_rfc3339_strict(written);
    FUZZ_CHECK(again.has_value() && *again == t);
  } else {
    auto again = json::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value() && *again == t);
  }
}

void check_time(std::string_view text) {
  if (auto t = json::parse_rfc3339(text)) check_round_trip(*t, false);
  if (auto t = json::parse_rfc3339_strict(text)) check_round_trip(*t, true);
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
