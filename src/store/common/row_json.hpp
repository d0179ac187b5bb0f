// Pieces of the table stores' row-to-JSON writers: a listing that writes each SQLite row as the
// JSON its decoded record would be written as, without building the record. Member texts are
// written as the record writers write them (json::write_string, the RFC 3339 form of a time, a
// JSON column's value written compactly), so a page built from rows equals the page built from
// records byte for byte.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "store/common/cursor.hpp"
#include "util/result.hpp"

namespace quarn::row_json {

// A stored SQLite time in the store's own form ("YYYY-MM-DDTHH:MM:SS.ffffffZ"), read by hand, its
// text kept in `own_form` for time_member; false (nothing set) for any other text.
bool read_own_time_form(std::string_view raw, json::Timestamp& at, std::string_view& own_form);

// read_own_time_form for the times of one listing, which mostly share their date: the date part
// of the last text it accepted is remembered, and a text with the same date has only its time of
// day checked and added to that date's midnight. Answers exactly what read_own_time_form answers.
class OwnTimeReader {
 public:
  bool read(std::string_view raw, json::Timestamp& at, std::string_view& own_form);

 private:
  char date_[10] = {};
  bool known_ = false;
  std::chrono::sys_time<std::chrono::microseconds> midnight_{};
};

// A stored SQLite time: the store's own form ("YYYY-MM-DDTHH:MM:SS.ffffffZ") read by hand, with its
// text kept in `own_form` for time_member; any other text through parse_sqlite_datetime, whose
// failure is the row's (own_form stays empty).
Result<void, errors::TableStoreError> read_time(std::string_view domain, std::string_view raw, json::Timestamp& at,
                                                std::string_view& own_form);

// `text` as a JSON string, exactly as json::write_string writes it, once it is known to be UTF-8
// (the row readers' check): false, with nothing written, for text that is not. Plain ASCII that
// needs no escape, the usual stored text, is checked and copied in one pass.
bool utf8_string(std::string& out, std::string_view text);

// A stored time in the form the federation tables write, "YYYY-MM-DDTHH:MM:SS", no fraction or
// the 3 or 6 digits the time writer puts, then "+00:00" (or "Z"), written as the JSON string the
// time writer writes for its instant: the same digits, then "Z". False, with nothing written, for
// any other text (an impossible date or time, a leap second, other fraction or offset forms).
bool utc_time_string(std::string& out, std::string_view text);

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
// A stored JSON text (absent: nothing written) as its value would be written: a text in the form
// the stores write is copied, any other is parsed and written again; one that does not parse fails
// as decode_json_column does.
Result<void, errors::TableStoreError> json_member(std::string& out, std::string_view domain, std::string_view name,
                                                  const std::optional<std::string_view>& text);

// A listing's rows written as a JSON array as they are read, with what the page's cursor needs.
// A page's rows (page_rows_json) follow the page's own opening, {"items":, in the same text, so
// that page_text closes the page where it stands instead of copying the rows into a new text.
struct Listed {
  std::string items;
  std::size_t count = 0;
  json::Timestamp last_updated_at;
  std::string last_id;
  bool page_opened = false;
  // For rows written straight from a SQLite statement.
  OwnTimeReader times;
};

inline constexpr std::string_view kPageOpening = "{\"items\":";

// Appends one row to the listing: `write(out)` writes the row's object; the row's time and id are
// kept for the page's cursor.
template <class Write>
Result<void, errors::TableStoreError> add_row(Listed& listed, json::Timestamp updated_at, std::string_view id,
                                              Write&& write) {
  if (listed.count > 0) listed.items.push_back(',');
  if (auto ok = write(listed.items); !ok) return ok;
  ++listed.count;
  listed.last_updated_at = updated_at;
  listed.last_id.assign(id);
  return {};
}

namespace detail {

// The rows of a statement appended to `listed` (already opened) as they are read.
template <class D, class... A>
Result<void, errors::TableStoreError> append_rows(Listed& listed, typename D::Backend& b, std::string_view op,
                                                  std::string_view sql, std::size_t expected_rows, const A&... args) {
  auto s = D::open(b, op);
  if (!s) return fail(std::move(s.error()));
  // Rows of the stores' listings write some 200 to 700 bytes: room for most pages at once.
  listed.items.reserve(listed.items.size() + 128 + 768 * std::min<std::size_t>(expected_rows, 256));
  listed.items.push_back('[');
  auto scanned = s->each(op, sql, [&](auto& row) { return D::append_row_json(row, listed); }, args...);
  if (!scanned) return fail(std::move(scanned.error()));
  listed.items.push_back(']');
  return {};
}

}  // namespace detail

// Every row of a statement written into a JSON array as it is read (D::append_row_json(row,
// listed)), on one session of the dialect D.
template <class D, class... A>
Result<Listed, errors::TableStoreError> rows_json(typename D::Backend& b, std::string_view op, std::string_view sql,
                                                  std::size_t expected_rows, const A&... args) {
  Listed listed;
  if (auto ok = detail::append_rows<D>(listed, b, op, sql, expected_rows, args...); !ok) {
    return fail(std::move(ok.error()));
  }
  return listed;
}

// The same rows as the items of a page that page_text then closes.
template <class D, class... A>
Result<Listed, errors::TableStoreError> page_rows_json(typename D::Backend& b, std::string_view op,
                                                       std::string_view sql, std::size_t expected_rows,
                                                       const A&... args) {
  Listed listed;
  listed.page_opened = true;
  listed.items.append(kPageOpening);
  if (auto ok = detail::append_rows<D>(listed, b, op, sql, expected_rows, args...); !ok) {
    return fail(std::move(ok.error()));
  }
  return listed;
}

// The page as a record page's writer lays it out: {"items":[...]} and, on a full page, the
// "next_cursor" of the last row (a Cursor of version, last time and last id).
template <class Cursor>
std::string page_text(Listed&& listed, std::int64_t limit) {
  std::string out;
  if (listed.page_opened) {
    out = std::move(listed.items);
  } else {
    out.reserve(listed.items.size() + 128);
    out.append(kPageOpening);
    out.append(listed.items);
  }
  if (page_is_full(listed.count, limit)) {
    out.append(",\"next_cursor\":");
    json::encode_into(out, Cursor{"v1", listed.last_updated_at, std::move(listed.last_id)});
  }
  out.push_back('}');
  return out;
}

}  // namespace quarn::row_json
