// Pieces of the table stores' row-to-JSON writers: a listing that writes each SQLite row as the
// JSON its decoded record would be written as, without building the record. Member texts are
// written as the record writers write them (json::write_string, the RFC 3339 form of a time, a
// JSON column's value written compactly), so a page built from rows equals the page built from
// records byte for byte.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/common/cursor.hpp"
#include "store/common/session.hpp"
#include "util/result.hpp"

namespace quarn::row_json {

// A stored SQLite time in the store's own form ("YYYY-MM-DDTHH:MM:SS.ffffffZ"), read by hand, its
// text kept in `own_form` for time_member; false (nothing set) for any other text.
bool read_own_time_form(std::string_view raw, json::Timestamp& at, std::string_view& own_form);

// read_own_time_form for a time whose instant is not needed: the same answer and `own_form`.
bool check_own_time_form(std::string_view raw, std::string_view& own_form);

// A stored SQLite time: the store's own form ("YYYY-MM-DDTHH:MM:SS.ffffffZ") read by hand, with its
// text kept in `own_form` for time_member; any other text through parse_sqlite_datetime, whose
// failure is the row's (own_form stays empty).
Result<void, errors::TableStoreError> read_time(std::string_view domain, std::string_view raw, json::Timestamp& at,
                                                std::string_view& own_form);

// `text` as a JSON string, exactly as json::write_string writes it, once it is known to be UTF-8
// (the row readers' check): false, with nothing written, for text that is not. Plain ASCII that
// needs no escape, the usual stored text, is checked and copied in one pass.
bool utf8_string(std::string& out, std::string_view text);

// Stored bytes as lower-case hexadecimal, two digits a byte (a Hex column's member).
std::string hex_lower(std::span<const std::uint8_t> bytes);

// `text` as json::write_string writes it; plain ASCII that needs no escape is copied.
void string_value(std::string& out, std::string_view text);

// ,"<name>": (the writers open the object with its first member themselves).
void member_name(std::string& out, std::string_view name);
void text_member(std::string& out, std::string_view name, std::string_view text);
void int_member(std::string& out, std::string_view name, long long value);
// The decimal digits of `value`, as std::to_string writes them.
void append_int(std::string& out, long long value);
// The time as the record writer writes it; `own_form` is the text read_time kept, copied instead of
// formatting the time again when not empty.
void time_member(std::string& out, std::string_view name, json::Timestamp t, std::string_view own_form = {});
// Room own_time_value needs.
inline constexpr std::size_t kOwnTimeRoom = 29;
// The JSON string time_member writes for a time read in the store's own form (`own_form`, as
// read_time kept it), written from `p`, which has kOwnTimeRoom bytes of room; answers the end: its
// 19 characters up to the seconds, then the fraction (bytes 19-25) whole, its first four
// characters when it ends in "000", or none when it is ".000000", then "Z", between quotes. The
// eight bytes from byte 19 (the fraction and its "Z") are stored whole, hence the room.
inline char* own_time_value(char* p, std::string_view own_form) {
  *p++ = '"';
  std::memcpy(p, own_form.data(), 19);
  std::uint64_t fraction;
  std::memcpy(&fraction, own_form.data() + 19, 8);
  std::memcpy(p + 19, &fraction, 8);
  char tail[8];
  std::memcpy(tail, &fraction, 8);
  const bool last_zero = tail[4] == '0' && tail[5] == '0' && tail[6] == '0';
  const bool all_zero = last_zero && tail[1] == '0' && tail[2] == '0' && tail[3] == '0';
  p += 19 + (all_zero ? 0 : last_zero ? 4 : 7);
  *p++ = 'Z';
  *p++ = '"';
  return p;
}
// A stored JSON text (absent: nothing written) as its value would be written: a text in the form
// the stores write is copied, any other is parsed and written again; one that does not parse fails
// as decode_json_column does.
Result<void, errors::TableStoreError> json_member(std::string& out, std::string_view domain, std::string_view name,
                                                  const std::optional<std::string_view>& text);

// Copies `n` bytes to `p` and answers the end: short copies (the usual ids, words and times) as
// overlapping moves instead of a call, longer ones by memcpy.
[[gnu::always_inline]] inline char* copy_bytes(char* p, const char* s, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 8, 8);
    std::memcpy(&c, s + n - 16, 8);
    std::memcpy(&d, s + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + 8, &b, 8);
    std::memcpy(p + n - 16, &c, 8);
    std::memcpy(p + n - 8, &d, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n < 4) {
    // The first, middle and last bytes (some the same byte).
    if (n > 0) {
      p[0] = s[0];
      p[n / 2] = s[n / 2];
      p[n - 1] = s[n - 1];
    }
  } else {
    std::memcpy(p, s, n);
  }
  return p + n;
}


// Whether `text` is ASCII that a JSON string holds as it stands (no quote, backslash or control
// character): what utf8_string and string_value copy between quotes.
bool is_plain_ascii(std::string_view text);

// One row written through the raw cursor of a TextBuffer into room made first: `bound` bytes, at
// least what the row's literals, names, numbers, times and plain texts take. Texts that need
// escapes and stored JSON texts are written by the buffer's own writers, which make their own
// room; the cursor's room is then made again. finish() commits what was written.
class RowCursor {
 public:
  RowCursor(json::TextBuffer& out, std::size_t bound) : out_(out), bound_(bound) { resume(); }

  template <std::size_t N>
  void literal(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  void bytes(std::string_view s) { p_ = copy_bytes(p_, s.data(), s.size()); }
  void put(char c) { *p_++ = c; }
  // ,"<name>":
  void member_name(std::string_view name) {
    *p_++ = ',';
    *p_++ = '"';
    p_ = copy_bytes(p_, name.data(), name.size());
    *p_++ = '"';
    *p_++ = ':';
  }
  void int_value(long long value);
  // As utf8_string: false, with nothing written, for text that is not UTF-8.
  bool utf8_string(std::string_view text);
  // As string_value.
  void string_value(std::string_view text);
  // As time_member for a time read in the store's own form (`own_form` not empty).
  void own_time_member(std::string_view name, std::string_view own_form);
  // A stored JSON text as write_reparsed writes it; false when that refuses it.
  bool stored_json(std::string_view text);
  // The buffer itself, for writers of its own (what the cursor wrote is committed first); resume()
  // afterwards.
  json::TextBuffer& buffer() {
    out_.commit(p_);
    return out_;
  }
  void resume() {
    out_.reserve_more(bound_);
    p_ = out_.cursor();
  }
  void finish() { out_.commit(p_); }

 private:
  void quoted(std::string_view text) {
    *p_++ = '"';
    p_ = copy_bytes(p_, text.data(), text.size());
    *p_++ = '"';
  }

  json::TextBuffer& out_;
  std::size_t bound_;
  char* p_ = nullptr;
};

// Times written as the record writer writes them (json::Codec<json::Timestamp>::write), for the
// times of one listing, which mostly share their date: the date text of the last instant written
// is kept, and an instant of the same day has only its time of day and fraction put after it.
class TimeWriter {
 public:
  // Room value() needs: the longest time text the record writer writes, between quotes.
  static constexpr std::size_t kValueRoom = 64;
  // ,"<name>":"<the time>"
  void member(json::TextBuffer& out, std::string_view name, json::Timestamp t);
  // "<the time>" written from `p`, which has kValueRoom bytes of room; answers the end.
  char* value(char* p, json::Timestamp t);

 private:
  std::int64_t day_ = 0;
  bool known_ = false;
  char date_[10] = {};
};

// A listing's rows written as a JSON array as they are read, with what the page's cursor needs.
// A page's rows (page_rows_json) follow the page's own opening, {"items":, in the same text, so
// that page_text closes the page where it stands instead of copying the rows into a new text.
struct Listed {
  std::string items;
  std::size_t count = 0;
  json::Timestamp last_updated_at;
  std::string last_id;
  bool page_opened = false;
  // For rows written straight from a PostgreSQL result: its times, and whether the result's column
  // types were checked (0: not yet, 1: the types the row writer reads, 2: others).
  TimeWriter time_writer;
  int columns_checked = 0;
  // The result's column types, kept when they were checked.
  std::uint32_t column_types[24] = {};
};

inline constexpr std::string_view kPageOpening = "{\"items\":";

namespace detail {
inline void reserve_text(std::string& out, std::size_t n) { out.reserve(out.size() + n); }
inline void put_text(std::string& out, std::string_view s) { out.append(s); }
inline std::string_view text_of(const std::string& s) { return s; }
inline std::string& items_of(Listed& l) { return l.items; }
}  // namespace detail

// Appends one row to the listing: `write(out)` writes the row's object; the row's time and id are
// kept for the page's cursor.
template <class L, class Write>
Result<void, errors::TableStoreError> add_row(L& listed, json::Timestamp updated_at, std::string_view id,
                                              Write&& write) {
  if (listed.count > 0) detail::put_text(detail::items_of(listed), ",");
  if (auto ok = write(detail::items_of(listed)); !ok) return ok;
  ++listed.count;
  listed.last_updated_at = updated_at;
  listed.last_id.assign(id);
  return {};
}

namespace detail {

// The rows of a statement appended to `listed` (already opened) as they are read.
// `op` names the steps: a text, or on SQLite the StepNames of the statement's steps.
template <class D, class L, class Op, class... A>
Result<void, errors::TableStoreError> append_rows(L& listed, typename D::Backend& b, const Op& op,
                                                  std::string_view sql, std::size_t expected_rows, const A&... args) {
  auto s = D::open(b, store::first_step(op));
  if (!s) return fail(std::move(s.error()));
  // Rows of the stores' listings write some 200 to 700 bytes: room for most pages at once.
  reserve_text(items_of(listed), 128 + 768 * std::min<std::size_t>(expected_rows, 256));
  put_text(items_of(listed), "[");
  auto scanned = s->each(op, sql, [&](auto& row) { return D::append_row_json(row, listed); }, args...);
  if (!scanned) return fail(std::move(scanned.error()));
  put_text(items_of(listed), "]");
  return {};
}

}  // namespace detail

// Every row of a statement written into a JSON array as it is read (D::append_row_json(row,
// listed)), on one session of the dialect D.
template <class D, class Op, class... A>
Result<Listed, errors::TableStoreError> rows_json(typename D::Backend& b, const Op& op, std::string_view sql,
                                                  std::size_t expected_rows, const A&... args) {
  Listed listed;
  if (auto ok = detail::append_rows<D>(listed, b, op, sql, expected_rows, args...); !ok) {
    return fail(std::move(ok.error()));
  }
  return listed;
}

// The same rows as the items of a page that page_text then closes.
template <class D, class L = Listed, class Op, class... A>
Result<L, errors::TableStoreError> page_rows_json(typename D::Backend& b, const Op& op, std::string_view sql,
                                                  std::size_t expected_rows, const A&... args) {
  L listed;
  listed.page_opened = true;
  detail::put_text(detail::items_of(listed), kPageOpening);
  if (auto ok = detail::append_rows<D>(listed, b, op, sql, expected_rows, args...); !ok) {
    return fail(std::move(ok.error()));
  }
  return listed;
}

// The page as a record page's writer lays it out: {"items":[...]} and, on a full page, the
// "next_cursor" of the last row (a Cursor of version, last time and last id).
template <class Cursor, class L>
std::string page_text(L&& listed, std::int64_t limit) {
  std::string out;
  if constexpr (std::is_same_v<std::remove_cvref_t<L>, Listed>) {
    if (listed.page_opened) out = std::move(listed.items);
  }
  if (out.empty()) {
    const std::string_view items = detail::text_of(detail::items_of(listed));
    out.reserve(items.size() + 160);
    if (!listed.page_opened) out.append(kPageOpening);
    out.append(items);
  }
  if (page_is_full(listed.count, limit)) {
    out.append(",\"next_cursor\":");
    json::encode_into(out, Cursor{"v1", listed.last_updated_at, std::move(listed.last_id)});
  }
  out.push_back('}');
  return out;
}

}  // namespace quarn::row_json
