// The service correlation record: one row of the agents' correlation table, a service interaction,
// a metric point, a trace span or a log record told apart by its correlation type; its three
// vocabularies, the query's filter, cursor and page. Every form is read strictly (unknown members
// skipped, a repeated member refused) and written compactly in declaration order, absent optionals
// left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "store/common/row_columns.hpp"
#include "util/result.hpp"

namespace quarn::correlations {

enum class CorrelationStatus : std::uint8_t { Pending, Active, Completed, Failed, Cancelled };
enum class CorrelationType : std::uint8_t { ServiceInteraction, Metric, Trace, Log };
enum class CorrelationRetentionPolicy : std::uint8_t { Raw, Aggregated, Summary, RetainedIndefinitely };

std::string_view as_sql_str(CorrelationStatus s);
std::string_view as_sql_str(CorrelationType t);
std::string_view as_sql_str(CorrelationRetentionPolicy p);
// The whole text, byte for byte; other letter case or blanks give none.
std::optional<CorrelationStatus> parse_correlation_status(std::string_view text);
std::optional<CorrelationType> parse_correlation_type(std::string_view text);
std::optional<CorrelationRetentionPolicy> parse_correlation_retention_policy(std::string_view text);

struct Correlation {
  std::string correlation_id;
  std::string service_type;
  std::string handler_name;
  std::string action_type;
  std::optional<json::Value> request_data;
  std::optional<json::Value> response_data;
  CorrelationStatus status = CorrelationStatus::Pending;
  json::Timestamp created_at;
  json::Timestamp updated_at;
  CorrelationType correlation_type = CorrelationType::ServiceInteraction;
  std::optional<json::Timestamp> timestamp;
  std::optional<std::string> metric_name;
  std::optional<double> metric_value;
  std::optional<std::string> log_level;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> parent_span_id;
  std::optional<json::Value> tags;
  CorrelationRetentionPolicy retention_policy = CorrelationRetentionPolicy::Raw;
  std::string agent_occurrence_id;
};

// Required identifiers non-empty (blanks pass), ids within the key length, no U+0000 in any text
// or JSON string; the first failure, as invalid argument of the correlation store.
Result<void, errors::TableStoreError> validate_correlation(const Correlation& c);

// The correlation's times cut to whole microseconds, as both backends store them.
Correlation truncated_to_micros(Correlation c);

struct CorrelationFilter {
  std::optional<std::string> service_type;
  std::optional<CorrelationType> correlation_type;
  std::optional<std::string> trace_id;
  std::optional<std::string> metric_name;
  std::optional<std::string> agent_occurrence_id;
  std::optional<CorrelationRetentionPolicy> retention_policy;
  std::optional<json::Timestamp> timestamp_after;
  std::optional<json::Timestamp> timestamp_before;
  std::optional<json::Timestamp> updated_after;
  std::optional<json::Timestamp> updated_before;
};

struct CorrelationCursor {
  std::string version;
  json::Timestamp last_ts;
  std::string last_id;
};

struct CorrelationListPage {
  std::vector<Correlation> items;
  std::optional<CorrelationCursor> next_cursor;
};

std::string correlation_to_json(const Correlation& c);

}  // namespace quarn::correlations

// Each vocabulary reads its word as a JSON string or as the one-member object {"<word>": null}; null,
// a number, an array or an object of another shape is "expected value".
template <>
struct quarn::json::Describe<quarn::correlations::CorrelationStatus> {
  using S = quarn::correlations::CorrelationStatus;
  static constexpr auto def = json::string_enum<S>(
      "CorrelationStatus", json::wire("pending", S::Pending), json::wire("active", S::Active),
      json::wire("completed", S::Completed), json::wire("failed", S::Failed), json::wire("cancelled", S::Cancelled))
                                  .with_unit_object()
                                  .expected_value_on_other_objects();
};

template <>
struct quarn::json::Describe<quarn::correlations::CorrelationType> {
  using S = quarn::correlations::CorrelationType;
  static constexpr auto def = json::string_enum<S>(
      "CorrelationType", json::wire("service_interaction", S::ServiceInteraction), json::wire("metric", S::Metric),
      json::wire("trace", S::Trace), json::wire("log", S::Log))
                                  .with_unit_object()
                                  .expected_value_on_other_objects();
};

template <>
struct quarn::json::Describe<quarn::correlations::CorrelationRetentionPolicy> {
  using S = quarn::correlations::CorrelationRetentionPolicy;
  static constexpr auto def = json::string_enum<S>(
      "CorrelationRetentionPolicy", json::wire("raw", S::Raw), json::wire("aggregated", S::Aggregated),
      json::wire("summary", S::Summary), json::wire("retained_indefinitely", S::RetainedIndefinitely))
                                  .with_unit_object()
                                  .expected_value_on_other_objects();
};

template <>
struct quarn::json::Describe<quarn::correlations::Correlation> {
  using T = quarn::correlations::Correlation;
  // The positional form holds all twenty values (null for an unset optional).
  static constexpr unsigned kAll = json::kInEveryArray;
  static constexpr unsigned kDefault = json::kDefault | json::kInEveryArray;
  static constexpr auto def = json::record<T>(
      "Correlation", json::field("correlation_id", &T::correlation_id), json::field("service_type", &T::service_type),
      json::field("handler_name", &T::handler_name), json::field("action_type", &T::action_type),
      json::field("request_data", &T::request_data, kAll), json::field("response_data", &T::response_data, kAll),
      json::field("status", &T::status, kDefault), json::field("created_at", &T::created_at),
      json::field("updated_at", &T::updated_at), json::field("correlation_type", &T::correlation_type, kDefault),
      json::field("timestamp", &T::timestamp, kAll), json::field("metric_name", &T::metric_name, kAll),
      json::field("metric_value", &T::metric_value, kAll), json::field("log_level", &T::log_level, kAll),
      json::field("trace_id", &T::trace_id, kAll), json::field("span_id", &T::span_id, kAll),
      json::field("parent_span_id", &T::parent_span_id, kAll), json::field("tags", &T::tags, kAll),
      json::field("retention_policy", &T::retention_policy, kDefault),
      json::field("agent_occurrence_id", &T::agent_occurrence_id));
};

template <>
struct quarn::json::Describe<quarn::correlations::CorrelationFilter> {
  using T = quarn::correlations::CorrelationFilter;
  static constexpr auto def = json::record<T>(
      "CorrelationFilter", json::field("service_type", &T::service_type),
      json::field("correlation_type", &T::correlation_type), json::field("trace_id", &T::trace_id),
      json::field("metric_name", &T::metric_name), json::field("agent_occurrence_id", &T::agent_occurrence_id),
      json::field("retention_policy", &T::retention_policy), json::field("timestamp_after", &T::timestamp_after),
      json::field("timestamp_before", &T::timestamp_before), json::field("updated_after", &T::updated_after),
      json::field("updated_before", &T::updated_before));
};

template <>
struct quarn::json::Describe<quarn::correlations::CorrelationCursor> {
  using T = quarn::correlations::CorrelationCursor;
  static constexpr auto def =
      json::record<T>("CorrelationCursor", json::field("version", &T::version),
                      json::field("last_ts", &T::last_ts), json::field("last_id", &T::last_id));
};

template <>
struct quarn::json::Describe<quarn::correlations::CorrelationListPage> {
  using T = quarn::correlations::CorrelationListPage;
  static constexpr auto def = json::record<T>("CorrelationListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor));
};

namespace quarn::correlations {

// A stored correlation: its columns in the order every statement selects them
// (CORRELATION_COLUMNS in the dialect files), each with the member it fills.
inline constexpr auto kCorrelationRow = [] {
  namespace r = store::rows;
  using T = Correlation;
  return r::describe(
      errors::domain::kCorrelations, "updated_at", "correlation_id",
      r::col<r::Text>("correlation_id", &T::correlation_id), r::col<r::Text>("service_type", &T::service_type),
      r::col<r::Text>("handler_name", &T::handler_name), r::col<r::Text>("action_type", &T::action_type),
      r::col<r::OptJson>("request_data", &T::request_data), r::col<r::OptJson>("response_data", &T::response_data),
      r::col<r::Word<&parse_correlation_status>>("status", &T::status),
      r::col<r::Time>("created_at", &T::created_at), r::col<r::Time>("updated_at", &T::updated_at),
      r::col<r::Word<&parse_correlation_type>>("correlation_type", &T::correlation_type),
      r::col<r::OptTime>("timestamp", &T::timestamp), r::col<r::OptText>("metric_name", &T::metric_name),
      r::col<r::OptF64>("metric_value", &T::metric_value), r::col<r::OptText>("log_level", &T::log_level),
      r::col<r::OptText>("trace_id", &T::trace_id), r::col<r::OptText>("span_id", &T::span_id),
      r::col<r::OptText>("parent_span_id", &T::parent_span_id), r::col<r::OptJson>("tags", &T::tags),
      r::col<r::Word<&parse_correlation_retention_policy>>("retention_policy", &T::retention_policy),
      r::col<r::Text>("agent_occurrence_id", &T::agent_occurrence_id));
}();

}  // namespace quarn::correlations
