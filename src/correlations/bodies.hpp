// The members of Store<Dialect> (dialect.hpp), written once over the dialect's
// CorrelationSql<Dialect> (`D` below). Included by the dialect files alone, each of which defines
// its CorrelationSql and then instantiates the Store. A CorrelationSql has:
//   Session, open(backend, op)     the store session of TableStoreError, mapped by the dialect's mapper
//   kSql...                        the statements; kOp... the step names that prefix their failures
//   decode(row)                    a stored row as a Correlation
//   time(t), json(text), record_scope(s, fn)   binders, and the recording's transaction (SQLite)
//   Params, value(x), placeholder(n), kNoCondition   the pieces of the query's run-time statement
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "correlations/dialect.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/row_json.hpp"

namespace quarn::correlations {

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::record(Backend& b, const Correlation& c, const EncodedJson& j) {
  using D = CorrelationSql<Dialect>;
  auto session = D::open(b, D::kOpRecordBegin);
  if (!session) return fail(std::move(session.error()));
  return D::record_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    auto n = s.exec(D::kOpRecord, D::kSqlRecord, std::string_view(c.correlation_id), std::string_view(c.service_type),
                    std::string_view(c.handler_name), std::string_view(c.action_type), D::json(j.request_data),
                    D::json(j.response_data), as_sql_str(c.status), D::time(c.created_at), D::time(c.updated_at),
                    as_sql_str(c.correlation_type), D::time(c.timestamp), c.metric_name, c.metric_value, c.log_level,
                    c.trace_id, c.span_id, c.parent_span_id, D::json(j.tags), as_sql_str(c.retention_policy),
                    std::string_view(c.agent_occurrence_id));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<Correlation>, TableStoreError> Store<Dialect>::get(Backend& b, std::string_view correlation_id) {
  using D = CorrelationSql<Dialect>;
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGet, D::kSqlGet, D::decode, correlation_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(Backend& b, std::string_view correlation_id,
                                                            CorrelationStatus status, json::Timestamp now,
                                                            const std::optional<std::string>& response_data) {
  using D = CorrelationSql<Dialect>;
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  // A given JSON null is bound as the JSON text null, never as SQL NULL, so COALESCE keeps the
  // stored value only when no response was given.
  auto n = s->exec(D::kOpUpdateStatus, D::kSqlUpdateStatus, as_sql_str(status), D::time(now),
                   D::json(response_data), correlation_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<row_json::Listed, TableStoreError> Store<Dialect>::query_json(Backend& b, const CorrelationFilter& f,
                                                                        const std::optional<CorrelationCursor>& cursor,
                                                                        std::int64_t limit) {
  using D = CorrelationSql<Dialect>;
  store::KeysetQuery<D> q;
  if (f.service_type) q.add("service_type = ", std::string_view(*f.service_type));
  if (f.correlation_type) q.add("correlation_type = ", as_sql_str(*f.correlation_type));
  if (f.trace_id) q.add("trace_id = ", std::string_view(*f.trace_id));
  if (f.metric_name) q.add("metric_name = ", std::string_view(*f.metric_name));
  if (f.agent_occurrence_id) q.add("agent_occurrence_id = ", std::string_view(*f.agent_occurrence_id));
  if (f.retention_policy) q.add("retention_policy = ", as_sql_str(*f.retention_policy));
  if (f.timestamp_after) q.add("timestamp >= ", f.timestamp_after->truncated_to_micros());
  if (f.timestamp_before) q.add("timestamp <= ", f.timestamp_before->truncated_to_micros());
  if (f.updated_after) q.add("updated_at >= ", f.updated_after->truncated_to_micros());
  if (f.updated_before) q.add("updated_at <= ", f.updated_before->truncated_to_micros());
  if (cursor) q.after("(updated_at, correlation_id)", cursor->last_ts.truncated_to_micros(), cursor->last_id);
  const std::string sql = q.sql(D::kListHead, "updated_at DESC, correlation_id DESC", limit);
  return row_json::page_rows_json<D>(b, D::kOpQuery, sql, static_cast<std::size_t>(limit), q.params);
}

}  // namespace quarn::correlations
