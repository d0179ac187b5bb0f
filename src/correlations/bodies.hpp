// The members of Store<Dialect> (store.hpp), written once over the dialect's
// CorrelationSql<Dialect> (`D` below): each checks its arguments, then runs its statements.
// Included by the dialect files alone, each of which defines its CorrelationSql and then
// instantiates the Store. A CorrelationSql has:
//   Session, open(backend, op)     the store session of TableStoreError, mapped by the dialect's mapper
//   kSql...                        the statements; kOp... the step names that prefix their failures
//   decode(row)                    a stored row as a Correlation
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
//   time(t), json(text), record_scope(s, fn)   binders, and the recording's transaction (SQLite)
//   Params, value(x), placeholder(n), kNoCondition   the pieces of the query's run-time statement
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "correlations/store.hpp"
#include "json/record.hpp"
#include "store/common/columns.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/row_json.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::correlations {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct CorrelationSql;

namespace bodies {

namespace domain = errors::domain;

// The JSON columns of a correlation as compact text (absent stays NULL).
struct EncodedJson {
  std::optional<std::string> request_data;
  std::optional<std::string> response_data;
  std::optional<std::string> tags;
};

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kCorrelations, std::move(message));
}

inline Result<void, TableStoreError> require_id(std::string_view correlation_id) {
  return require_text(domain::kCorrelations, "correlation_id", correlation_id);
}

}  // namespace bodies

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::record(const Correlation& correlation) {
  using D = CorrelationSql<Dialect>;
  if (auto ok = validate_correlation(correlation); !ok) return fail(std::move(ok.error()));
  const Correlation c = truncated_to_micros(correlation);
  bodies::EncodedJson j;
  for (auto [from, to] : {std::pair{&c.request_data, &j.request_data}, std::pair{&c.response_data, &j.response_data},
                          std::pair{&c.tags, &j.tags}}) {
    auto text = encode_json_column(bodies::domain::kCorrelations, *from);
    if (!text) return fail(std::move(text.error()));
    *to = std::move(*text);
  }
  auto session = D::open(b, D::kOpRecordBegin);
  if (!session) return fail(std::move(session.error()));
  return D::record_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    auto n = s.exec(store::same_steps(D::kOpRecord), D::kSqlRecord, std::string_view(c.correlation_id),
                    std::string_view(c.service_type), std::string_view(c.handler_name), std::string_view(c.action_type),
                    D::json(j.request_data), D::json(j.response_data), as_sql_str(c.status), D::time(c.created_at),
                    D::time(c.updated_at), as_sql_str(c.correlation_type), D::time(c.timestamp), c.metric_name,
                    c.metric_value, c.log_level, c.trace_id, c.span_id, c.parent_span_id, D::json(j.tags),
                    as_sql_str(c.retention_policy), std::string_view(c.agent_occurrence_id));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<Correlation>, TableStoreError> Store<Dialect>::get(std::string_view correlation_id) {
  using D = CorrelationSql<Dialect>;
  if (auto ok = bodies::require_id(correlation_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpGet), D::kSqlGet, D::decode, correlation_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(std::string_view correlation_id, CorrelationStatus status,
                                                            const std::optional<json::Value>& response_data) {
  using D = CorrelationSql<Dialect>;
  if (auto ok = bodies::require_id(correlation_id); !ok) return fail(std::move(ok.error()));
  if (response_data && json_contains_nul(*response_data)) {
    return fail(bodies::invalid("response_data contains U+0000"));
  }
  auto encoded = encode_json_column(bodies::domain::kCorrelations, response_data);
  if (!encoded) return fail(std::move(encoded.error()));
  const json::Timestamp now = store::now_utc();
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  // A given JSON null is bound as the JSON text null, never as SQL NULL, so COALESCE keeps the
  // stored value only when no response was given.
  auto n = s->exec(store::same_steps(D::kOpUpdateStatus), D::kSqlUpdateStatus, as_sql_str(status), D::time(now),
                   D::json(*encoded), correlation_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::string, TableStoreError> Store<Dialect>::query_json(const CorrelationFilter& f,
                                                                const std::optional<CorrelationCursor>& cursor,
                                                                std::int64_t limit) {
  using D = CorrelationSql<Dialect>;
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(bodies::invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  if (cursor && cursor->version != "v1") {
    return fail(bodies::invalid(fmt::fill("CorrelationCursor version {} unsupported", cursor->version)));
  }
  // Bound texts cannot carry U+0000 on PostgreSQL; refused alike on both backends.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(f.service_type) || has_nul(f.trace_id) || has_nul(f.metric_name) || has_nul(f.agent_occurrence_id) ||
      (cursor && text_contains_nul(cursor->last_id))) {
    return fail(bodies::invalid("correlation query argument contains U+0000"));
  }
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
  auto listed = row_json::page_rows_json<D>(b, D::kOpQuery, sql, static_cast<std::size_t>(limit), q.params);
  if (!listed) return fail(std::move(listed.error()));
  return row_json::page_text<CorrelationCursor>(std::move(*listed), limit);
}

}  // namespace quarn::correlations
