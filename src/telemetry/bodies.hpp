// The members of Store<Dialect> (store.hpp), written once over the dialect's TelemetrySql<Dialect>
// (`D` below): each checks its arguments and prepares what its statements bind, then runs them.
// Included by the dialect files alone, each of which defines its TelemetrySql and then
// instantiates the Store. A TelemetrySql has:
//   Session, Param, open(backend, op)   the store session of TelemetryError and its bound value type
//   kSql..., kOp..., kTag..., kLog...   statements, step names, writer tags, the log target
//   placeholder(n), id(o), uuid(u), time(t), json(text)   binders
//   insert_batch(backend, rows)         the batch write (one transaction, or one statement)
//   basic_aggregate(session, plan)      the raw figures of the window, those rows deleted with them
//   typed_figures(session, plan)        the source figures of a typed consolidation
//   labels_condition(n), labels_value   labels_contains as one condition over its one parameter
//   decode_*(row)                       the row readers (the shared ones in row_readers.hpp)
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/random.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "store/common/time.hpp"
#include "telemetry/store.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::telemetry {

// One observation as both backends write it: every check passed, every default filled in.
struct PreparedObservation {
  util::Uuid16 id{};
  std::string id_text;  // lower-case hyphenated
  std::string metric_name;
  std::string tenant_id;
  double value = 0;
  std::string labels_text;  // compact JSON
  json::Timestamp observed_at;
  json::Timestamp expires_at;
};

struct ListQuery {
  std::string tenant_id;
  std::optional<std::string> metric_name;
  std::optional<json::Timestamp> observed_after;
  std::optional<json::Timestamp> observed_before;
  // labels_contains as compact JSON when it names a member: every member it names must be in the
  // stored labels with an equal value.
  std::optional<std::string> labels_text;
  std::optional<json::Timestamp> cursor_ts;
  std::optional<util::Uuid16> cursor_id;
  std::int64_t limit = 0;
};

// A consolidation window cut to microseconds, with the texts the summaries and the edges carry.
struct Window {
  json::Timestamp start;
  json::Timestamp end;
  std::string start_text;  // six fraction digits and "Z": what summary times are compared with
  std::string end_text;
};

// One metric's figures of a window, as the aggregate statement answers them.
struct Aggregate {
  std::string metric_name;
  double sum = 0;
  double min = 0;
  double max = 0;
  double avg = 0;
  std::int64_t count = 0;
  std::int64_t unique_labels = 0;
};

// What the rollup reads of a node before it writes it.
struct StoredNode {
  std::int32_t version = 0;
  std::string node_type;
  std::string attributes;  // JSON text
};

struct RollupPlan {
  const ConsolidationRequest* req = nullptr;
  Window window;
  json::Timestamp now;
};

struct TypedPlan {
  TypedKind kind = TypedKind::Audit;
  const ConsolidationRequest* req = nullptr;
  Window window;
  json::Timestamp now;
};

// The source figures of a typed consolidation.
struct TypedFigures {
  std::vector<std::pair<std::string, std::int64_t>> histogram;
  std::int64_t total = 0;
  std::int64_t distinct = 0;  // audit actors, conversation actors
  double mean = 0;            // mean thought depth
};

// A dialect's statements, binders and the steps where the dialects differ; specialised in its
// dialect file.
template <class Dialect>
struct TelemetrySql;

namespace bodies {

#define QUARN_TELEMETRY_CHECK(expr)                                   \
  do {                                                                \
    if (auto ok_ = (expr); !ok_) return fail(std::move(ok_.error())); \
  } while (0)

inline TelemetryError invalid(std::string message) { return TelemetryError::invalid_argument(std::move(message)); }

inline Result<void, TelemetryError> refuse_nul(std::string_view what, std::string_view text) {
  if (text_contains_nul(text)) return fail(invalid(fmt::concat(what, " contains U+0000")));
  return {};
}

// The observations' and the locks' indexes hold the tenant and the metric name.
inline Result<void, TelemetryError> refuse_long_keys(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  if (auto too_long = store::key_text_too_long(texts)) return fail(invalid(std::move(*too_long)));
  return {};
}

// A new random version-4 UUID (a metric id or an edge id).
inline util::Uuid16 new_v4() {
  util::Uuid16 u{};
  if (auto r = crypto::random_fill(u); !r) {
    throw std::runtime_error(fmt::fill("could not retrieve random bytes for uuid: {}", r.error().display()));
  }
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

// The latest instant both backends hold and every text form can write.
inline constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z

inline Result<void, TelemetryError> in_range(std::string_view what, json::Timestamp t) {
  if (t.seconds > kLastSecond || t.seconds < -62135596800) {
    return fail(invalid(fmt::concat(what, " is out of range (years 1 to 9999 in UTC)")));
  }
  return {};
}

// The steps every observation passes, in one order for single writes and batches on both
// backends: tenant, name, U+0000, labels cap, metric id, expiry.
inline Result<PreparedObservation, TelemetryError> prepare(const MetricObservation& o, std::uint64_t cap) {
  if (o.tenant_id.empty()) return fail(invalid("tenant_id required"));
  if (o.metric_name.empty()) return fail(invalid("metric_name required"));
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", o.tenant_id));
  QUARN_TELEMETRY_CHECK(refuse_nul("metric_name", o.metric_name));
  QUARN_TELEMETRY_CHECK(refuse_long_keys({{"tenant_id", o.tenant_id}, {"metric_name", o.metric_name}}));
  if (json_contains_nul(o.labels)) return fail(invalid("labels contains U+0000"));
  PreparedObservation p;
  json::write_value(p.labels_text, o.labels);
  if (p.labels_text.size() > cap) {
    return fail(invalid(fmt::fill("labels too large: {} bytes exceeds cap of {}", p.labels_text.size(), cap)));
  }
  if (o.metric_id) {
    auto id = util::parse_uuid(*o.metric_id);
    if (!id) return fail(invalid("metric_id parse: " + id.error()));
    p.id = *id;
  } else {
    p.id = new_v4();
  }
  p.id_text = util::uuid_text(p.id);
  p.metric_name = o.metric_name;
  p.tenant_id = o.tenant_id;
  p.value = o.value;
  p.observed_at = o.observed_at.truncated_to_micros();
  QUARN_TELEMETRY_CHECK(in_range("observed_at", p.observed_at));
  if (o.expires_at) {
    p.expires_at = o.expires_at->truncated_to_micros();
  } else {
    p.expires_at = json::Timestamp{p.observed_at.seconds + 86400, p.observed_at.nanos};
  }
  QUARN_TELEMETRY_CHECK(in_range("expires_at", p.expires_at));
  return p;
}

inline Window window_of(json::Timestamp start, json::Timestamp end) {
  Window w;
  w.start = start.truncated_to_micros();
  w.end = end.truncated_to_micros();
  w.start_text = compare_time_text(w.start);
  w.end_text = compare_time_text(w.end);
  return w;
}

// The read window: cut to microseconds like every instant that enters, then from before to.
inline Result<Window, TelemetryError> read_window(json::Timestamp from, json::Timestamp to) {
  Window w = window_of(from, to);
  QUARN_TELEMETRY_CHECK(in_range("from", w.start));
  QUARN_TELEMETRY_CHECK(in_range("to", w.end));
  if (!(w.start < w.end)) {
    return fail(invalid(fmt::concat("from (", window_time_text(w.start), ") must be < to (", window_time_text(w.end),
                                    ")")));
  }
  return w;
}

// The listing's checks, in their order; then the query they allow, its instants cut to
// microseconds.
inline Result<ListQuery, TelemetryError> list_query(const MetricFilter& filter,
                                                    const std::optional<MetricCursor>& cursor, std::int64_t limit) {
  if (filter.tenant_id.empty()) return fail(invalid("tenant_id is required (no cross-tenant reads)"));
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", filter.tenant_id));
  if (filter.metric_name) QUARN_TELEMETRY_CHECK(refuse_nul("metric_name", *filter.metric_name));
  ListQuery q;
  q.tenant_id = filter.tenant_id;
  q.metric_name = filter.metric_name;
  if (filter.observed_after) q.observed_after = filter.observed_after->truncated_to_micros();
  if (filter.observed_before) q.observed_before = filter.observed_before->truncated_to_micros();
  if (filter.labels_contains) {
    const json::Object* o = filter.labels_contains->if_object();
    if (o == nullptr) return fail(invalid("labels_contains must be a JSON object"));
    if (json_contains_nul(*filter.labels_contains)) return fail(invalid("labels_contains contains U+0000"));
    if (!o->empty()) q.labels_text = json::to_text(*filter.labels_contains);
  }
  if (cursor) {
    if (cursor->version != "v1") {
      return fail(invalid(fmt::fill("MetricCursor version {} unsupported", cursor->version)));
    }
    auto id = util::parse_uuid(cursor->last_id);
    if (!id) return fail(invalid("last_id parse: " + id.error()));
    q.cursor_ts = cursor->last_ts.truncated_to_micros();
    q.cursor_id = *id;
  }
  q.limit = limit;
  return q;
}

// The request checks of every consolidation, then its window cut to microseconds, which must stay
// non-empty.
inline Result<Window, TelemetryError> checked_request(const ConsolidationRequest& req) {
  if (req.tenant_id.empty()) return fail(invalid("tenant_id required"));
  if (!(req.period_start < req.period_end)) return fail(invalid("period_end must be > period_start"));
  if (req.locked_by.empty()) return fail(invalid("locked_by required"));
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", req.tenant_id));
  QUARN_TELEMETRY_CHECK(refuse_nul("locked_by", req.locked_by));
  QUARN_TELEMETRY_CHECK(refuse_long_keys({{"tenant_id", req.tenant_id}}));
  Window w = window_of(req.period_start, req.period_end);
  if (!(w.start < w.end)) return fail(invalid("period_end must be > period_start"));
  QUARN_TELEMETRY_CHECK(in_range("period_start", w.start));
  QUARN_TELEMETRY_CHECK(in_range("period_end", w.end));
  return w;
}

inline constexpr std::string_view kTypedNodeTypes[] = {"task_summary", "conversation_summary", "trace_summary",
                                                       "audit_summary"};

// The attributes of the typed summary of `plan` from its source figures.
inline std::string typed_attributes(const TypedPlan& plan, const TypedFigures& f) {
  json::Object histogram;
  for (const auto& [key, count] : f.histogram) histogram.insert_or_assign(key, json::Value(count));
  const ConsolidationRequest& req = *plan.req;
  switch (plan.kind) {
    case TypedKind::Audit:
      return json::encode(AuditSummary{req.tenant_id, plan.window.start, plan.window.end, f.total,
                                       json::Value(std::move(histogram)), f.distinct, req.level});
    case TypedKind::Traces:
      return json::encode(TraceSummary{req.tenant_id, plan.window.start, plan.window.end, f.total,
                                       json::Value(std::move(histogram)), req.level});
    case TypedKind::Tasks:
      return json::encode(TaskSummary{req.tenant_id, plan.window.start, plan.window.end, f.total,
                                      json::Value(std::move(histogram)), f.mean, req.level});
    case TypedKind::Conversations:
      return json::encode(
          ConversationSummary{req.tenant_id, plan.window.start, plan.window.end, f.total, f.distinct, req.level});
  }
  return {};
}


// A window whose sum leaves the 8-byte floats: SQLite's sum becomes infinite, PostgreSQL's
// aggregate fails with an overflow; both answer this one error.
inline constexpr std::string_view kSumOverflow = "summary serialize: a sum is beyond the range of an 8-byte float";

inline Result<void, TelemetryError> finite_or_refused(const MetricSummary& s) {
  for (double v : {s.sum, s.min, s.max, s.avg}) {
    if (!std::isfinite(v)) return fail(TelemetryError::internal(std::string(kSumOverflow)));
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
Result<void, TelemetryError> Store<Dialect>::insert_one(const MetricObservation& obs, std::uint64_t labels_cap) {
  using D = TelemetrySql<Dialect>;
  auto p = bodies::prepare(obs, labels_cap);
  if (!p) return fail(std::move(p.error()));
  const PreparedObservation& o = *p;
  auto s = D::open(b, D::kOpRecord);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpRecord), D::kSqlInsert, D::id(o), std::string_view(o.metric_name),
                   std::string_view(o.tenant_id), o.value, D::json(o.labels_text), D::time(o.observed_at),
                   D::time(o.expires_at));
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
Result<std::uint64_t, TelemetryError> Store<Dialect>::insert_batch(const std::vector<MetricObservation>& observations,
                                                                   std::uint64_t labels_cap) {
  if (observations.empty()) return std::uint64_t{0};
  std::vector<PreparedObservation> rows;
  rows.reserve(observations.size());
  for (const MetricObservation& o : observations) {
    auto p = bodies::prepare(o, labels_cap);
    if (!p) return fail(std::move(p.error()));
    rows.push_back(std::move(*p));
  }
  return TelemetrySql<Dialect>::insert_batch(b, std::span<const PreparedObservation>(rows));
}

QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the placeholders' concatenation, inlined
template <class Dialect>
Result<MetricListPage, TelemetryError> Store<Dialect>::list(const MetricFilter& filter,
                                                           const std::optional<MetricCursor>& cursor,
                                                           std::int64_t limit) {
  using D = TelemetrySql<Dialect>;
  auto query = bodies::list_query(filter, cursor, limit);
  if (!query) return fail(std::move(query.error()));
  const ListQuery& q = *query;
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
  // The whole object is one parameter, so the statement is the same whatever its number of members.
  if (q.labels_text) {
    params.push_back(D::labels_value(*q.labels_text));
    where += " AND " + D::labels_condition(params.size());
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
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  auto rows = s->all(D::kOpList, sql, D::decode_observation, params);
  if (!rows) return fail(std::move(rows.error()));
  MetricListPage page;
  page.items = std::move(*rows);
  if (static_cast<std::int64_t>(page.items.size()) == limit) {
    const MetricObservation& last = page.items.back();
    page.next_cursor = MetricCursor{"v1", last.observed_at, last.metric_id.value_or(std::string())};
  }
  return page;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

template <class Dialect>
Result<ConsolidationOutcome, TelemetryError> Store<Dialect>::consolidate(const ConsolidationRequest& req) {
  using D = TelemetrySql<Dialect>;
  auto w = bodies::checked_request(req);
  if (!w) return fail(std::move(w.error()));
  const RollupPlan plan{&req, std::move(*w), json::now_utc()};
  auto session = D::open(b, "consolidate_period lock insert");
  if (!session) return fail(std::move(session.error()));
  auto& s = *session;

  // The lock row is committed before the rollup: a second worker sees it at once and answers
  // `ran` false instead of waiting for the rollup's transaction.
  ConsolidationOutcome out;
  auto stamp = s.one(store::same_steps("consolidate_period lock insert"), D::kSqlLockInsert, D::decode_stamp,
                     D::time(plan.window.start), D::time(plan.window.end), std::string_view(req.tenant_id),
                     std::string_view(req.locked_by));
  if (!stamp) return fail(std::move(stamp.error()));
  if (!*stamp) {
    auto taken = s.one(store::same_steps("consolidate_period stale-break"), D::kSqlLockStale, D::decode_stamp,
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
    return s.exec(store::same_steps("consolidate_period lock release"), D::kSqlLockRelease, D::time(plan.window.start),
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
          auto higher = tx.all(D::kOpHigher, D::kSqlHigherAggregate, D::decode_higher,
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
          auto stored =
              tx.one(store::same_steps(D::kOpReadVersion), D::kSqlReadNode, D::decode_node, std::string_view(id));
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
          auto n = tx.exec(store::same_steps("rollup upsert summary node"), D::kSqlUpsertSummary, std::string_view(id),
                           D::json(attributes), std::string_view(req.locked_by), D::time(plan.now), D::kTagSummary,
                           expected, level_token(req.level));
          if (!n) return fail(std::move(n.error()));
          // The read locked the node (or found none): only a writer that created it meanwhile can
          // make the guard miss, and then this run's figures would be lost, so nothing is kept.
          if (*n == 0) {
            return fail(TelemetryError::lock_contention(
                fmt::concat("summary node ", id, " was written by another writer during the consolidation")));
          }
          ++r.summaries_written;
          auto prior = tx.one(store::same_steps("rollup find prior summary"), D::kSqlPrior, D::decode_prior, level_token(req.level),
                              std::string_view(req.tenant_id), std::string_view(a.metric_name),
                              std::string_view(plan.window.start_text));
          if (!prior) return fail(std::move(prior.error()));
          if (*prior) {
            const std::string edge_attrs = bodies::edge_attributes(a.metric_name, plan);
            auto e = tx.exec(store::same_steps(D::kOpEdge), D::kSqlEdge, D::uuid_value(bodies::new_v4()),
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
Result<std::optional<MetricSummary>, TelemetryError> Store<Dialect>::get_summary(ConsolidationLevel level,
                                                                                std::string_view tenant_id,
                                                                                std::string_view metric_name,
                                                                                json::Timestamp period_start) {
  using D = TelemetrySql<Dialect>;
  QUARN_TELEMETRY_CHECK(bodies::refuse_nul("tenant_id", tenant_id));
  QUARN_TELEMETRY_CHECK(bodies::refuse_nul("metric_name", metric_name));
  const json::Timestamp start = period_start.truncated_to_micros();
  QUARN_TELEMETRY_CHECK(bodies::in_range("period_start", start));
  const std::string id = summary_node_id(level, tenant_id, metric_name, start);
  auto s = D::open(b, "get_summary");
  if (!s) return fail(std::move(s.error()));
  auto text = s->one(store::same_steps("get_summary"), D::kSqlGetSummary, D::decode_attributes, std::string_view(id));
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<MetricSummary>{};
  auto summary = json::decode<MetricSummary>(**text);
  if (!summary) {
    return fail(TelemetryError::backend(
        fmt::concat("MetricSummary decode: ", summary.error().message(), " (raw=", **text, ")")));
  }
  // Another pair's summary under the same id (a ":" in the tenant or the metric) is not this one.
  if (summary->tenant_id != tenant_id || summary->metric_name != metric_name) return std::optional<MetricSummary>{};
  return std::optional<MetricSummary>(std::move(*summary));
}

template <class Dialect>
Result<std::vector<MetricSummary>, TelemetryError> Store<Dialect>::query_summaries(ConsolidationLevel level,
                                                                                   std::string_view tenant_id,
                                                                                   json::Timestamp from,
                                                                                   json::Timestamp to) {
  using D = TelemetrySql<Dialect>;
  auto w = bodies::read_window(from, to);
  if (!w) return fail(std::move(w.error()));
  QUARN_TELEMETRY_CHECK(bodies::refuse_nul("tenant_id", tenant_id));
  auto s = D::open(b, store::first_step(D::kOpQuerySummaries));
  if (!s) return fail(std::move(s.error()));
  auto texts = s->all(D::kOpQuerySummaries, D::kSqlQuerySummaries, D::decode_attributes, level_token(level), tenant_id,
                      std::string_view(w->start_text), std::string_view(w->end_text));
  if (!texts) return fail(std::move(texts.error()));
  std::vector<MetricSummary> out;
  out.reserve(texts->size());
  for (const std::string& t : *texts) {
    auto summary = json::decode<MetricSummary>(t);
    if (!summary) {
      return fail(
          TelemetryError::backend(fmt::concat("MetricSummary decode: ", summary.error().message(), " (raw=", t, ")")));
    }
    out.push_back(std::move(*summary));
  }
  return out;
}

template <class Dialect>
Result<std::string, TelemetryError> Store<Dialect>::query_summary_nodes(std::string_view node_type,
                                                                       ConsolidationLevel level,
                                                                       std::string_view tenant_id,
                                                                       json::Timestamp from, json::Timestamp to) {
  using D = TelemetrySql<Dialect>;
  bool known = false;
  for (std::string_view t : bodies::kTypedNodeTypes) known = known || t == node_type;
  if (!known) return fail(bodies::invalid(fmt::concat("unknown summary node_type: ", node_type)));
  auto w = bodies::read_window(from, to);
  if (!w) return fail(std::move(w.error()));
  QUARN_TELEMETRY_CHECK(bodies::refuse_nul("tenant_id", tenant_id));
  auto s = D::open(b, store::first_step(D::kOpQuerySummaryNodes));
  if (!s) return fail(std::move(s.error()));
  auto texts = s->all(D::kOpQuerySummaryNodes, D::kSqlQuerySummaryNodes, D::decode_attributes, node_type,
                      level_token(level), tenant_id, std::string_view(w->start_text), std::string_view(w->end_text));
  if (!texts) return fail(std::move(texts.error()));
  std::string out = "[";
  for (const std::string& t : *texts) {
    auto v = json::parse(t);
    if (!v) {
      return fail(TelemetryError::backend(fmt::concat("attributes decode: ", v.error().message(), " (raw=", t, ")")));
    }
    if (out.size() > 1) out.push_back(',');
    json::write_value(out, *v);
  }
  out.push_back(']');
  return out;
}

template <class Dialect>
Result<std::vector<std::pair<std::string, std::int64_t>>, TelemetryError> Store<Dialect>::count_edges(
    json::Timestamp from, json::Timestamp to) {
  using D = TelemetrySql<Dialect>;
  auto w = bodies::read_window(from, to);
  if (!w) return fail(std::move(w.error()));
  auto s = D::open(b, store::first_step(D::kOpCountEdges));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpCountEdges, D::kSqlCountEdges, D::decode_relationship, D::time(w->start),
                D::time(w->end));
}

template <class Dialect>
Result<std::uint64_t, TelemetryError> Store<Dialect>::prune(ConsolidationLevel level, std::string_view tenant_id,
                                                            json::Timestamp before) {
  using D = TelemetrySql<Dialect>;
  QUARN_TELEMETRY_CHECK(bodies::refuse_nul("tenant_id", tenant_id));
  const Window cut = bodies::window_of(before, before);
  QUARN_TELEMETRY_CHECK(bodies::in_range("before", cut.start));
  auto session = D::open(b, D::kOpPruneBegin);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(
      D::kOpPruneBegin, D::kOpPruneCommit,
      [&](typename D::Session& tx) -> Result<std::uint64_t, TelemetryError> {
        auto victims = tx.all(D::kOpPruneVictims, D::kSqlPruneVictims, D::decode_victim,
                              level_token(level), tenant_id, std::string_view(cut.start_text));
        if (!victims) return fail(std::move(victims.error()));
        std::uint64_t deleted = 0;
        for (const std::string& id : *victims) {
          auto edges =
              tx.exec(store::same_steps("prune_summaries cascade edges"), D::kSqlPruneEdges, std::string_view(id));
          if (!edges) return fail(std::move(edges.error()));
          auto n = tx.exec(store::same_steps(D::kOpPruneNode), D::kSqlPruneNode, std::string_view(id));
          if (!n) return fail(std::move(n.error()));
          deleted += static_cast<std::uint64_t>(*n);
        }
        return deleted;
      });
}

template <class Dialect>
Result<TypedConsolidationOutcome, TelemetryError> Store<Dialect>::consolidate_typed(TypedKind kind,
                                                                                   const ConsolidationRequest& req) {
  using D = TelemetrySql<Dialect>;
  auto w = bodies::checked_request(req);
  if (!w) return fail(std::move(w.error()));
  const TypedPlan plan{kind, &req, std::move(*w), json::now_utc()};
  auto s = D::open(b, "typed upsert read version");
  if (!s) return fail(std::move(s.error()));
  auto figures = D::typed_figures(*s, plan);
  if (!figures) return fail(std::move(figures.error()));
  const std::string attributes = bodies::typed_attributes(plan, *figures);
  const std::string_view node_type = typed_node_type(plan.kind);
  const std::string id = typed_node_id(node_type, req.tenant_id, plan.window.start, req.level);
  auto version = s->one(store::same_steps("typed upsert read version"), D::kSqlTypedVersion, D::decode_version,
                        std::string_view(id));
  if (!version) return fail(std::move(version.error()));
  const std::string tag = fmt::concat(node_type, "_v1.6.2");
  auto n = s->exec(store::same_steps("typed upsert"), D::kSqlTypedUpsert, std::string_view(id), D::json(attributes),
                   std::string_view(req.locked_by), D::time(plan.now), std::string_view(tag), version->value_or(0),
                   level_token(req.level), node_type);
  if (!n) return fail(std::move(n.error()));
  return TypedConsolidationOutcome{*n > 0, figures->total};
}

#undef QUARN_TELEMETRY_CHECK

}  // namespace quarn::telemetry
