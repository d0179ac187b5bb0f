// The task store on SQLite: statements, binders and the row decoder. Times are stored as RFC 3339
// text in UTC with six fraction digits and "Z", so text order is time order; JSON as compact text.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include <sqlite3.h>

#include "json/reparse.hpp"
#include "json/word_scan.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "tasks/bodies.hpp"
#include "util/shadow.hpp"

namespace quarn::tasks {
namespace {

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

using errors::TableStoreError;
using store::SqliteError;
using store::SqliteRow;
namespace domain = errors::domain;

#define TASK_COLUMNS                                                                                            \
  "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, " \
  "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, " \
  "agent_occurrence_id, images_json"

TableStoreError map_failure(const store::SqliteFailure& f) {
  return map_sqlite_error_by_text(domain::kTasks, f.op, f.cause);
}

TableStoreError column_failure(std::string_view column, const SqliteError& e) {
  return column_decode_error(domain::kTasks, column, e.message);
}


// A stored time (its text kept for the JSON writer when it is in the store's own form).
Result<void, TableStoreError> read_time(std::string_view raw, json::Timestamp& at, std::string_view& own_form) {
  return row_json::read_time(domain::kTasks, raw, at, own_form);
}

// Whether `s` is ASCII that a JSON string holds as it stands (no quote, backslash or control
// byte): what RowCursor::utf8_string copies between quotes. The row's short texts (ids, names,
// words) are read as whole words, the last one overlapping the one before it, and a text under
// four bytes as its bytes put into a word of spaces, instead of a byte loop for the tail.
// A byte below 0x20, '"', '\\' or above 0x7F among the eight of `w` (word_scan's tests in one).
[[gnu::always_inline]] inline bool needs_care(std::uint64_t w) {
  namespace ws = json::word_scan;
  const std::uint64_t below_space = (w - ws::kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (ws::kOnes * '"');
  const std::uint64_t b = w ^ (ws::kOnes * '\\');
  return ((below_space | ((q - ws::kOnes) & ~q) | ((b - ws::kOnes) & ~b) | w) & ws::kHigh) != 0;
}

[[gnu::always_inline]] inline bool plain_text(std::string_view s) {
  namespace ws = json::word_scan;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t w;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (needs_care(w)) return false;
    }
    std::memcpy(&w, p + n - 8, 8);
    return !needs_care(w);
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = a | (static_cast<std::uint64_t>(b) << 32);
    return !needs_care(w);
  }
  if (n == 0) return true;
  // One, two or three bytes: the first, the middle and the last cover them all.
  w = (ws::kOnes * ' ') & ~std::uint64_t{0xFFFFFF};
  w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
       static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
       static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  return !needs_care(w);
}

// The same bytes: times of a row that was never changed after it was written are one text.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 27) {
    // The store's own time form: four words, the last overlapping the third.
    std::uint64_t x[4], y[4];
    for (int i = 0; i < 3; ++i) {
      std::memcpy(&x[i], a.data() + 8 * i, 8);
      std::memcpy(&y[i], b.data() + 8 * i, 8);
    }
    std::memcpy(&x[3], a.data() + 19, 8);
    std::memcpy(&y[3], b.data() + 19, 8);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }
  return a == b;
}

// One row written into the page's text through a raw cursor, as RowCursor writes into a buffer:
// room for `bound` bytes is made first (the string's length set past it, the bytes not written
// yet), what the row's literals, names, numbers, times and plain texts take; texts that need
// escapes and stored JSON texts are written by the string's own writers, which make their own
// room, and the cursor's room is then made again. finish() cuts the string where the row ends.
// The page is the string itself: no copy of the rows when it is closed.
class StringRowCursor {
 public:
  StringRowCursor(std::string& out, std::size_t bound) : out_(out), bound_(bound) { resume(); }

  template <std::size_t N>
  void literal(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  [[gnu::always_inline]] void bytes(std::string_view s) { p_ = row_json::copy_bytes(p_, s.data(), s.size()); }
  void put(char c) { *p_++ = c; }
  // ,"<name>":
  [[gnu::always_inline]] void member_name(std::string_view name) {
    *p_++ = ',';
    *p_++ = '"';
    p_ = row_json::copy_bytes(p_, name.data(), name.size());
    *p_++ = '"';
    *p_++ = ':';
  }
  [[gnu::always_inline]] void int_value(long long value) { p_ = std::to_chars(p_, p_ + 24, value).ptr; }
  // As row_json::utf8_string: false, with nothing written, for text that is not UTF-8.
  bool utf8_string(std::string_view text) {
    finish();
    const bool ok = row_json::utf8_string(out_, text);
    resume();
    return ok;
  }
  // As RowCursor::own_time_member.
  [[gnu::always_inline]] void own_time_member(std::string_view name, std::string_view own_form) {
    member_name(name);
    p_ = row_json::own_time_value(p_, own_form);
  }
  // As RowCursor::stored_json: a stored JSON text as write_reparsed writes it; false when that
  // refuses it.
  bool stored_json(std::string_view text) {
    if (text == "{}" || text == "[]") {
      bytes(text);
      return true;
    }
    finish();
    const bool ok = json::write_reparsed(out_, text);
    resume();
    return ok;
  }
  void resume() {
    const std::size_t at = out_.size();
    // The new bytes are written through the cursor before anything reads them.
    out_.resize_and_overwrite(at + bound_, [](char*, std::size_t n) { return n; });
    p_ = out_.data() + at;
  }
  [[gnu::always_inline]] void finish() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

 private:
  std::string& out_;
  std::size_t bound_;
  char* p_ = nullptr;
};

// A unique failure of the correlation index (SQLite names an index on expressions in its text).
bool is_correlation_collision(const SqliteError& e) {
  return e.extended_code == kSqliteConstraintUnique &&
         e.message.find("tasks_correlation_id_unique") != std::string::npos;
}

}  // namespace

template <>
struct TaskSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<TableStoreError>;
  using Params = std::vector<store::SqlValue>;

  static constexpr std::string_view kOpUpsertBegin = "upsert_task begin";
  static constexpr std::string_view kOpUpsertInsert = "upsert_task insert";
  static constexpr std::string_view kOpUpsertCommit = "upsert_task commit";
  static constexpr std::string_view kOpCorrelationReadback = "upsert_task correlation readback";
  static constexpr std::string_view kOpClaimBegin = "try_claim_shared_task begin";
  static constexpr std::string_view kOpClaimCommit = "try_claim_shared_task commit";
  static constexpr std::string_view kOpUpdateStatus = "update_task_status exec";
  static constexpr std::string_view kOpGet = "get_task query";
  static constexpr std::string_view kOpDelete = "delete_task exec";
  static constexpr std::string_view kOpList = "list_tasks query";

  // The write answers the row it wrote: no second read can disagree with it.
  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn_tasks (" TASK_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
      "ON CONFLICT(task_id) DO UPDATE SET channel_id = excluded.channel_id, description = excluded.description, "
      "status = excluded.status, priority = excluded.priority, created_at = excluded.created_at, "
      "updated_at = excluded.updated_at, parent_task_id = excluded.parent_task_id, "
      "context_json = excluded.context_json, outcome_json = excluded.outcome_json, "
      "retry_count = excluded.retry_count, signed_by = excluded.signed_by, signature = excluded.signature, "
      "signed_at = excluded.signed_at, updated_info_available = excluded.updated_info_available, "
      "updated_info_content = excluded.updated_info_content, agent_occurrence_id = excluded.agent_occurrence_id, "
      "images_json = excluded.images_json RETURNING " TASK_COLUMNS;
  // Only a task_id clash is skipped: a correlation clash or a CHECK failure is reported.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn_tasks (" TASK_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
      "ON CONFLICT(task_id) DO NOTHING";
  static constexpr std::string_view kSqlGet = "SELECT " TASK_COLUMNS " FROM quarnvorn_tasks WHERE task_id = ?1";
  static constexpr std::string_view kSqlCorrelationHolder =
      "SELECT " TASK_COLUMNS
      " FROM quarnvorn_tasks WHERE agent_occurrence_id = ?1 AND json_type(context_json, '$.correlation_id') = 'text' "
      "AND json_extract(context_json, '$.correlation_id') = ?2";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn_tasks SET status = ?1, updated_at = ?2, outcome_json = COALESCE(?3, outcome_json) "
      "WHERE task_id = ?4";
  static constexpr std::string_view kSqlDelete = "DELETE FROM quarnvorn_tasks WHERE task_id = ?1";
  static constexpr std::string_view kListHead = TASK_COLUMNS " FROM quarnvorn_tasks";
  static constexpr std::string_view kNoCondition = "1=1";

  static Result<Session, TableStoreError> open(Backend& b, std::string_view op) {
    return Session::lock(b, op, &map_failure);
  }

  static std::string time(json::Timestamp t) { return format_sqlite_time(t.to_sys_micros()); }
  static std::optional<std::string> time(const std::optional<json::Timestamp>& t) {
    if (!t) return std::nullopt;
    return time(*t);
  }
  static std::optional<std::string_view> json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }

  static store::SqlValue value(std::string_view s) { return std::string(s); }
  static store::SqlValue value(json::Timestamp t) { return time(t); }
  static store::SqlValue value(std::int64_t n) { return n; }
  static std::string placeholder(std::size_t n) { return "?" + std::to_string(n); }
  // SQLite plans a bare "LIMIT ?n" for the value bound to it, so every new binding expires the
  // cached statement and the next step prepares it again; the unary plus keeps the limit a run-time
  // value and the statement prepared once.
  static std::string limit_placeholder(std::size_t n) { return "+?" + std::to_string(n); }

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }

  template <class... A>
  static Result<bodies::Inserted, TableStoreError> try_insert(Session& s, std::string_view op, std::string_view sql,
                                                              const A&... values) {
    auto stmt = s.lease().prepare(sql);
    if (!stmt) return fail(s.failure(op, stmt.error()));
    if (auto bound = stmt->bind_all(values...); !bound) return fail(s.failure(op, bound.error()));
    auto more = stmt->step();
    if (!more) {
      if (is_correlation_collision(more.error())) return bodies::Inserted{std::nullopt, more.error().message};
      return fail(s.failure(op, more.error()));
    }
    if (!*more) return fail(s.failure(op, SqliteError::make(SQLITE_NOTFOUND, "query returned no rows")));
    auto row = decode(*stmt);
    if (!row) return fail(std::move(row.error()));
    // Runs the statement to its end so that it is reset before the connection commits.
    if (auto done = stmt->step(); !done) return fail(s.failure(op, done.error()));
    return bodies::Inserted{std::move(*row), {}};
  }

  template <class... A>
  static Result<bool, TableStoreError> claim_insert(Session& s, std::string_view op, std::string_view sql,
                                                    const A&... values) {
    auto n = s.exec(op, sql, values...);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
  }

  // Columns are read in the stored order, texts kept as views into the row; times are converted
  // after every column was read (signed_at at once), so a broken row reports its first unreadable
  // column. Both the decoder and the listing's JSON writer read rows through this.
  static Result<TaskRowView, TableStoreError> read_view(SqliteRow& row) {
    TaskRowView v;
    const auto opt_text = [&](int column) -> Result<std::optional<std::string_view>, SqliteError> {
      if (row.is_null(column)) return std::optional<std::string_view>{};
      auto text = row.text_view(column);
      if (!text) return fail(std::move(text.error()));
      return std::optional<std::string_view>(*text);
    };
#define READ(var, expr, column)                                      \
  auto var = (expr);                                                 \
  if (!var) return fail(column_failure(column, var.error()))
    READ(task_id, row.text_view(0), "task_id");
    READ(channel_id, row.text_view(1), "channel_id");
    READ(description, row.text_view(2), "description");
    READ(status_text, row.text_view(3), "status");
    auto status = parse_status(*status_text);
    if (!status) return fail(TableStoreError::backend(domain::kTasks, "unknown status: " + std::string(*status_text)));
    READ(priority, row.i32(4), "priority");
    READ(created_at, row.text_view(5), "created_at");
    READ(updated_at, row.text_view(6), "updated_at");
    READ(parent_task_id, opt_text(7), "parent_task_id");
    READ(context_json, opt_text(8), "context_json");
    READ(outcome_json, opt_text(9), "outcome_json");
    READ(retry_count, row.i32(10), "retry_count");
    READ(signed_by, opt_text(11), "signed_by");
    READ(signature, opt_text(12), "signature");
    READ(signed_at_text, opt_text(13), "signed_at");
    if (*signed_at_text) {
      json::Timestamp at;
      if (auto ok = read_time(**signed_at_text, at, v.signed_at_text); !ok) return fail(std::move(ok.error()));
      v.signed_at = at;
    }
    READ(info_available, row.i64(14), "updated_info_available");
    READ(info_content, opt_text(15), "updated_info_content");
    READ(occurrence, row.text_view(16), "agent_occurrence_id");
    READ(images_json, opt_text(17), "images_json");
#undef READ
    if (auto ok = read_time(*created_at, v.created_at, v.created_at_text); !ok) return fail(std::move(ok.error()));
    if (auto ok = read_time(*updated_at, v.updated_at, v.updated_at_text); !ok) return fail(std::move(ok.error()));
    v.task_id = *task_id;
    v.channel_id = *channel_id;
    v.description = *description;
    v.status = *status;
    v.priority = *priority;
    v.parent_task_id = *parent_task_id;
    v.context_json = *context_json;
    v.outcome_json = *outcome_json;
    v.retry_count = *retry_count;
    v.signed_by = *signed_by;
    v.signature = *signature;
    v.updated_info_available = *info_available != 0;
    v.updated_info_content = *info_content;
    v.agent_occurrence_id = *occurrence;
    v.images_json = *images_json;
    return v;
  }

  // One listed row appended to the page as its decoded Task would be written, without building it:
  // straight from the statement when the row holds the forms the store writes, else through
  // read_view (which also gives a broken row its failure). This is the one place the row writer is
  // chosen over decoding the Task and writing it (task_to_json), which it beats by about 2.1x on
  // pages of a hundred rows (bench_tasks, sqlite "task_list" beside "task_list as Task records then
  // written"). With the shadow checks on, every row it writes is also decoded and written by
  // task_to_json, and the two texts must be the same.
  static Result<void, TableStoreError> append_row_json(SqliteRow& row, row_json::Listed& listed) {
    const std::size_t mark = listed.items.size();
    if (listed.count > 0) listed.items.push_back(',');
    json::Timestamp updated_at;
    std::string_view task_id;
    const std::size_t row_at = listed.items.size();
    if (append_stored_row(row, listed.items, updated_at, task_id)) {
      if (shadow::kEnabled) {
        auto task = decode(row);
        shadow::expect_same("list_tasks row writer (SQLite)", std::string_view(listed.items).substr(row_at),
                            task ? task_to_json(*task) : task.error().display());
      }
      ++listed.count;
      listed.last_updated_at = updated_at;
      // Ids of one form have one length: the bytes replaced in place.
      if (listed.last_id.size() == task_id.size()) {
        std::memcpy(listed.last_id.data(), task_id.data(), task_id.size());
      } else {
        listed.last_id.assign(task_id);
      }
      return {};
    }
    listed.items.resize(mark);
    auto v = read_view(row);
    if (!v) return fail(std::move(v.error()));
    return row_json::add_row(listed, v->updated_at, v->task_id, [&](std::string& out) {
      return append_task_row_json(out, *v);
    });
  }

  // The row written as append_task_row_json writes it, read by position with the checks of
  // read_view: texts of TEXT type and UTF-8, integers of INTEGER type (32-bit ones in range), a
  // known status, times in the store's own form, JSON texts that write_reparsed copies. False, after
  // writing any part of the row, for a row that holds anything else; the caller then discards what
  // was written and reads the row through read_view.
  static bool append_stored_row(SqliteRow& row, std::string& out, json::Timestamp& updated_at,
                                std::string_view& task_id) {
    namespace rj = row_json;
    sqlite3_stmt* st = row.handle();
    if (sqlite3_data_count(st) != 18) return false;
    // Each column's value once: its type, and a text's bytes (read once, for both the checks and
    // the writer), summed into the room the row takes.
    sqlite3_value* values[18];
    // Set for the TEXT values alone, and read for them alone.
    struct Text {
      const char* data;
      std::size_t size;
    } texts[18];
    // The columns of each storage class the row's values have, one bit a column.
    std::uint32_t text_columns = 0, int_columns = 0, null_columns = 0;
    // Room for the row's names, numbers, times and plain texts at once.
    std::size_t bound = 768;
    for (int c = 0; c < 18; ++c) {
      values[c] = sqlite3_column_value(st, c);
      const std::uint32_t bit = std::uint32_t{1} << c;
      switch (sqlite3_value_type(values[c])) {
        case SQLITE_TEXT: {
          text_columns |= bit;
          const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(values[c]));
          const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values[c]));
          texts[c] = Text{data ? data : "", size};
          bound += size;
          break;
        }
        case SQLITE_INTEGER: int_columns |= bit; break;
        case SQLITE_NULL: null_columns |= bit; break;
        default: return false;
      }
    }
    // Columns 0-3, 5, 6 and 16 hold texts, 4, 10 and 14 integers, the others a text or NULL.
    constexpr auto columns = [](std::initializer_list<int> list) {
      std::uint32_t bits = 0;
      for (int c : list) bits |= std::uint32_t{1} << c;
      return bits;
    };
    constexpr std::uint32_t kTexts = columns({0, 1, 2, 3, 5, 6, 16}), kInts = columns({4, 10, 14}),
                            kOptional = columns({7, 8, 9, 11, 12, 13, 15, 17});
    if ((text_columns & kTexts) != kTexts || (int_columns & kInts) != kInts ||
        ((text_columns | null_columns) & kOptional) != kOptional) {
      return false;
    }
    const auto text = [&texts](int column) { return std::string_view(texts[column].data, texts[column].size); };
    const auto opt_text = [&](int column) -> std::optional<std::string_view> {
      if ((null_columns >> column) & 1) return std::nullopt;
      return text(column);
    };
    const auto i32 = [](std::int64_t n) {
      return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
    };
    const std::int64_t priority = sqlite3_value_int64(values[4]);
    const std::int64_t retry_count = sqlite3_value_int64(values[10]);
    const std::int64_t info_available = sqlite3_value_int64(values[14]);
    if (!i32(priority) || !i32(retry_count)) return false;
    task_id = text(0);
    const auto status = parse_status(text(3));
    if (!status) return false;
    // Only updated_at's instant is kept (for the page's cursor); the other times are checked, a
    // text equal to updated_at's once with it (the answer depends on the text alone).
    std::string_view created_own, updated_own, signed_own;
    if (!rj::read_own_time_form(text(6), updated_at, updated_own)) return false;
    const auto check_time = [&](std::string_view raw, std::string_view& own) {
      if (same_text(raw, updated_own)) {
        own = raw;
        return true;
      }
      return rj::check_own_time_form(raw, own);
    };
    if (!check_time(text(5), created_own)) return false;
    const std::optional<std::string_view> signed_at_text = opt_text(13);
    if (signed_at_text && !check_time(*signed_at_text, signed_own)) return false;
    StringRowCursor w(out, bound);
    const auto json_member = [&w](std::string_view name,
                                  const std::optional<std::string_view>& value) __attribute__((always_inline)) {
      if (!value) return true;
      w.member_name(name);
      return w.stored_json(*value);
    };
    // A text as RowCursor::utf8_string writes it, plain ASCII copied here between quotes.
    const auto string = [&w](std::string_view value) __attribute__((always_inline)) {
      if (!plain_text(value)) return w.utf8_string(value);
      w.put('"');
      w.bytes(value);
      w.put('"');
      return true;
    };
    const auto opt_text_member = [&w, &string](std::string_view name,
                                               const std::optional<std::string_view>& value)
                                     __attribute__((always_inline)) {
      if (!value) return true;
      w.member_name(name);
      return string(*value);
    };
    const auto finish = [&w](bool ok) {
      w.finish();
      return ok;
    };
    w.literal(R"({"task_id":)");
    if (!string(task_id)) return finish(false);
    w.literal(R"(,"channel_id":)");
    if (!string(text(1))) return finish(false);
    w.literal(R"(,"description":)");
    if (!string(text(2))) return finish(false);
    // A known status word is its own JSON string: the words need no escape.
    w.literal(R"(,"status":")");
    w.bytes(as_sql_str(*status));
    w.literal(R"(","priority":)");
    w.int_value(priority);
    w.own_time_member("created_at", created_own);
    w.own_time_member("updated_at", updated_own);
    if (!opt_text_member("parent_task_id", opt_text(7)) || !json_member("context", opt_text(8)) ||
        !json_member("outcome", opt_text(9))) {
      return finish(false);
    }
    w.literal(R"(,"retry_count":)");
    w.int_value(retry_count);
    if (!opt_text_member("signed_by", opt_text(11)) || !opt_text_member("signature", opt_text(12))) {
      return finish(false);
    }
    if (signed_at_text) w.own_time_member("signed_at", signed_own);
    if (info_available != 0) {
      w.literal(R"(,"updated_info_available":true)");
    } else {
      w.literal(R"(,"updated_info_available":false)");
    }
    if (!opt_text_member("updated_info_content", opt_text(15))) return finish(false);
    w.literal(R"(,"agent_occurrence_id":)");
    if (!string(text(16)) || !json_member("images", opt_text(17))) return finish(false);
    w.put('}');
    return finish(true);
  }

  // The row as a Task: its JSON texts parsed after the columns were read.
  static Result<Task, TableStoreError> decode(SqliteRow& row) {
    auto v = read_view(row);
    if (!v) return fail(std::move(v.error()));
    auto context = decode_json_column_opt(domain::kTasks, v->context_json);
    if (!context) return fail(std::move(context.error()));
    auto outcome = decode_json_column_opt(domain::kTasks, v->outcome_json);
    if (!outcome) return fail(std::move(outcome.error()));
    auto images = decode_json_column_opt(domain::kTasks, v->images_json);
    if (!images) return fail(std::move(images.error()));
    Task t;
    t.task_id = std::string(v->task_id);
    t.channel_id = std::string(v->channel_id);
    t.description = std::string(v->description);
    t.status = v->status;
    t.priority = v->priority;
    t.created_at = v->created_at;
    t.updated_at = v->updated_at;
    t.parent_task_id = owned(v->parent_task_id);
    t.context = std::move(*context);
    t.outcome = std::move(*outcome);
    t.retry_count = v->retry_count;
    t.signed_by = owned(v->signed_by);
    t.signature = owned(v->signature);
    t.signed_at = v->signed_at;
    t.updated_info_available = v->updated_info_available;
    t.updated_info_content = owned(v->updated_info_content);
    t.agent_occurrence_id = std::string(v->agent_occurrence_id);
    t.images = std::move(*images);
    return t;
  }
};

#undef TASK_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::tasks
