// The backend bodies of the trace reads. The caller (store.cpp) has resolved the scope and checked
// the arguments; a body only builds, runs and decodes its statements.
#pragma once

#include <string>
#include <vector>

#include "reads/store.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::reads {

using Scope = std::optional<CallerScope>;

namespace sqlite_body {
Result<std::int64_t, errors::ReadError> count_traces(store::SqliteBackend& b, const TraceFilter& f, const Scope& s);
Result<std::optional<TraceSummary>, errors::ReadError> get_trace_summary(store::SqliteBackend& b,
                                                                         std::string_view trace_id, const Scope& s);
Result<std::vector<TraceSummary>, errors::ReadError> list_trace_summaries(store::SqliteBackend& b,
                                                                          const TraceFilter& f,
                                                                          const std::optional<PageCursor>& cursor,
                                                                          std::int64_t limit, const Scope& s);
Result<std::optional<TraceDetail>, errors::ReadError> get_trace_detail(store::SqliteBackend& b,
                                                                       std::string_view trace_id, const Scope& s);
Result<std::vector<TraceEventRow>, errors::StoreError> fetch_trace_events_page(
    store::SqliteBackend& b, std::int64_t after_event_id, std::int64_t limit, std::optional<std::string_view> agent);
}  // namespace sqlite_body

namespace pg_body {
// The summary page's statement and its parameters, exactly as list_trace_summaries runs it (the
// trace benchmark runs the same text beside it through libpq).
struct PgStatement {
  std::string sql;
  std::vector<store::pg::PgParam> params;
};
PgStatement list_trace_summaries_statement(const TraceFilter& f, const std::optional<PageCursor>& cursor,
                                           std::int64_t limit, const Scope& s);
Result<std::int64_t, errors::ReadError> count_traces(store::pg::PostgresBackend& b, const TraceFilter& f,
                                                     const Scope& s);
Result<std::optional<TraceSummary>, errors::ReadError> get_trace_summary(store::pg::PostgresBackend& b,
                                                                         std::string_view trace_id, const Scope& s);
Result<std::vector<TraceSummary>, errors::ReadError> list_trace_summaries(store::pg::PostgresBackend& b,
                                                                          const TraceFilter& f,
                                                                          const std::optional<PageCursor>& cursor,
                                                                          std::int64_t limit, const Scope& s);
Result<std::optional<TraceDetail>, errors::ReadError> get_trace_detail(store::pg::PostgresBackend& b,
                                                                       std::string_view trace_id, const Scope& s);
Result<std::vector<TraceEventRow>, errors::StoreError> fetch_trace_events_page(
    store::pg::PostgresBackend& b, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string_view> agent);
}  // namespace pg_body

// The two dialects' bodies as one overload set, chosen by the backend's type (engine::with_dialect).
namespace bodies {
using pg_body::count_traces;
using pg_body::fetch_trace_events_page;
using pg_body::get_trace_detail;
using pg_body::get_trace_summary;
using pg_body::list_trace_summaries;
using sqlite_body::count_traces;
using sqlite_body::fetch_trace_events_page;
using sqlite_body::get_trace_detail;
using sqlite_body::get_trace_summary;
using sqlite_body::list_trace_summaries;
}  // namespace bodies

}  // namespace quarn::reads
