// The row decoders of the per-trace summary projection and of the trace_llm_calls columns, one
// per dialect, shared by every read that selects them (the trace reads, the task listing, the
// LLM-call listing).
//
// They are strict: a stored time that does not parse fails the row ("datetime parse: ..."), as
// does a status or an event type outside its vocabulary, an attempt index outside 0..2^32-1 (on
// PostgreSQL a negative one), or a column of another type; nothing is read as "now" or as a
// default. A failure is the dialect's own error (SQLite) or its message (PostgreSQL), which the
// caller labels with its operation and step.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "errors/read.hpp"
#include "reads/trace_rows.hpp"
#include "store/postgres/client.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::reads {

namespace sqlite_body {

// The column numbers of the 34 summary columns in one statement, found by name once.
struct SummaryColumns {
  static constexpr std::size_t kCount = 34;
  std::array<int, kCount> at;

  static Result<SummaryColumns, store::SqliteError> of(const store::SqliteStatement& s);
};

Result<TraceSummary, store::SqliteError> decode_summary(const store::SqliteRow& row, const SummaryColumns& c);

// The column numbers of the 26 columns of kLlmCallColumns in one statement, found by name once.
struct LlmCallColumns {
  static constexpr std::size_t kCount = 26;
  std::array<int, kCount> at;

  static Result<LlmCallColumns, store::SqliteError> of(const store::SqliteStatement& s);
};

Result<TraceLlmCallRow, store::SqliteError> decode_llm_call(const store::SqliteRow& row, const LlmCallColumns& c);
// The same, the columns found by name for this row alone.
Result<TraceLlmCallRow, store::SqliteError> decode_llm_call(const store::SqliteRow& row);

// A row decoder for a session's one/all/each: it finds its columns by name on the statement's
// first row and reads that row and every later one by those numbers. One decoder serves one
// statement.
template <class Columns, class T, Result<T, store::SqliteError> (*Decode)(const store::SqliteRow&, const Columns&)>
class ByColumns {
 public:
  Result<T, store::SqliteError> operator()(const store::SqliteRow& row) {
    if (!columns_) {
      auto found = Columns::of(row);
      if (!found) return fail(std::move(found.error()));
      columns_ = *found;
    }
    return Decode(row, *columns_);
  }

 private:
  std::optional<Columns> columns_;
};

using SummaryRows = ByColumns<SummaryColumns, TraceSummary, &decode_summary>;
using LlmCallRows = ByColumns<LlmCallColumns, TraceLlmCallRow, &decode_llm_call>;

}  // namespace sqlite_body

namespace pg_body {

Result<TraceSummary, std::string> decode_summary(const store::pg::PgRow& row);
Result<TraceLlmCallRow, std::string> decode_llm_call(const store::pg::PgRow& row);

// The same two as a session's row decoders for a read: the message is the ReadError's text as it
// stands (kind read_backend).
Result<TraceSummary, errors::ReadError> summary_row(const store::pg::PgRow& row);
Result<TraceLlmCallRow, errors::ReadError> llm_call_row(const store::pg::PgRow& row);

}  // namespace pg_body

}  // namespace quarn::reads
