// The records of telemetry and of the time-series summaries: an observation with the listing's
// filter, cursor and page; the consolidation request and its level; the metric summary and the
// typed summaries held as graph node attributes; the outcomes. Every form is read strictly
// (unknown members skipped, a repeated member refused, the positional array form accepted) and
// written compactly in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::telemetry {

// ---- observations ---------------------------------------------------------------------------

struct MetricObservation {
  std::optional<std::string> metric_id;  // a UUID in any spelling; none: one is made when written
  std::string metric_name;
  std::string tenant_id;
  double value = 0;
  json::Value labels;  // any JSON value; absent reads as null
  json::Timestamp observed_at;
  std::optional<json::Timestamp> expires_at;  // none: observed_at plus one day when written
};

struct MetricFilter {
  std::string tenant_id;
  std::optional<std::string> metric_name;
  std::optional<json::Timestamp> observed_after;   // inclusive
  std::optional<json::Timestamp> observed_before;  // exclusive
  std::optional<json::Value> labels_contains;      // an object; null means absent
};

struct MetricCursor {
  std::string version;
  json::Timestamp last_ts;
  std::string last_id;
};

struct MetricListPage {
  std::vector<MetricObservation> items;
  std::optional<MetricCursor> next_cursor;  // left out of the JSON when absent
};

std::string metric_list_page_to_json(const MetricListPage& page);

// ---- consolidation ----------------------------------------------------------------------------

enum class ConsolidationLevel : std::uint8_t { Basic, Daily, Weekly, Monthly };

// "basic", "daily", "weekly", "monthly".
std::string_view level_token(ConsolidationLevel l);
// The exact token, byte for byte; anything else gives none.
std::optional<ConsolidationLevel> parse_level(std::string_view text);
// The level a summary of `l` is built from (basic has none: it reads raw observations).
ConsolidationLevel source_level(ConsolidationLevel l);

struct ConsolidationRequest {
  std::string tenant_id;
  json::Timestamp period_start;
  json::Timestamp period_end;
  std::string locked_by;
  ConsolidationLevel level = ConsolidationLevel::Basic;
};

struct MetricSummary {
  std::string metric_name;
  std::string tenant_id;
  json::Timestamp period_start;
  json::Timestamp period_end;
  double sum = 0;
  double min = 0;
  double max = 0;
  double avg = 0;
  std::int64_t count = 0;
  std::int64_t unique_label_combinations = 0;
  ConsolidationLevel consolidation_level = ConsolidationLevel::Basic;
};

std::string metric_summary_to_json(const MetricSummary& s);

struct ConsolidationOutcome {
  std::int64_t metrics_consolidated = 0;
  std::int64_t summaries_written = 0;
  std::int64_t edges_created = 0;
  std::int64_t raw_metrics_deleted = 0;
  bool ran = false;
  bool broke_stale_lock = false;
};

std::string consolidation_outcome_to_json(const ConsolidationOutcome& o);

struct TypedConsolidationOutcome {
  bool summary_written = false;
  std::int64_t source_rows = 0;
};

std::string typed_outcome_to_json(const TypedConsolidationOutcome& o);

// The typed summaries: attributes of one node per (kind, tenant, period start, level). The
// histograms are JSON objects from key to count.
struct AuditSummary {
  std::string tenant_id;
  json::Timestamp period_start;
  json::Timestamp period_end;
  std::int64_t total_events = 0;
  json::Value by_action_type;
  std::int64_t unique_actors = 0;
  ConsolidationLevel consolidation_level = ConsolidationLevel::Basic;
};

struct TraceSummary {
  std::string tenant_id;
  json::Timestamp period_start;
  json::Timestamp period_end;
  std::int64_t total_traces = 0;
  json::Value by_action_type;
  ConsolidationLevel consolidation_level = ConsolidationLevel::Basic;
};

struct TaskSummary {
  std::string tenant_id;
  json::Timestamp period_start;
  json::Timestamp period_end;
  std::int64_t total_tasks = 0;
  json::Value by_status;
  double mean_thought_depth = 0;
  ConsolidationLevel consolidation_level = ConsolidationLevel::Basic;
};

struct ConversationSummary {
  std::string tenant_id;
  json::Timestamp period_start;
  json::Timestamp period_end;
  std::int64_t total_messages = 0;
  std::int64_t unique_actors = 0;
  ConsolidationLevel consolidation_level = ConsolidationLevel::Basic;
};

// ---- the labels cap ---------------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultLabelsCap = 4096;
inline constexpr std::string_view kLabelsCapVariable = "QUARN_DIZOZIZ_TELEMETRY_MAX_LABELS_BYTES";

// An optional "+" then decimal digits up to 2^64 - 1; any other text gives none (the default).
std::optional<std::uint64_t> parse_labels_cap(std::string_view text);
// The cap the variable gives now. The environment is the interpreter's too (os.environ writes it
// under the interpreter lock), so this runs while the caller holds that lock: the method frame
// reads it once per call as it converts the arguments.
std::uint64_t read_labels_cap();

// ---- typed summaries --------------------------------------------------------------------------

enum class TypedKind : std::uint8_t { Audit, Traces, Tasks, Conversations };

// The node type a kind writes ("audit_summary", ...).
std::string_view typed_node_type(TypedKind k);

// ---- node ids and time texts ------------------------------------------------------------------

// A period start inside a node id: RFC 3339 with "+00:00", a fraction only when not zero (the
// instant is already cut to microseconds by every caller).
std::string node_id_time(json::Timestamp t);

// "tsdb:<level>:<tenant>:<metric>:<period start>". Nothing is escaped: a ":" inside the tenant or
// the metric can give the id of another pair, so readers and writers also compare the node's
// attributes with the pair they mean.
std::string summary_node_id(ConsolidationLevel level, std::string_view tenant_id, std::string_view metric_name,
                            json::Timestamp period_start);

// "tsdb:<node type>:<tenant>:<period start>", followed by "@<level>" above basic, so that the
// summaries of one kind, tenant and start keep one node per level.
std::string typed_node_id(std::string_view node_type, std::string_view tenant_id, json::Timestamp period_start,
                          ConsolidationLevel level);

// The form every summary time is bound and compared in: six fraction digits and "Z", the form the
// SQL expressions of the stores give the stored attribute texts (see sql_time.hpp).
std::string compare_time_text(json::Timestamp t);

// "YYYY-MM-DD HH:MM:SS[.fff] UTC" (the window check's message form).
std::string window_time_text(json::Timestamp t);

}  // namespace quarn::telemetry

template <>
struct quarn::json::Describe<quarn::telemetry::ConsolidationLevel> {
  using L = quarn::telemetry::ConsolidationLevel;
  static constexpr auto def =
      json::string_enum<L>("ConsolidationLevel", json::wire("basic", L::Basic), json::wire("daily", L::Daily),
                           json::wire("weekly", L::Weekly), json::wire("monthly", L::Monthly));
};

template <>
struct quarn::json::Describe<quarn::telemetry::MetricObservation> {
  using T = quarn::telemetry::MetricObservation;
  static constexpr auto def = json::record<T>(
      "MetricObservation", json::field("metric_id", &T::metric_id), json::field("metric_name", &T::metric_name),
      json::field("tenant_id", &T::tenant_id), json::field("value", &T::value),
      json::field("labels", &T::labels, json::kDefault), json::field("observed_at", &T::observed_at),
      json::field("expires_at", &T::expires_at));
};

template <>
struct quarn::json::Describe<quarn::telemetry::MetricFilter> {
  using T = quarn::telemetry::MetricFilter;
  static constexpr auto def = json::record<T>(
      "MetricFilter", json::field("tenant_id", &T::tenant_id), json::field("metric_name", &T::metric_name),
      json::field("observed_after", &T::observed_after), json::field("observed_before", &T::observed_before),
      json::field("labels_contains", &T::labels_contains));
};

template <>
struct quarn::json::Describe<quarn::telemetry::MetricCursor> {
  using T = quarn::telemetry::MetricCursor;
  static constexpr auto def =
      json::record<T>("MetricCursor", json::field("version", &T::version), json::field("last_ts", &T::last_ts),
                      json::field("last_id", &T::last_id));
};

template <>
struct quarn::json::Describe<quarn::telemetry::MetricListPage> {
  using T = quarn::telemetry::MetricListPage;
  static constexpr auto def = json::record<T>("MetricListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor));
};

template <>
struct quarn::json::Describe<quarn::telemetry::ConsolidationRequest> {
  using T = quarn::telemetry::ConsolidationRequest;
  static constexpr auto def = json::record<T>(
      "ConsolidationRequest", json::field("tenant_id", &T::tenant_id), json::field("period_start", &T::period_start),
      json::field("period_end", &T::period_end), json::field("locked_by", &T::locked_by),
      json::field("level", &T::level, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::telemetry::MetricSummary> {
  using T = quarn::telemetry::MetricSummary;
  static constexpr auto def = json::record<T>(
      "MetricSummary", json::field("metric_name", &T::metric_name), json::field("tenant_id", &T::tenant_id),
      json::field("period_start", &T::period_start), json::field("period_end", &T::period_end),
      json::field("sum", &T::sum), json::field("min", &T::min), json::field("max", &T::max),
      json::field("avg", &T::avg), json::field("count", &T::count),
      json::field("unique_label_combinations", &T::unique_label_combinations),
      json::field("consolidation_level", &T::consolidation_level, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::telemetry::ConsolidationOutcome> {
  using T = quarn::telemetry::ConsolidationOutcome;
  static constexpr auto def = json::record<T>(
      "ConsolidationOutcome", json::field("metrics_consolidated", &T::metrics_consolidated),
      json::field("summaries_written", &T::summaries_written), json::field("edges_created", &T::edges_created),
      json::field("raw_metrics_deleted", &T::raw_metrics_deleted), json::field("ran", &T::ran),
      json::field("broke_stale_lock", &T::broke_stale_lock));
};

template <>
struct quarn::json::Describe<quarn::telemetry::TypedConsolidationOutcome> {
  using T = quarn::telemetry::TypedConsolidationOutcome;
  static constexpr auto def =
      json::record<T>("TypedConsolidationOutcome", json::field("summary_written", &T::summary_written),
                      json::field("source_rows", &T::source_rows));
};

template <>
struct quarn::json::Describe<quarn::telemetry::AuditSummary> {
  using T = quarn::telemetry::AuditSummary;
  static constexpr auto def = json::record<T>(
      "AuditSummary", json::field("tenant_id", &T::tenant_id), json::field("period_start", &T::period_start),
      json::field("period_end", &T::period_end), json::field("total_events", &T::total_events),
      json::field("by_action_type", &T::by_action_type), json::field("unique_actors", &T::unique_actors),
      json::field("consolidation_level", &T::consolidation_level));
};

// Published as TracePeriodSummary: TraceSummary is also the trace listing's record.
template <>
struct quarn::json::Describe<quarn::telemetry::TraceSummary> {
  using T = quarn::telemetry::TraceSummary;
  static constexpr std::string_view shape_name = "TracePeriodSummary";
  static constexpr auto def = json::record<T>(
      "TraceSummary", json::field("tenant_id", &T::tenant_id), json::field("period_start", &T::period_start),
      json::field("period_end", &T::period_end), json::field("total_traces", &T::total_traces),
      json::field("by_action_type", &T::by_action_type),
      json::field("consolidation_level", &T::consolidation_level));
};

template <>
struct quarn::json::Describe<quarn::telemetry::TaskSummary> {
  using T = quarn::telemetry::TaskSummary;
  static constexpr auto def = json::record<T>(
      "TaskSummary", json::field("tenant_id", &T::tenant_id), json::field("period_start", &T::period_start),
      json::field("period_end", &T::period_end), json::field("total_tasks", &T::total_tasks),
      json::field("by_status", &T::by_status), json::field("mean_thought_depth", &T::mean_thought_depth),
      json::field("consolidation_level", &T::consolidation_level));
};

template <>
struct quarn::json::Describe<quarn::telemetry::ConversationSummary> {
  using T = quarn::telemetry::ConversationSummary;
  static constexpr auto def = json::record<T>(
      "ConversationSummary", json::field("tenant_id", &T::tenant_id), json::field("period_start", &T::period_start),
      json::field("period_end", &T::period_end), json::field("total_messages", &T::total_messages),
      json::field("unique_actors", &T::unique_actors),
      json::field("consolidation_level", &T::consolidation_level));
};
