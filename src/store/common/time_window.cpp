/*
 * Reads a time window from JSON and writes it back. read_time_window branches on the first token
 * into an array or an object form, and both hand each bound to read_rfc3339_string. Failures stay
 * in the Reader: a helper only answers false, and time_window_from_json collects the error at the
 * end. The writers produce the object form only.
 */
#include "store/common/time_window.hpp"

#include <optional>

#include "json/writer.hpp"

namespace quarn {

bool read_rfc3339_string(json::Reader& r, UtcTime& out) {
  std::string scratch;
  std::string_view text;
  if (!r.read_string_view(text, scratch, kRfc3339Expectation)) return false;
  auto t = parse_rfc3339(text);
  if (!t) return r.fail(std::string(t.error()));
  out = *t;
  return true;
}

bool read_time_window(json::Reader& r, TimeWindow& out) {
  const json::Token token = r.peek();
  if (token == json::Token::Array) {
    if (!r.enter_array()) return false;
    bool first = true;
    // Array elements count by position: index 0 fills since, index 1 until. They are written
    // straight into `out`, so a bad second element leaves since already changed; the object form
    // assigns `out` only once both are read.
    UtcTime* slots[2] = {&out.since, &out.until};
    for (std::size_t i = 0; i < 2; ++i) {
      const int more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) return r.fail_invalid_length(i, "struct TimeWindow with 2 elements");
      if (!read_rfc3339_string(r, *slots[i])) return false;
    }
    // Asked once more after both bounds, to tell the closing bracket (0) from a third element
    // (positive).
    const int more = r.next_element(first);
    if (more < 0) return false;
    if (more > 0) return r.fail("trailing characters");
    return true;
  }
  if (token != json::Token::Object) return r.fail_invalid_type("struct TimeWindow");
  if (!r.enter_object()) return false;
  // Optionals keep "not given" apart from a given epoch time, and let the keys come in either
  // order.
  std::optional<UtcTime> since, until;
  bool first = true;
  std::string scratch;
  for (;;) {
    std::string_view key;
    const int more = r.next_key(first, key, scratch);
    if (more < 0) return false;
    if (more == 0) break;
    std::optional<UtcTime>* slot = key == "since" ? &since : key == "until" ? &until : nullptr;
    if (slot == nullptr) {
      if (!r.skip_value()) return false;
      continue;
    }
    // Checked before the value is read, so a repeated key is refused whatever its value holds.
    if (slot->has_value()) return r.fail("duplicate field `" + std::string(key) + "`");
    UtcTime t;
    if (!read_rfc3339_string(r, t)) return false;
    *slot = t;
  }
  if (!since) return r.fail("missing field `since`");
  if (!until) return r.fail("missing field `until`");
  out = TimeWindow{*since, *until};
  return true;
}

Result<TimeWindow, json::Error> time_window_from_json(std::string_view text) {
  json::Reader r(text);
  TimeWindow w;
  if (!read_time_window(r, w) || !r.finish()) return fail(r.take_error());
  return w;
}

void write_time_window(std::string& out, const TimeWindow& w) {
  out += "{\"since\":";
  json::write_string(out, format_rfc3339_z(w.since));
  out += ",\"until\":";
  json::write_string(out, format_rfc3339_z(w.until));
  out += "}";
}

std::string time_window_to_json(const TimeWindow& w) {
  std::string out;
  write_time_window(out, w);
  return out;
}

json::Value time_window_to_value(const TimeWindow& w) {
  json::Object o;
  o.insert_or_assign("since", json::Value(format_rfc3339_z(w.since)));
  o.insert_or_assign("until", json::Value(format_rfc3339_z(w.until)));
  return json::Value(std::move(o));
}

std::int64_t unix_millis(UtcTime t) {
  // floor, because duration_cast truncates toward zero: -1500 microseconds gives -2 here, not -1.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::pair<std::int64_t, std::int64_t> window_millis(const TimeWindow& w) {
  return {unix_millis(w.since), unix_millis(w.until)};
}

}  // namespace quarn
