// The backend-independent half of the telemetry store: argument rules, the preparation of what the
// bodies bind, one Store<Dialect> member run through engine::with_dialect, and the answers' forms.
#include "telemetry/store.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/random.hpp"
#include "store/common/columns.hpp"
#include "store/common/time.hpp"
#include "telemetry/dialect.hpp"
#include "util/fmt.hpp"

namespace quarn::telemetry {
namespace {

TelemetryError invalid(std::string message) { return TelemetryError::invalid_argument(std::move(message)); }

// The error names the field but not its value. Calls come after the emptiness checks where a
// caller has both, so an empty text passes here.
Result<void, TelemetryError> refuse_nul(std::string_view what, std::string_view text) {
  if (text_contains_nul(text)) return fail(invalid(fmt::concat(what, " contains U+0000")));
  return {};
}

// Returns from the enclosing function on failure, so it fits only functions whose result can be
// built from a failed TelemetryError. The do/while form makes it one statement, which lets
// list_metrics use it under an if without braces.
#define QUARN_TELEMETRY_CHECK(expr)                 \
  do {                                              \
    if (auto ok_ = (expr); !ok_) return fail(std::move(ok_.error())); \
  } while (0)

// Fills all 16 bytes at random, then overwrites the version and variant bits: 0xAB in byte 6
// becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. A failing random source throws instead of
// returning a TelemetryError, so the exception passes through prepare and new_edge_id to their
// callers.
util::Uuid16 new_v4() {
  util::Uuid16 u{};
  if (auto r = crypto::random_fill(u); !r) {
    throw std::runtime_error(fmt::fill("could not retrieve random bytes for uuid: {}", r.error().display()));
  }
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

// The latest instant both backends hold and every text form can write.
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z

// Both bounds are inclusive and only whole seconds are compared, so a fraction within the last
// second of year 9999 still passes.
Result<void, TelemetryError> in_range(std::string_view what, json::Timestamp t) {
  if (t.seconds > kLastSecond || t.seconds < -62135596800) {
    return fail(invalid(fmt::concat(what, " is out of range (years 1 to 9999 in UTC)")));
  }
  return {};
}

// The steps every observation passes, in one order for single writes and batches on both
// backends: tenant, name, U+0000, labels cap, metric id, expiry.
Result<PreparedObservation, TelemetryError> prepare(const MetricObservation& o, std::uint64_t cap) {
  if (o.tenant_id.empty()) return fail(invalid("tenant_id required"));
  if (o.metric_name.empty()) return fail(invalid("metric_name required"));
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", o.tenant_id));
  QUARN_TELEMETRY_CHECK(refuse_nul("metric_name", o.metric_name));
  // Looks at the JSON value and not at the written text, because JSON text spells U+0000 as an
  // escape and a search for the raw byte would miss it.
  if (json_contains_nul(o.labels)) return fail(invalid("labels contains U+0000"));
  PreparedObservation p;
  // The labels are serialised once: the text measured against the cap is the same text kept in the
  // prepared row. The cap counts bytes, not characters, and a text of exactly cap bytes passes.
  json::write_value(p.labels_text, o.labels);
  if (p.labels_text.size() > cap) {
    return fail(invalid(fmt::fill("labels too large: {} bytes exceeds cap of {}", p.labels_text.size(), cap)));
  }
  // An id given by the caller is kept, so only an observation without one gets a random id.
  if (o.metric_id) {
    auto id = util::parse_uuid(*o.metric_id);
    if (!id) return fail(invalid("metric_id parse: " + id.error()));
    p.id = *id;
  } else {
    p.id = new_v4();
  }
  // Written from the parsed bytes and not copied from the caller's string, so the text and binary
  // forms name the same id however the caller spelled it.
  p.id_text = util::uuid_text(p.id);
  p.metric_name = o.metric_name;
  p.tenant_id = o.tenant_id;
  p.value = o.value;
  // The cut comes before the range check and before the default expiry, so both work on the
  // instant that is kept.
  p.observed_at = o.observed_at.truncated_to_micros();
  QUARN_TELEMETRY_CHECK(in_range("observed_at", p.observed_at));
  if (o.expires_at) {
    p.expires_at = o.expires_at->truncated_to_micros();
  } else {
    // Without an explicit expiry the row expires 86400 seconds, one day, after it was observed:
    // 1000 gives 87400, with the same fraction. The range check on observed_at has already run, so
    // this addition cannot overflow.
    p.expires_at = json::Timestamp{p.observed_at.seconds + 86400, p.observed_at.nanos};
  }
  // Needed for the default expiry too: an observation on the last day of year 9999 passes its own
  // check, but one day later is out of range and the whole observation is refused.
  QUARN_TELEMETRY_CHECK(in_range("expires_at", p.expires_at));
  return p;
}

// Builds the texts from the cut instants, so both forms of a bound agree. It checks neither range
// nor order; that is left to the callers, and prune_summaries relies on it by passing the same
// instant twice.
Window window_of(json::Timestamp start, json::Timestamp end) {
  Window w;
  w.start = start.truncated_to_micros();
  w.end = end.truncated_to_micros();
  w.start_text = compare_time_text(w.start);
  w.end_text = compare_time_text(w.end);
  return w;
}

// The read window: cut to microseconds like every instant that enters, then from before to.
Result<Window, TelemetryError> read_window(json::Timestamp from, json::Timestamp to) {
  Window w = window_of(from, to);
  QUARN_TELEMETRY_CHECK(in_range("from", w.start));
  QUARN_TELEMETRY_CHECK(in_range("to", w.end));
  // Compared after the cut, so two instants inside the same microsecond, such as 100 ns and 900 ns
  // past it, become equal and are refused.
  if (!(w.start < w.end)) {
    return fail(invalid(fmt::concat("from (", window_time_text(w.start), ") must be < to (", window_time_text(w.end),
                                    ")")));
  }
  return w;
}

// The request checks of every consolidation, then its window cut to microseconds, which must stay
// non-empty.
Result<Window, TelemetryError> checked_request(const ConsolidationRequest& req) {
  if (req.tenant_id.empty()) return fail(invalid("tenant_id required"));
  // Compares the instants as given. The second comparison below is still needed, since bounds at
  // 100 ns and 900 ns are in order here but both become 0 once cut to microseconds.
  if (!(req.period_start < req.period_end)) return fail(invalid("period_end must be > period_start"));
  if (req.locked_by.empty()) return fail(invalid("locked_by required"));
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", req.tenant_id));
  QUARN_TELEMETRY_CHECK(refuse_nul("locked_by", req.locked_by));
  Window w = window_of(req.period_start, req.period_end);
  if (!(w.start < w.end)) return fail(invalid("period_end must be > period_start"));
  QUARN_TELEMETRY_CHECK(in_range("period_start", w.start));
  QUARN_TELEMETRY_CHECK(in_range("period_end", w.end));
  return w;
}

}  // namespace

// ---- the labels cap ---------------------------------------------------------------------------

std::optional<std::uint64_t> parse_labels_cap(std::string_view text) {
  // Drops one leading plus only: "+5" gives 5, while "+" is then empty and "++5" meets a
  // non-digit, so both give no value. Spaces and a minus sign are refused the same way.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit of 5
    // gives exactly the 64-bit maximum and passes; a 6 lowers the quotient by one and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t read_labels_cap() {
  const char* raw = std::getenv(std::string(kLabelsCapVariable).c_str());
  if (raw == nullptr) return kDefaultLabelsCap;
  // An unset variable and one that does not parse both end in the default, without an error. "0"
  // does parse and is used as the cap, so it does not mean unlimited.
  return parse_labels_cap(raw).value_or(kDefaultLabelsCap);
}

// ---- observations -----------------------------------------------------------------------------

Result<void, TelemetryError> record_metric(const engine::BackendDispatch& b, const MetricObservation& obs,
                                           std::uint64_t labels_cap) {
  auto p = prepare(obs, labels_cap);
  if (!p) return fail(std::move(p.error()));
  // The type of the unnamed first parameter selects the Store<D> whose member runs, and backend is
  // the matching handle. The lambda holds p by reference, so the prepared row has to outlive the
  // call. The other functions here follow the same pattern.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::insert_one(backend, *p); });
}

Result<std::uint64_t, TelemetryError> record_metrics_batch(const engine::BackendDispatch& b,
                                                           const std::vector<MetricObservation>& observations,
                                                           std::uint64_t labels_cap) {
  // An empty batch is a success with count 0 and never reaches the backend.
  if (observations.empty()) return std::uint64_t{0};
  std::vector<PreparedObservation> rows;
  rows.reserve(observations.size());
  // Every row is prepared before the first insert, so one bad observation refuses the whole batch
  // with nothing written. The error is that of the first bad row in input order.
  for (const MetricObservation& o : observations) {
    auto p = prepare(o, labels_cap);
    if (!p) return fail(std::move(p.error()));
    rows.push_back(std::move(*p));
  }
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::insert_batch(backend, std::span<const PreparedObservation>(rows));
  });
}

Result<MetricListPage, TelemetryError> list_metrics(const engine::BackendDispatch& b, const MetricFilter& filter,
                                                    const std::optional<MetricCursor>& cursor, std::int64_t limit) {
  if (filter.tenant_id.empty()) return fail(invalid("tenant_id is required (no cross-tenant reads)"));
  // The message spells out its upper bound, so it has to change together with kMaxListLimit.
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", filter.tenant_id));
  if (filter.metric_name) QUARN_TELEMETRY_CHECK(refuse_nul("metric_name", *filter.metric_name));
  ListQuery q;
  q.tenant_id = filter.tenant_id;
  q.metric_name = filter.metric_name;
  // Filter bounds are cut like the stored instants, so both sides compare at microsecond
  // precision.
  if (filter.observed_after) q.observed_after = filter.observed_after->truncated_to_micros();
  if (filter.observed_before) q.observed_before = filter.observed_before->truncated_to_micros();
  if (filter.labels_contains) {
    const json::Object* o = filter.labels_contains->if_object();
    if (o == nullptr) return fail(invalid("labels_contains must be a JSON object"));
    if (json_contains_nul(*filter.labels_contains)) return fail(invalid("labels_contains contains U+0000"));
    // One condition per top-level member, with nested values kept whole: {"a":1,"b":{"c":2}} gives
    // two conditions, the second with the value {"c":2}. An empty object adds no condition.
    for (const auto& m : *o) q.labels.push_back(LabelCondition{m.key, m.value});
  }
  if (cursor) {
    // The version is checked before the other cursor fields are read, so a cursor of another
    // version is refused by its version and not by a misleading id error.
    if (cursor->version != "v1") {
      return fail(invalid(fmt::fill("MetricCursor version {} unsupported", cursor->version)));
    }
    auto id = util::parse_uuid(cursor->last_id);
    if (!id) return fail(invalid("last_id parse: " + id.error()));
    q.cursor_ts = cursor->last_ts.truncated_to_micros();
    q.cursor_id = *id;
  }
  q.limit = limit;
  auto rows = engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::list(backend, q); });
  if (!rows) return fail(std::move(rows.error()));
  MetricListPage page;
  page.items = std::move(*rows);
  // A full page is taken as a sign that more may follow. With 200 matching rows and a limit of
  // 100, the second page still carries a cursor and a third call returns an empty page without
  // one. As limit is at least 1, a full page is never empty and back() is valid.
  if (static_cast<std::int64_t>(page.items.size()) == limit) {
    const MetricObservation& last = page.items.back();
    page.next_cursor = MetricCursor{"v1", last.observed_at, last.metric_id.value_or(std::string())};
  }
  return page;
}

// ---- consolidation ----------------------------------------------------------------------------

Result<ConsolidationOutcome, TelemetryError> consolidate_period(const engine::BackendDispatch& b,
                                                                const ConsolidationRequest& req) {
  auto w = checked_request(req);
  if (!w) return fail(std::move(w.error()));
  // The plan points at the caller's request and does not own it, so it must not outlive this call.
  // The clock is read once here, giving the whole run a single time.
  RollupPlan plan{&req, std::move(*w), json::now_utc()};
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::consolidate(backend, plan); });
}

// ---- summary reads and pruning ----------------------------------------------------------------

Result<std::optional<MetricSummary>, TelemetryError> get_summary(const engine::BackendDispatch& b,
                                                                 ConsolidationLevel level, std::string_view tenant_id,
                                                                 std::string_view metric_name,
                                                                 json::Timestamp period_start) {
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", tenant_id));
  QUARN_TELEMETRY_CHECK(refuse_nul("metric_name", metric_name));
  // The id is computed from the cut start, matching the cut that checked_request applies to a
  // consolidation's period. An uncut start could lead to a different id.
  const json::Timestamp start = period_start.truncated_to_micros();
  QUARN_TELEMETRY_CHECK(in_range("period_start", start));
  const std::string id = summary_node_id(level, tenant_id, metric_name, start);
  auto text = engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get_summary(backend, id); });
  if (!text) return fail(std::move(text.error()));
  // A missing summary is a success holding an empty optional; a failed Result is kept for errors.
  if (!*text) return std::optional<MetricSummary>{};
  auto s = json::decode<MetricSummary>(**text);
  if (!s) {
    return fail(TelemetryError::backend(fmt::concat("MetricSummary decode: ", s.error().message(), " (raw=", **text,
                                                    ")")));
  }
  // Another pair's summary under the same id (a ":" in the tenant or the metric) is not this one.
  if (s->tenant_id != tenant_id || s->metric_name != metric_name) return std::optional<MetricSummary>{};
  return std::optional<MetricSummary>(std::move(*s));
}

Result<std::vector<MetricSummary>, TelemetryError> query_summaries(const engine::BackendDispatch& b,
                                                                   ConsolidationLevel level,
                                                                   std::string_view tenant_id, json::Timestamp from,
                                                                   json::Timestamp to) {
  auto w = read_window(from, to);
  if (!w) return fail(std::move(w.error()));
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", tenant_id));
  auto texts = engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::query_summaries(backend, level, tenant_id, *w); });
  if (!texts) return fail(std::move(texts.error()));
  std::vector<MetricSummary> out;
  out.reserve(texts->size());
  // One text that does not decode fails the whole read, with the raw text in the message, so a
  // caller never gets a silently shortened list. The order is the one the backend returned.
  for (const std::string& t : *texts) {
    auto s = json::decode<MetricSummary>(t);
    if (!s) {
      return fail(TelemetryError::backend(fmt::concat("MetricSummary decode: ", s.error().message(), " (raw=", t, ")")));
    }
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {

// The node types query_summary_nodes accepts. They must match the strings of typed_node_type: a
// kind added only there could not be queried here.
constexpr std::string_view kTypedNodeTypes[] = {"task_summary", "conversation_summary", "trace_summary",
                                                "audit_summary"};

}  // namespace

Result<std::string, TelemetryError> query_summary_nodes(const engine::BackendDispatch& b, std::string_view node_type,
                                                        ConsolidationLevel level, std::string_view tenant_id,
                                                        json::Timestamp from, json::Timestamp to) {
  bool known = false;
  for (std::string_view t : kTypedNodeTypes) known = known || t == node_type;
  if (!known) return fail(invalid(fmt::concat("unknown summary node_type: ", node_type)));
  auto w = read_window(from, to);
  if (!w) return fail(std::move(w.error()));
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", tenant_id));
  auto texts = engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::query_summary_nodes(backend, node_type, level, tenant_id, *w);
  });
  if (!texts) return fail(std::move(texts.error()));
  std::string out = "[";
  for (const std::string& t : *texts) {
    // Each text is parsed and written again instead of being pasted in, so a malformed one becomes
    // an error and cannot break the surrounding array.
    auto v = json::parse(t);
    if (!v) {
      return fail(TelemetryError::backend(fmt::concat("attributes decode: ", v.error().message(), " (raw=", t, ")")));
    }
    // A size above 1 means an element already follows the opening bracket, so the first gets no
    // comma. With no rows the result is "[]".
    if (out.size() > 1) out.push_back(',');
    json::write_value(out, *v);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<std::pair<std::string, std::int64_t>>, TelemetryError> count_edges_by_relationship(
    const engine::BackendDispatch& b, json::Timestamp from, json::Timestamp to) {
  auto w = read_window(from, to);
  if (!w) return fail(std::move(w.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::count_edges(backend, *w); });
}

Result<std::uint64_t, TelemetryError> prune_summaries(const engine::BackendDispatch& b, ConsolidationLevel level,
                                                      std::string_view tenant_id, json::Timestamp before) {
  QUARN_TELEMETRY_CHECK(refuse_nul("tenant_id", tenant_id));
  // A single cutoff carried in a Window so that its text form comes along. Both ends are equal,
  // which read_window would refuse, and checking the range of one end covers both.
  const Window cut = window_of(before, before);
  QUARN_TELEMETRY_CHECK(in_range("before", cut.start));
  return engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::prune(backend, level, tenant_id, cut); });
}

// ---- typed consolidations ---------------------------------------------------------------------

std::string_view typed_node_type(TypedKind k) {
  switch (k) {
    case TypedKind::Audit: return "audit_summary";
    case TypedKind::Traces: return "trace_summary";
    case TypedKind::Tasks: return "task_summary";
    case TypedKind::Conversations: return "conversation_summary";
  }
  // Reached only by a value that is no enumerator. A new kind without a case would also land here
  // and be labelled as an audit summary.
  return "audit_summary";
}

Result<TypedConsolidationOutcome, TelemetryError> consolidate_typed(const engine::BackendDispatch& b, TypedKind kind,
                                                                    const ConsolidationRequest& req) {
  auto w = checked_request(req);
  if (!w) return fail(std::move(w.error()));
  TypedPlan plan{kind, &req, std::move(*w), json::now_utc()};
  return engine::with_dialect(b,
                              [&]<class D>(D, auto& backend) { return Store<D>::consolidate_typed(backend, plan); });
}

namespace bodies {

// Gives code outside this file access to new_v4, which has internal linkage.
util::Uuid16 new_edge_id() { return new_v4(); }

// Turns the figures of one run into the JSON attributes of its summary. Each kind takes only the
// figures its type has room for: distinct goes to audit and conversations, mean to tasks, and the
// histogram to all but conversations. The period comes from the plan's cut window, not from the
// request's raw bounds.
std::string typed_attributes(const TypedPlan& plan, const TypedFigures& f) {
  json::Object histogram;
  // A key that occurs twice keeps its last count; the counts are not added up.
  for (const auto& [key, count] : f.histogram) histogram.insert_or_assign(key, json::Value(count));
  const ConsolidationRequest& req = *plan.req;
  switch (plan.kind) {
    case TypedKind::Audit:
      // The fields are filled by position, so reordering the members of a summary type can
      // silently swap values here, for example the two period bounds.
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

}  // namespace bodies

}  // namespace quarn::telemetry
