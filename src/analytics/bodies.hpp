// The backend bodies of the trace analytics. The caller (store.cpp) has checked the arguments and
// resolved the scope; a body builds, runs and decodes its statements, and nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/records.hpp"
#include "errors/read.hpp"
#include "reads/trace_rows.hpp"
#include "store/common/scope.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::analytics {

using Scope = std::optional<CallerScope>;
using errors::ReadError;
using reads::TraceFilter;

namespace sqlite_body {
// The statement texts of count_overrides (over a WHERE text of the trace-filter builder) and of
// the per-agent override counts (over the scope condition numbered from ?4), exactly as run.
std::string count_overrides_sql(std::string_view where);
std::string override_counts_sql(std::string_view scope);
Result<std::int64_t, ReadError> count_overrides(store::SqliteBackend& b, const TraceFilter& f, const Scope& s);
Result<std::int64_t, ReadError> count_identity_changes(store::SqliteBackend& b, const TraceFilter& f,
                                                       const Scope& s);
Result<std::vector<AgentMean>, ReadError> agent_means(store::SqliteBackend& b, std::string_view domain,
                                                      const TimeWindow& w, DeviationMetric m, const Scope& s);
Result<std::vector<AgentOverrides>, ReadError> agent_overrides(store::SqliteBackend& b, std::string_view domain,
                                                               const TimeWindow& w, const Scope& s);
Result<std::vector<HashChainGap>, ReadError> hash_chain_gaps(store::SqliteBackend& b, std::string_view agent,
                                                             const TimeWindow& w, const Scope& s);
Result<AuditChainAggregate, ReadError> audit_chain(store::SqliteBackend& b, const TraceFilter& f, bool with_gaps,
                                                   const Scope& s);
Result<ScrubCounts, ReadError> scrub_counts(store::SqliteBackend& b, const TimeWindow& w, const Scope& s);
}  // namespace sqlite_body

namespace pg_body {
// The same texts for PostgreSQL ($N placeholders).
std::string count_overrides_sql(std::string_view where);
std::string override_counts_sql(std::string_view scope);
Result<std::int64_t, ReadError> count_overrides(store::pg::PostgresBackend& b, const TraceFilter& f, const Scope& s);
Result<std::int64_t, ReadError> count_identity_changes(store::pg::PostgresBackend& b, const TraceFilter& f,
                                                       const Scope& s);
Result<std::vector<AgentMean>, ReadError> agent_means(store::pg::PostgresBackend& b, std::string_view domain,
                                                      const TimeWindow& w, DeviationMetric m, const Scope& s);
Result<std::vector<AgentOverrides>, ReadError> agent_overrides(store::pg::PostgresBackend& b,
                                                               std::string_view domain, const TimeWindow& w,
                                                               const Scope& s);
Result<std::vector<HashChainGap>, ReadError> hash_chain_gaps(store::pg::PostgresBackend& b, std::string_view agent,
                                                             const TimeWindow& w, const Scope& s);
Result<AuditChainAggregate, ReadError> audit_chain(store::pg::PostgresBackend& b, const TraceFilter& f,
                                                   bool with_gaps, const Scope& s);
Result<ScrubCounts, ReadError> scrub_counts(store::pg::PostgresBackend& b, const TimeWindow& w, const Scope& s);
}  // namespace pg_body

}  // namespace quarn::analytics
