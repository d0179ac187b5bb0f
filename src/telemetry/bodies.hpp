// The members of Store<Dialect> (dialect.hpp), written once over the dialect's TelemetrySql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its TelemetrySql and then
// instantiates the Store. A TelemetrySql has:
//   Session, Param, open(backend, op)   the store session of TelemetryError and its bound value type
//   kSql..., kOp..., kTag..., kLog...   statements, step names, writer tags, the log target
//   placeholder(n), id(o), uuid(u), time(t), json(text)   binders
//   insert_batch(backend, rows)         the batch write (one transaction, or one statement)
//   basic_aggregate(session, plan)      the raw figures of the window, those rows deleted with them
//   label_condition(...)                one labels_contains member as SQL and its two values
//   decode_*(row)                       the row readers (the shared ones in row_readers.hpp)
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "telemetry/dialect.hpp"
#include "telemetry/row_readers.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::telemetry {
namespace bodies {

inline Result<void, TelemetryError> finite_or_refused(const MetricSummary& s) {
  for (double v : {s.sum, s.min, s.max, s.avg}) {
    if (!std::isfinite(v)) {
      return fail(TelemetryError::internal(fmt::concat("summary serialize: the figures of metric ", s.metric_name,
                                                       " are not finite (the sum overflowed)")));
    }
  }
  return {};
}

// The summary one aggregate row gives for the plan's window and level.
inline MetricSummary summary_of(const Aggregate& a, const RollupPlan& plan) {
  MetricSummary s;
  s.metric_name = a.metric_name;
  s.tenant_id = plan.req->tenant_id;
  s.period_start = plan.window.start;
  s.period_end = plan.window.end;
  s.sum = a.sum;
  s.min = a.min;
  s.max = a.max;
  s.count = a.count;
  s.unique_label_combinations = a.unique_labels;
  s.avg = a.count >= 1 ? a.sum / static_cast<double>(a.count) : 0.0;
  if (plan.req->level == ConsolidationLevel::Basic) s.avg = a.avg;
  s.consolidation_level = plan.req->level;
  return s;
}

// A basic rerun over late rows: the stored summary and this run's figures as one. The distinct
// label count becomes the sum of the runs' counts, an upper bound of the distinct label sets.
inline MetricSummary merged(const MetricSummary& stored, const MetricSummary& fresh) {
  MetricSummary m = fresh;
  m.sum = stored.sum + fresh.sum;
  m.min = std::min(stored.min, fresh.min);
  m.max = std::max(stored.max, fresh.max);
  m.count = stored.count + fresh.count;
  m.unique_label_combinations = stored.unique_label_combinations + fresh.unique_label_combinations;
  m.avg = m.count >= 1 ? m.sum / static_cast<double>(m.count) : 0.0;
  m.period_end = std::max(stored.period_end, fresh.period_end);
  return m;
}

// Whether a stored node is the summary of this pair: node ids escape nothing, so a ":" in a tenant
// or metric name can give the id of another pair's summary, which is never read or written in its
// place.
inline bool holds_pair(const StoredNode& node, std::string_view tenant_id, std::string_view metric_name) {
  if (node.node_type != "tsdb_summary") return false;
  auto v = json::parse(node.attributes);
  if (!v || !v->is_object()) return false;
  const json::Value* t = v->get("tenant_id");
  const json::Value* m = v->get("metric_name");
  return t && m && t->as_string() == tenant_id && m->as_string() == metric_name;
}

inline std::string edge_attributes(const std::string& metric_name, const RollupPlan& plan) {
  json::Object o;
  o.insert_or_assign("metric_name", json::Value(metric_name));
  o.insert_or_assign("period_start", json::Value(plan.window.start_text));
  o.insert_or_assign("tenant_id", json::Value(plan.req->tenant_id));
  return json::to_text(json::Value(std::move(o)));
}

}  // namespace bodies

template <class Dialect>
Result<void, TelemetryError> Store<Dialect>::insert_one(Backend& b, const PreparedObservation& o) {
  using D = TelemetrySql<Dialect>;
  auto s = D::open(b, D::kOpRecord);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpRecord, D::kSqlInsert, D::id(o), std::string_view(o.metric_name),
                   std::string_view(o.tenant_id), o.value, D::json(o.labels_text), D::time(o.observed_at),
                   D::time(o.expires_at));
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
Result<std::uint64_t, TelemetryError> Store<Dialect>::insert_batch(Backend& b,
                                                                   std::span<const PreparedObservation> rows) {
  return TelemetrySql<Dialect>::insert_batch(b, rows);
}

template <class Dialect>
Result<std::vector<MetricObservation>, TelemetryError> Store<Dialect>::list(Backend& b, const ListQuery& q) {
  using D = TelemetrySql<Dialect>;
  std::vector<typename D::Param> params;
  std::string where = "tenant_id = " + D::placeholder(1);
  params.push_back(D::value(q.tenant_id));
  auto add = [&](std::string_view column_op, typename D::Param p) {
    params.push_back(std::move(p));
    where += fmt::concat(" AND ", column_op, D::placeholder(params.size()));
  };
  if (q.metric_name) add("metric_name = ", D::value(*q.metric_name));
  if (q.observed_after) add("observed_at >= ", D::time_value(*q.observed_after));
  if (q.observed_before) add("observed_at < ", D::time_value(*q.observed_before));
  for (const LabelCondition& c : q.labels) {
    const std::size_t k = params.size() + 1;
    where += " AND " + D::label_condition(k, k + 1, c.value);
    params.push_back(D::value(c.key));
    params.push_back(D::label_value(c.value));
  }
  if (q.cursor_ts && q.cursor_id) {
    const std::size_t n = params.size() + 1;
    where += D::cursor_condition(n, n + 1);
    params.push_back(D::time_value(*q.cursor_ts));
    params.push_back(D::uuid_value(*q.cursor_id));
  }
  params.push_back(D::value(q.limit));
  const std::string sql = fmt::concat(D::kSqlListHead, where, " ORDER BY observed_at DESC, metric_id DESC LIMIT ",
                                      D::limit_placeholder(params.size()));
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, sql, D::decode_observation, params);
}

template <class Dialect>
Result<ConsolidationOutcome, TelemetryError> Store<Dialect>::consolidate(Backend& b, const RollupPlan& plan) {
  using D = TelemetrySql<Dialect>;
  const ConsolidationRequest& req = *plan.req;
  auto session = D::open(b, "consolidate_period lock insert");
  if (!session) return fail(std::move(session.error()));
  auto& s = *session;

  // The lock row is committed before the rollup: a second worker sees it at once and answers
  // `ran` false instead of waiting for the rollup's transaction.
  ConsolidationOutcome out;
  auto stamp = s.one("consolidate_period lock insert", D::kSqlLockInsert, D::decode_stamp, D::time(plan.window.start),
                     D::time(plan.window.end), std::string_view(req.tenant_id), std::string_view(req.locked_by));
  if (!stamp) return fail(std::move(stamp.error()));
  if (!*stamp) {
    auto taken = s.one("consolidate_period stale-break", D::kSqlLockStale, D::decode_stamp,
                       std::string_view(req.locked_by), D::time(plan.window.start), std::string_view(req.tenant_id));
    if (!taken) return fail(std::move(taken.error()));
    if (!*taken) return out;  // a fresh lock: another worker runs this window
    *stamp = std::move(*taken);
    out.broke_stale_lock = true;
    if (log::enabled(log::Level::Warn, D::kLogTarget)) {
      log::emit(log::Level::Warn, D::kLogTarget, D::kStaleMessage,
                {{"tenant_id", req.tenant_id}, {"period_start", plan.window.start_text}});
    }
  }
  // Only the row this call wrote is released: a stale holder whose row was taken over meanwhile
  // finds another locked_by or locked_at and leaves the new holder's row alone.
  auto release = [&]() {
    return s.exec("consolidate_period lock release", D::kSqlLockRelease, D::time(plan.window.start),
                  std::string_view(req.tenant_id), std::string_view(req.locked_by), D::stamp_value(**stamp));
  };

  auto rolled = s.transaction(
      "rollup begin", "rollup commit", [&](typename D::Session& tx) -> Result<ConsolidationOutcome, TelemetryError> {
        ConsolidationOutcome r;
        std::vector<Aggregate> rows;
        if (req.level == ConsolidationLevel::Basic) {
          auto raw = D::basic_aggregate(tx, plan);
          if (!raw) return fail(std::move(raw.error()));
          rows = std::move(*raw);
        } else {
          auto higher = tx.all("rollup higher tier", D::kSqlHigherAggregate, D::decode_higher,
                               level_token(source_level(req.level)), std::string_view(req.tenant_id),
                               std::string_view(plan.window.start_text), std::string_view(plan.window.end_text));
          if (!higher) return fail(std::move(higher.error()));
          rows = std::move(*higher);
        }
        for (const Aggregate& a : rows) {
          r.metrics_consolidated += a.count;
          if (req.level == ConsolidationLevel::Basic) r.raw_metrics_deleted += a.count;
          MetricSummary summary = bodies::summary_of(a, plan);
          const std::string id = summary_node_id(req.level, req.tenant_id, a.metric_name, plan.window.start);
          auto stored = tx.one("rollup read summary version", D::kSqlReadNode, D::decode_node, std::string_view(id));
          if (!stored) return fail(std::move(stored.error()));
          std::int32_t expected = 0;
          if (*stored) {
            if (!bodies::holds_pair(**stored, req.tenant_id, a.metric_name)) {
              return fail(TelemetryError::invalid_argument(
                  fmt::concat("summary node ", id, " holds another tenant or metric (\":\" in tenant_id or metric_name)")));
            }
            expected = (*stored)->version;
            if (req.level == ConsolidationLevel::Basic) {
              auto before = json::decode<MetricSummary>((*stored)->attributes);
              if (!before) {
                return fail(TelemetryError::backend(fmt::concat("MetricSummary decode: ", before.error().message(),
                                                                " (raw=", (*stored)->attributes, ")")));
              }
              summary = bodies::merged(*before, summary);
            }
          }
          if (auto ok = bodies::finite_or_refused(summary); !ok) return fail(std::move(ok.error()));
          const std::string attributes = metric_summary_to_json(summary);
          auto n = tx.exec("rollup upsert summary node", D::kSqlUpsertSummary, std::string_view(id),
                           D::json(attributes), std::string_view(req.locked_by), D::time(plan.now),
                           D::kTagSummary, expected, level_token(req.level));
          if (!n) return fail(std::move(n.error()));
          // The read locked the node (or found none): only a writer that created it meanwhile can
          // make the guard miss, and then this run's figures would be lost, so nothing is kept.
          if (*n == 0) {
            return fail(TelemetryError::lock_contention(
                fmt::concat("summary node ", id, " was written by another writer during the consolidation")));
          }
          ++r.summaries_written;
          auto prior = tx.one("rollup find prior summary", D::kSqlPrior, D::decode_text, level_token(req.level),
                              std::string_view(req.tenant_id), std::string_view(a.metric_name),
                              std::string_view(plan.window.start_text));
          if (!prior) return fail(std::move(prior.error()));
          if (*prior) {
            const std::string edge_attrs = bodies::edge_attributes(a.metric_name, plan);
            auto e = tx.exec("rollup write TEMPORAL_NEXT", D::kSqlEdge, D::uuid_value(bodies::new_edge_id()),
                             std::string_view(**prior), std::string_view(id), D::json(edge_attrs));
            if (!e) return fail(std::move(e.error()));
            r.edges_created += static_cast<std::int64_t>(*e);
          }
        }
        return r;
      });
  if (!rolled) {
    (void)release();
    return fail(std::move(rolled.error()));
  }
  if (auto released = release(); !released) return fail(std::move(released.error()));
  rolled->ran = true;
  rolled->broke_stale_lock = out.broke_stale_lock;
  return std::move(*rolled);
}

template <class Dialect>
Result<std::optional<std::string>, TelemetryError> Store<Dialect>::get_summary(Backend& b,
                                                                              const std::string& node_id) {
  using D = TelemetrySql<Dialect>;
  auto s = D::open(b, "get_summary");
  if (!s) return fail(std::move(s.error()));
  return s->one("get_summary", D::kSqlGetSummary, D::decode_text, std::string_view(node_id));
}

template <class Dialect>
Result<std::vector<std::string>, TelemetryError> Store<Dialect>::query_summaries(Backend& b, ConsolidationLevel level,
                                                                                 std::string_view tenant_id,
                                                                                 const Window& w) {
  using D = TelemetrySql<Dialect>;
  auto s = D::open(b, "query_summaries");
  if (!s) return fail(std::move(s.error()));
  return s->all("query_summaries", D::kSqlQuerySummaries, D::decode_text, level_token(level), tenant_id,
                std::string_view(w.start_text), std::string_view(w.end_text));
}

template <class Dialect>
Result<std::vector<std::string>, TelemetryError> Store<Dialect>::query_summary_nodes(Backend& b,
                                                                                     std::string_view node_type,
                                                                                     ConsolidationLevel level,
                                                                                     std::string_view tenant_id,
                                                                                     const Window& w) {
  using D = TelemetrySql<Dialect>;
  auto s = D::open(b, "query_summary_nodes");
  if (!s) return fail(std::move(s.error()));
  return s->all("query_summary_nodes", D::kSqlQuerySummaryNodes, D::decode_text, node_type, level_token(level),
                tenant_id, std::string_view(w.start_text), std::string_view(w.end_text));
}

template <class Dialect>
Result<std::vector<std::pair<std::string, std::int64_t>>, TelemetryError> Store<Dialect>::count_edges(
    Backend& b, const Window& w) {
  using D = TelemetrySql<Dialect>;
  auto s = D::open(b, "count_edges_by_relationship_in_window");
  if (!s) return fail(std::move(s.error()));
  return s->all("count_edges_by_relationship_in_window", D::kSqlCountEdges, D::decode_count, D::time(w.start),
                D::time(w.end));
}

template <class Dialect>
Result<std::uint64_t, TelemetryError> Store<Dialect>::prune(Backend& b, ConsolidationLevel level,
                                                            std::string_view tenant_id, const Window& before) {
  using D = TelemetrySql<Dialect>;
  auto session = D::open(b, "prune_summaries begin");
  if (!session) return fail(std::move(session.error()));
  return session->transaction(
      "prune_summaries begin", "prune_summaries commit",
      [&](typename D::Session& tx) -> Result<std::uint64_t, TelemetryError> {
        auto victims = tx.all("prune_summaries select victims", D::kSqlPruneVictims, D::decode_text,
                              level_token(level), tenant_id, std::string_view(before.start_text));
        if (!victims) return fail(std::move(victims.error()));
        std::uint64_t deleted = 0;
        for (const std::string& id : *victims) {
          auto edges = tx.exec("prune_summaries cascade edges", D::kSqlPruneEdges, std::string_view(id));
          if (!edges) return fail(std::move(edges.error()));
          auto n = tx.exec("prune_summaries delete node", D::kSqlPruneNode, std::string_view(id));
          if (!n) return fail(std::move(n.error()));
          deleted += static_cast<std::uint64_t>(*n);
        }
        return deleted;
      });
}

template <class Dialect>
Result<TypedConsolidationOutcome, TelemetryError> Store<Dialect>::consolidate_typed(Backend& b,
                                                                                   const TypedPlan& plan) {
  using D = TelemetrySql<Dialect>;
  const ConsolidationRequest& req = *plan.req;
  auto s = D::open(b, "typed upsert read version");
  if (!s) return fail(std::move(s.error()));
  auto figures = D::typed_figures(*s, plan);
  if (!figures) return fail(std::move(figures.error()));
  const std::string attributes = bodies::typed_attributes(plan, *figures);
  const std::string_view node_type = typed_node_type(plan.kind);
  const std::string id = typed_node_id(node_type, req.tenant_id, plan.window.start, req.level);
  auto version = s->one("typed upsert read version", D::kSqlTypedVersion, D::decode_version, std::string_view(id));
  if (!version) return fail(std::move(version.error()));
  const std::string tag = fmt::concat(node_type, "_v1.6.2");
  auto n = s->exec("typed upsert", D::kSqlTypedUpsert, std::string_view(id), D::json(attributes),
                   std::string_view(req.locked_by), D::time(plan.now), std::string_view(tag), version->value_or(0), level_token(req.level), node_type);
  if (!n) return fail(std::move(n.error()));
  return TypedConsolidationOutcome{*n > 0, figures->total};
}

}  // namespace quarn::telemetry
