/*
 * Turns the three correlation vocabularies into words and back, checks a record before it is
 * stored, cuts its times to microseconds and encodes it as JSON. Words and JSON alike come from
 * the Describe tables in the header, so one spelling serves SQL columns, method arguments and
 * JSON. The functions share no state, and validation reports a refusal as a value in the
 * correlations domain.
 */
#include "correlations/correlation.hpp"

#include <utility>

#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"

namespace quarn::correlations {
namespace {

using errors::TableStoreError;
namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kCorrelations, std::move(message));
}

// An absent optional counts as free of U+0000, so unset fields never cause a refusal.
bool opt_has_nul(const std::optional<std::string>& s) { return s && text_contains_nul(*s); }
bool opt_has_nul(const std::optional<json::Value>& v) { return v && json_contains_nul(*v); }

}  // namespace

// The word written to SQL is the JSON wire name, and kCorrelationRow reads it back through the
// parse functions below. Changing a word in a Describe table therefore leaves rows stored under
// the old word unreadable.
std::string_view as_sql_str(CorrelationStatus s) { return json::wire_name(s); }
std::string_view as_sql_str(CorrelationType t) { return json::wire_name(t); }
std::string_view as_sql_str(CorrelationRetentionPolicy p) { return json::wire_name(p); }

std::optional<CorrelationStatus> parse_correlation_status(std::string_view text) {
  return json::from_wire_name<CorrelationStatus>(text);
}
std::optional<CorrelationType> parse_correlation_type(std::string_view text) {
  return json::from_wire_name<CorrelationType>(text);
}
std::optional<CorrelationRetentionPolicy> parse_correlation_retention_policy(std::string_view text) {
  return json::from_wire_name<CorrelationRetentionPolicy>(text);
}

// Checks run from cheap to broad: empty identifiers, then U+0000, then key length. A record with
// several faults reports just the first.
Result<void, TableStoreError> validate_correlation(const Correlation& c) {
  if (c.correlation_id.empty()) return fail(invalid("correlation_id required"));
  if (c.service_type.empty()) return fail(invalid("service_type required"));
  if (c.handler_name.empty()) return fail(invalid("handler_name required"));
  if (c.action_type.empty()) return fail(invalid("action_type required"));
  if (c.agent_occurrence_id.empty()) return fail(invalid("agent_occurrence_id required"));
  // PostgreSQL text and json cannot hold U+0000 and a bound text would be cut there; both
  // backends refuse it alike, before any storage work.
  if (text_contains_nul(c.correlation_id) || text_contains_nul(c.service_type) || text_contains_nul(c.handler_name) ||
      text_contains_nul(c.action_type) || text_contains_nul(c.agent_occurrence_id) || opt_has_nul(c.metric_name) ||
      opt_has_nul(c.log_level) || opt_has_nul(c.trace_id) || opt_has_nul(c.span_id) ||
      opt_has_nul(c.parent_span_id) || opt_has_nul(c.request_data) || opt_has_nul(c.response_data) ||
      opt_has_nul(c.tags)) {
    return fail(invalid("correlation contains U+0000"));
  }
  // The texts the table's indexes hold.
  for (const auto& too_long :
       {store::key_text_too_long({{"correlation_id", c.correlation_id},
                                  {"service_type", c.service_type},
                                  {"agent_occurrence_id", c.agent_occurrence_id}}),
        store::key_text_too_long("metric_name", c.metric_name), store::key_text_too_long("trace_id", c.trace_id),
        store::key_text_too_long("parent_span_id", c.parent_span_id)}) {
    // A set optional here carries the refusal message. The initializer list computes the four
    // results before the loop starts, and their order decides which is reported: an overlong
    // correlation_id comes before an overlong trace_id.
    if (too_long) return fail(invalid(*too_long));
  }
  return {};
}

// Works on its own copy and leaves an unset timestamp unset. A time ending in .1234567 becomes
// .123456: the rest is dropped, not rounded.
Correlation truncated_to_micros(Correlation c) {
  c.created_at = c.created_at.truncated_to_micros();
  c.updated_at = c.updated_at.truncated_to_micros();
  if (c.timestamp) c.timestamp = c.timestamp->truncated_to_micros();
  return c;
}

std::string correlation_to_json(const Correlation& c) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, c);
  return out;
}

}  // namespace quarn::correlations
