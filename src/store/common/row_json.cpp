#include "store/common/row_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "json/reparse.hpp"
#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/time.hpp"
#include "util/utf8.hpp"

namespace quarn::row_json {

bool read_own_time_form(std::string_view raw, json::Timestamp& at, std::string_view& own_form) {
  auto t = read_sqlite_time_form(raw);
  if (!t) return false;
  at = json::Timestamp::from_sys_micros(*t);
  own_form = raw;
  return true;
}

namespace {

// The time of day of "YYYY-MM-DDTHH:MM:SS.ffffffZ" in microseconds, checked as
// read_sqlite_time_form checks it; negative when it is not one.
std::int64_t time_of_day_micros(std::string_view s) {
  const auto digit = [&s](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0'); };
  const unsigned h1 = digit(11), h2 = digit(12), m1 = digit(14), m2 = digit(15), s1 = digit(17), s2 = digit(18);
  const unsigned f[6] = {digit(20), digit(21), digit(22), digit(23), digit(24), digit(25)};
  if (h1 > 9 || h2 > 9 || m1 > 9 || m2 > 9 || s1 > 9 || s2 > 9) return -1;
  std::int64_t fraction = 0;
  for (unsigned d : f) {
    if (d > 9) return -1;
    fraction = fraction * 10 + d;
  }
  const unsigned hour = h1 * 10 + h2, minute = m1 * 10 + m2, second = s1 * 10 + s2;
  if (hour > 23 || minute > 59 || second > 59) return -1;
  return ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1'000'000 + fraction;
}

}  // namespace

bool OwnTimeReader::read(std::string_view raw, json::Timestamp& at, std::string_view& own_form) {
  if (known_ && raw.size() == 27 && std::memcmp(raw.data(), date_, sizeof date_) == 0 && raw[10] == 'T' &&
      raw[13] == ':' && raw[16] == ':' && raw[19] == '.' && raw[26] == 'Z') {
    const std::int64_t micros = time_of_day_micros(raw);
    if (micros < 0) return false;
    at = json::Timestamp::from_sys_micros(midnight_ + std::chrono::microseconds(micros));
    own_form = raw;
    return true;
  }
  auto t = read_sqlite_time_form(raw);
  if (!t) return false;
  std::memcpy(date_, raw.data(), sizeof date_);
  midnight_ = *t - std::chrono::microseconds(time_of_day_micros(raw));
  known_ = true;
  at = json::Timestamp::from_sys_micros(*t);
  own_form = raw;
  return true;
}

Result<void, errors::TableStoreError> read_time(std::string_view domain, std::string_view raw, json::Timestamp& at,
                                                std::string_view& own_form) {
  if (read_own_time_form(raw, at, own_form)) return {};
  auto t = parse_sqlite_datetime(domain, raw);
  if (!t) return fail(std::move(t.error()));
  at = json::Timestamp::from_sys_micros(*t);
  return {};
}

namespace {

// True when one of the eight bytes of `w` is not plain printable ASCII that a JSON string holds as
// it stands: a byte with its high bit set, a control byte below 0x20, '"' or '\\'.
constexpr bool word_needs_care(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash | w) & kHigh) != 0;
}

bool byte_needs_care(unsigned char c) { return c >= 0x80 || c < 0x20 || c == '"' || c == '\\'; }

bool plain_ascii(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (word_needs_care(w)) return false;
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
  if (!utf8::is_valid(text)) return false;
  json::write_string(out, text);
  return true;
}

void member_name(std::string& out, std::string_view name) {
  // One growth of the text for the four marks and the name (member names need no escapes).
  const std::size_t at = out.size();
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
  json::write_string(out, text);
}

void int_member(std::string& out, std::string_view name, long long value) {
  member_name(out, name);
  append_int(out, value);
}

void append_int(std::string& out, long long value) {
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
  *p++ = '"';
  std::memcpy(p, own_form.data(), 19);
  p += 19;
  const std::string_view fraction = own_form.substr(19, 7);  // ".ffffff"
  if (fraction != ".000000") {
    const std::size_t kept = fraction.substr(4) == "000" ? 4 : 7;
    std::memcpy(p, fraction.data(), kept);
    p += kept;
  }
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, static_cast<std::size_t>(p - buf));
}

Result<void, errors::TableStoreError> json_member(std::string& out, std::string_view domain, std::string_view name,
                                                  const std::optional<std::string_view>& text) {
  if (!text) return {};
  member_name(out, name);
  if (json::write_reparsed(out, *text)) return {};
  // Not in the form the stores write: parse it as a decoded row would, failing alike.
  auto v = decode_json_column(domain, *text);
  if (!v) return fail(std::move(v.error()));
  json::write_value(out, *v);
  return {};
}

}  // namespace quarn::row_json
