// The contribution and vote pages as JSON text, written while the rows are read: the page's text
// and cursor (store.cpp writes a row from its view; the SQLite step writes a row of the usual form
// straight from the statement, sqlite.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "errors/node.hpp"
#include "json/writer.hpp"
#include "quarnnode/steps.hpp"
#include "quarnnode/store.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::quarnnode {

// A listed instant: SQLite's stored text of the put's form, or the instant read.
using TimeView = std::variant<std::string_view, json::Timestamp>;

inline json::Timestamp instant(const TimeView& t) {
  if (const auto* text = std::get_if<std::string_view>(&t)) {
    return json::Timestamp::from_sys_micros(*read_sqlite_time_form(*text));
  }
  return std::get<json::Timestamp>(t);
}

// A page's text as its rows are read. A row that fails to decode fails the page, but only once
// every row has been read: the record listings read all rows before decoding any, so a later
// row's read failure is the answer then.
//
// The page is the answer's own string: rows written straight from a statement (room_for_row(),
// keep_row()) are stored in it where they stand; rows written by the view writers go through a
// buffer (out()) that is appended to it before the next row written straight, and at the end. The string's bytes past the
// text written so far (used_) are room for the next rows: it is sized to its whole capacity when a
// row is first written straight (and grown when that is not room enough), without clearing that
// room, and finish() cuts it to the text.
class PageText {
 public:
  // Room for a page of typical rows, so the text is seldom moved while it grows.
  // The buffer has as much room: on PostgreSQL every row goes through it.
  explicit PageText(std::int64_t limit, std::size_t row_room = 320)
      : limit_(limit), rows_buffer_(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1000)) * row_room) {
    text_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1000)) * row_room + 64);
    text_.append("{\"items\":[");
    used_ = text_.size();
  }

  bool failed() const { return pending_.has_value(); }

  // Before an item: its separator; the id and instant of the page's last possible row are kept.
  void next_item(std::string_view id, const TimeView& at) {
    if (rows_ > 0) rows_buffer_.put(',');
    count(id, at);
  }
  json::TextBuffer& out() { return rows_buffer_; }
  // A row written by the record encoder.
  template <class T>
  void encoded(const T& record) {
    std::string text;
    json::encode_into(text, record);
    rows_buffer_.put(text);
  }
  void failure(errors::NodeStoreError e) {
    if (!pending_) pending_ = std::move(e);
  }

  // An item written straight into the page: room for `bound` bytes after its separator, where the
  // row is written before it is known to be kept; keep_row() keeps it, ending where it ends, and
  // without that call the page is as it was (the next row or finish() writes over the room).
  char* room_for_row(std::size_t bound) {
    flush();
    room(bound + 1);
    char* p = text_.data() + used_;
    if (rows_ > 0) *p++ = ',';
    row_at_ = static_cast<std::size_t>(p - text_.data());
    return p;
  }
  // The text of the row keep_row() kept last.
  std::string_view kept_row() const { return std::string_view(text_).substr(row_at_, used_ - row_at_); }
  void keep_row(std::string_view id, const TimeView& at, const char* end) {
    count(id, at);
    used_ = static_cast<std::size_t>(end - text_.data());
  }

  Result<JsonPage, errors::NodeStoreError> finish() {
    if (pending_) return fail(std::move(*pending_));
    flush();
    text_.resize(used_);
    text_.append("],\"next_cursor\":");
    JsonPage page;
    if (rows_ == limit_ && last_) {
      json::encode_into(text_, *last_);
      page.next_cursor = std::move(last_);
    } else {
      text_.append("null");
    }
    text_.push_back('}');
    page.text = std::move(text_);
    return page;
  }

 private:
  void count(std::string_view id, const TimeView& at) {
    if (++rows_ == limit_) last_ = ListCursor{"v1", instant(at), std::string(id)};
  }
  void flush() {
    if (rows_buffer_.empty()) return;
    const std::string_view rows = rows_buffer_.view();
    if (used_ == text_.size()) {
      // No room made yet (no row written straight so far): appended as they stand.
      text_.append(rows);
      used_ = text_.size();
    } else {
      room(rows.size());
      std::memcpy(text_.data() + used_, rows.data(), rows.size());
      used_ += rows.size();
    }
    rows_buffer_.truncate(0);
  }
  // At least `n` bytes of room after the text written so far: the string's whole capacity, or more
  // (grown as append grows it). The room's bytes are not cleared: each is written before the text
  // is cut to used_.
  void room(std::size_t n) {
    if (text_.size() - used_ >= n) return;
    text_.resize_and_overwrite(std::max(used_ + n, text_.capacity()), [](char*, std::size_t m) { return m; });
  }

  std::int64_t limit_;
  std::int64_t rows_ = 0;
  std::string text_;
  // The bytes of text_ written so far; the rest is room.
  std::size_t used_ = 0;
  // Where the row written straight into the page last begins.
  std::size_t row_at_ = 0;
  json::TextBuffer rows_buffer_;
  std::optional<ListCursor> last_;
  std::optional<errors::NodeStoreError> pending_;
};

// The members of a stored vote payload that is already the text the reparse writer makes of it
// (store.cpp): its rationale (null or a string) and score texts; none for any other text.
std::optional<std::pair<std::string_view, std::string_view>> plain_vote_members(std::string_view text);

// The SQLite listings written into `page` as their rows are read: a row of the usual form (plain
// ASCII texts, the put's time form, a payload the reparse writer copies as it stands, no witness
// set) is written straight from the statement, as `on_row` would write it; any other row is read
// as scan_contributions / scan_votes read it and handed to `on_row`.
Result<void, errors::NodeStoreError> scan_contribution_page(store::SqliteBackend& b, const ContributionQuery& q,
                                                            PageText& page, const ContributionSink& on_row);

// The general writers of a listed row, which the rows written straight from the statement are held
// to in the shadow-check build: the row's record decoded (contribution_from_row / vote_from_row)
// and written by the record encoder, or the decoder's failure text.
std::string contribution_row_text(const ContributionView& v);
std::string vote_row_text(const VoteView& v);
Result<void, errors::NodeStoreError> scan_vote_page(store::SqliteBackend& b, const VoteQuery& q, PageText& page,
                                                    const VoteSink& on_row);

// PostgreSQL writes no row straight from its statement: each is handed to `on_row`.
inline Result<void, errors::NodeStoreError> scan_contribution_page(store::pg::PostgresBackend& b,
                                                                   const ContributionQuery& q, PageText&,
                                                                   const ContributionSink& on_row) {
  return scan_contributions(b, q, on_row);
}
inline Result<void, errors::NodeStoreError> scan_vote_page(store::pg::PostgresBackend& b, const VoteQuery& q,
                                                           PageText&, const VoteSink& on_row) {
  return scan_votes(b, q, on_row);
}

}  // namespace quarn::quarnnode
