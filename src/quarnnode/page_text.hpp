// The contribution and vote pages as JSON text, written while the rows are read: a listed row's
// views, the page's text and cursor, and the general writers of a row (page_text.cpp), which write
// it from its view, or decode its record and write that. The SQLite dialect also writes a row of
// the usual form straight from the statement (sqlite.cpp), held to these writers in the
// shadow-check build.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "errors/node.hpp"
#include "json/writer.hpp"
#include "quarnnode/contribution.hpp"
#include "quarnnode/store.hpp"
#include "quarnnode/vote.hpp"
#include "store/common/time.hpp"

namespace quarn::quarnnode {

// A listed instant: SQLite's stored text of the put's form, or the instant read.
using TimeView = std::variant<std::string_view, json::Timestamp>;

inline json::Timestamp instant(const TimeView& t) {
  if (const auto* text = std::get_if<std::string_view>(&t)) {
    return json::Timestamp::from_sys_micros(*read_sqlite_time_form(*text));
  }
  return std::get<json::Timestamp>(t);
}

// A listed contribution row as views into the statement's current row, valid only during the
// call that hands it over. The instant is SQLite's stored text when it has the exact form the
// put writes (read_sqlite_time_form), else the instant read from it or PostgreSQL's.
struct ContributionView {
  std::string_view contribution_id;
  std::string_view contribution_type;
  std::string_view domain;
  std::string_view language;
  std::string_view subject_kind;
  std::string_view author_id;
  std::string_view payload_text;
  std::optional<std::string_view> witness_text;
  TimeView submitted_at;
  std::string_view signature;
};

// A listed vote row as views, as ContributionView.
struct VoteView {
  std::string_view vote_id;
  std::optional<std::string_view> contribution_id;
  std::string_view voter_id;
  std::string_view domain;
  std::string_view language;
  std::optional<std::string_view> subject;
  std::string_view payload_text;
  TimeView cast_at;
  std::string_view signature;
};

// Called once per row in listing order, after the row was read as the record listings read it
// (the same failures); its failure ends the scan and is the scan's failure.
using ContributionSink = std::function<Result<void, errors::NodeStoreError>(const ContributionView&)>;
using VoteSink = std::function<Result<void, errors::NodeStoreError>(const VoteView&)>;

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
// (as the put stores it): its rationale (null or a string) and score texts; none for any other text.
std::optional<std::pair<std::string_view, std::string_view>> plain_vote_members(std::string_view text);

// The envelope json::encode writes for the decoded record of a listed row, written from its view;
// false, with `out` as it was, where that would not be exact (an unknown type, a payload or witness
// set that the reparse writer or the witness reader does not take, a vote payload of another
// shape), and the row's record is then decoded and written. `scratch` and `payload` are room the
// writers reuse from row to row.
bool append_contribution(json::TextBuffer& out, std::string& scratch, const ContributionView& v);
bool append_vote(json::TextBuffer& out, json::TextBuffer& payload, std::string& scratch, const VoteView& v);

// A listed row as an owned record before its JSON columns are decoded.
StoredContribution stored_contribution(const ContributionView& v);
StoredVote stored_vote(const VoteView& v);

// The general writers of a listed row, which the rows written straight from the statement are held
// to in the shadow-check build: the row's record decoded (contribution_from_row / vote_from_row)
// and written by the record encoder, or the decoder's failure text.
std::string contribution_row_text(const ContributionView& v);
std::string vote_row_text(const VoteView& v);

}  // namespace quarn::quarnnode
