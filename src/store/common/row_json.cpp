/*
 * Turns column values straight into JSON text: strings, integers, times, hexadecimal and stored
 * JSON. The free functions append to a std::string, while RowCursor moves a raw pointer through
 * room made in a json::TextBuffer and hands over to the json writers when a text can't be copied.
 * Both try a cheap copy first and fall back to slower writers that give the same form. A time is
 * copied only after read_time or check_own_time_form has accepted its text, because the copy
 * itself checks nothing. TimeWriter covers times held as instants and carries the last date from
 * call to call.
 */
#include "store/common/row_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "json/reparse.hpp"
#include "json/word_scan.hpp"
#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/time.hpp"
#include "util/civil_time.hpp"
#include "util/utf8.hpp"

namespace quarn::row_json {

bool read_own_time_form(std::string_view raw, json::Timestamp& at, std::string_view& own_form) {
  auto t = read_sqlite_time_form(raw);
  if (!t) return false;
  at = json::Timestamp::from_sys_micros(*t);
  // A view, not a copy: the row's bytes must stay in place until the time has been written.
  own_form = raw;
  return true;
}

bool check_own_time_form(std::string_view raw, std::string_view& own_form) {
  if (!is_sqlite_time_form(raw)) return false;
  own_form = raw;
  return true;
}

Result<void, errors::TableStoreError> read_time(std::string_view domain, std::string_view raw, json::Timestamp& at,
                                                std::string_view& own_form) {
  if (read_own_time_form(raw, at, own_form)) return {};
  auto t = parse_sqlite_datetime(domain, raw);
  if (!t) return fail(std::move(t.error()));
  // `own_form` is not touched on this path, so it must arrive empty; time_member would otherwise
  // copy a leftover text instead of formatting `at`.
  at = json::Timestamp::from_sys_micros(*t);
  return {};
}

namespace {


bool byte_needs_care(unsigned char c) { return c >= 0x80 || c < 0x20 || c == '"' || c == '\\'; }

bool plain_ascii(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // Whole words first, then the tail byte by byte: 19 bytes take two words and three single bytes.
  // The memcpy lets the text start at any alignment.
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (json::word_scan::needs_escape_or_non_ascii(w)) return false;
  }
  for (; p < end; ++p) {
    if (byte_needs_care(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

}  // namespace

bool utf8_string(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return true;
  }
  // Checked before anything is appended, so a refusal leaves `out` as it was. The plain path needs
  // no such check, ASCII being valid UTF-8.
  if (!utf8::is_valid(text)) return false;
  json::write_string(out, text);
  return true;
}

void string_value(std::string& out, std::string_view text) {
  if (!plain_ascii(text)) {
    json::write_string(out, text);
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

void member_name(std::string& out, std::string_view name) {
  // One growth of the text for the four marks and the name (member names need no escapes).
  const std::size_t at = out.size();
  // The resize may move the text, so the start is held as an offset and the pointer taken
  // afterwards. The name "id" grows the text by 6 bytes.
  out.resize(at + name.size() + 4);
  char* p = out.data() + at;
  *p++ = ',';
  *p++ = '"';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p = ':';
}

void text_member(std::string& out, std::string_view name, std::string_view text) {
  member_name(out, name);
  string_value(out, text);
}

void int_member(std::string& out, std::string_view name, long long value) {
  member_name(out, name);
  append_int(out, value);
}

void append_int(std::string& out, long long value) {
  // The longest value, the lowest long long, takes 20 characters with its sign, so to_chars can't
  // run out of room and its error code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void time_member(std::string& out, std::string_view name, json::Timestamp t, std::string_view own_form) {
  if (own_form.empty()) {
    member_name(out, name);
    json::Codec<json::Timestamp>::write(out, t);
    return;
  }
  // ,"<name>":"YYYY-MM-DDTHH:MM:SS[.fff[fff]]Z" put together on the stack and appended at once
  // (what append_sqlite_time_form_as_rfc3339_z writes, between quotes).
  char buf[96];
  // Four marks and kOwnTimeRoom come to 33 bytes, within the 36 allowed here; names of up to 60
  // bytes are built on the stack.
  if (name.size() + 36 > sizeof buf) {
    member_name(out, name);
    out.push_back('"');
    append_sqlite_time_form_as_rfc3339_z(out, own_form);
    out.push_back('"');
    return;
  }
  char* p = buf;
  *p++ = ',';
  *p++ = '"';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p++ = ':';
  p = own_time_value(p, own_form);
  out.append(buf, static_cast<std::size_t>(p - buf));
}

Result<void, errors::TableStoreError> json_member(std::string& out, std::string_view domain, std::string_view name,
                                                  const std::optional<std::string_view>& text) {
  if (!text) return {};
  member_name(out, name);
  if (json::write_reparsed(out, *text)) return {};
  // Not in the form the stores write: parse it as a decoded row would, failing alike.
  auto v = decode_json_column(domain, *text);
  // By now the member's name is already in `out`, so after a failure the caller can't go on with
  // that text.
  if (!v) return fail(std::move(v.error()));
  json::write_value(out, *v);
  return {};
}

namespace {

// Two decimal digits of 0-99.
char* put_2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

void TimeWriter::member(json::TextBuffer& out, std::string_view name, json::Timestamp t) {
  // Room is made before the cursor is taken, since making it may move the buffer.
  out.reserve_more(name.size() + 4 + kValueRoom);
  char* p = out.cursor();
  *p++ = ',';
  *p++ = '"';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p++ = ':';
  out.commit(value(p, t));
}

char* TimeWriter::value(char* p, json::Timestamp t) {
  std::int64_t day = t.seconds / 86400;
  std::int64_t second_of_day = t.seconds % 86400;
  // Division rounds toward zero, so instants before 1970 are shifted back a day: -1 second gives
  // day 0 and -1, corrected to day -1 and 86399.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day;
  }
  // A leap second (nanos past a second), or a day whose date text was not kept: the record writer's
  // own text, whose date is kept for the next time when it has the plain four-digit year.
  if (t.nanos >= 1'000'000'000u || !known_ || day != day_) {
    std::string text;
    json::Codec<json::Timestamp>::write(text, t);
    // Even the widest year leaves the text well inside the room.
    std::memcpy(p, text.data(), std::min(text.size(), kValueRoom));
    if (t.nanos < 1'000'000'000u && civil::in_four_digit_years(t.seconds)) {
      // Skips the opening quote and keeps the ten characters of YYYY-MM-DD. Other years would not
      // fit that width, and a leap second leaves the kept date alone.
      std::memcpy(date_, text.data() + 1, sizeof date_);
      day_ = day;
      // Needed beside `day_`, whose starting 0 is also a real day, 1970-01-01.
      known_ = true;
    }
    return p + std::min(text.size(), kValueRoom);
  }
  *p++ = '"';
  std::memcpy(p, date_, sizeof date_);
  p += sizeof date_;
  *p++ = 'T';
  const auto sod = static_cast<unsigned>(second_of_day);
  // For 45296 seconds the three steps give 12, 34 and 56.
  p = put_2(p, sod / 3600);
  *p++ = ':';
  p = put_2(p, sod / 60 % 60);
  *p++ = ':';
  p = put_2(p, sod % 60);
  p = civil::write_fraction(p, t.nanos);
  *p++ = 'Z';
  *p++ = '"';
  return p;
}

bool is_plain_ascii(std::string_view text) { return plain_ascii(text); }

// The 24 only limits to_chars; the room itself comes from the row's bound, which must count up to
// 20 characters for a number.
void RowCursor::int_value(long long value) { p_ = std::to_chars(p_, p_ + 24, value).ptr; }

bool RowCursor::utf8_string(std::string_view text) {
  if (plain_ascii(text)) {
    quoted(text);
    return true;
  }
  if (!utf8::is_valid(text)) return false;
  json::write_string(buffer(), text);
  // The writer may have moved the buffer or used up its room, so the old `p_` can't be used again
  // until this has run.
  resume();
  return true;
}

void RowCursor::string_value(std::string_view text) {
  if (plain_ascii(text)) {
    quoted(text);
    return;
  }
  json::write_string(buffer(), text);
  resume();
}

void RowCursor::own_time_member(std::string_view name, std::string_view own_form) {
  member_name(name);
  // The bound must count all of kOwnTimeRoom even for a short result: a fraction of ".000000"
  // leaves 22 characters, yet 28 bytes are stored on the way.
  p_ = own_time_value(p_, own_form);
}

bool RowCursor::stored_json(std::string_view text) {
  // The empty object and array are written as they stand.
  if (text == "{}" || text == "[]") {
    bytes(text);
    return true;
  }
  const bool ok = json::write_reparsed(buffer(), text);
  // Runs before the answer is returned, so the cursor points into the buffer again after a refusal
  // too.
  resume();
  return ok;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: the byte 0xAF becomes "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace quarn::row_json
