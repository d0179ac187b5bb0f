// The backend bodies of the trace analytics. The caller (store.cpp) has checked the arguments and
// resolved the scope; a body builds, runs and decodes its statements, and nothing more.
//
// `Bodies<Dialect>` is written once in generic.hpp over the dialect's `AnalyticsSql<Dialect>`
// (statements, binders, the stored-time reader) and instantiated in each dialect file (sqlite.cpp,
// postgres.cpp). Each body runs its statements back to back on one session (the SQLite
// connection's lock, or one pooled PostgreSQL client taken in a single attempt); a failure reads
// "<the operation's step>: <the client's text>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/records.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "reads/trace_rows.hpp"
#include "store/common/scope.hpp"

namespace quarn::analytics {

using Scope = std::optional<CallerScope>;
using errors::ReadError;
using reads::TraceFilter;

template <class Dialect>
struct Bodies {
  using Backend = typename Dialect::Backend;

  static Result<std::int64_t, ReadError> count_overrides(Backend& b, const TraceFilter& f, const Scope& s);
  static Result<std::int64_t, ReadError> count_identity_changes(Backend& b, const TraceFilter& f, const Scope& s);
  static Result<std::vector<AgentMean>, ReadError> agent_means(Backend& b, std::string_view domain,
                                                               const TimeWindow& w, DeviationMetric m,
                                                               const Scope& s);
  static Result<std::vector<AgentOverrides>, ReadError> agent_overrides(Backend& b, std::string_view domain,
                                                                        const TimeWindow& w, const Scope& s);
  static Result<std::vector<HashChainGap>, ReadError> hash_chain_gaps(Backend& b, std::string_view agent,
                                                                      const TimeWindow& w, const Scope& s);
  static Result<AuditChainAggregate, ReadError> audit_chain(Backend& b, const TraceFilter& f, bool with_gaps,
                                                            const Scope& s);
  static Result<ScrubCounts, ReadError> scrub_counts(Backend& b, const TimeWindow& w, const Scope& s);

  // The statement texts of count_overrides (over a WHERE text of the trace-filter builder) and of
  // the per-agent override counts (over the scope condition numbered from the fourth placeholder),
  // exactly as the bodies run them.
  static std::string count_overrides_sql(std::string_view where);
  static std::string override_counts_sql(std::string_view scope);
};

extern template struct Bodies<engine::SqliteDialect>;
extern template struct Bodies<engine::PostgresDialect>;

// The same texts by dialect, for the benchmark, which runs them beside the bodies.
namespace sqlite_body {
inline std::string count_overrides_sql(std::string_view where) {
  return Bodies<engine::SqliteDialect>::count_overrides_sql(where);
}
inline std::string override_counts_sql(std::string_view scope) {
  return Bodies<engine::SqliteDialect>::override_counts_sql(scope);
}
}  // namespace sqlite_body

namespace pg_body {
inline std::string count_overrides_sql(std::string_view where) {
  return Bodies<engine::PostgresDialect>::count_overrides_sql(where);
}
inline std::string override_counts_sql(std::string_view scope) {
  return Bodies<engine::PostgresDialect>::override_counts_sql(scope);
}
}  // namespace pg_body

}  // namespace quarn::analytics
