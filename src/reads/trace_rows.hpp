// The records the trace reads give back, the JSON texts they take and write, and the fixed SQL
// pieces every trace read shares: the event and LLM-call column lists and the per-trace summary
// projection of each dialect.
//
// Every record owns its texts. JSON results are compact, every member always written (null when
// absent), times in UTC as RFC 3339 ending in "Z" with 3, 6 or 9 fraction digits only when needed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/store/records.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "quarn/verify/trace.hpp"
#include "store/common/cursor.hpp"
#include "store/common/time.hpp"
#include "store/common/time_window.hpp"
#include "util/result.hpp"

namespace quarn::reads {

using verify::TraceEventType;
using verify::TraceLevel;
using ingest::LlmCallStatus;
using ingest::TraceLlmCallRow;

// Who established a stored trace's authenticity: this engine ("dizoziz") or an upstream verifier
// the caller vouched for ("edge").
enum class VerificationSource : std::uint8_t { Dizoziz, Edge };
std::string_view verification_source_text(VerificationSource v);

// Exact, case-sensitive matches of the whole stored text; nothing when it is outside the vocabulary.
std::optional<TraceEventType> parse_event_type_strict(std::string_view text);
std::optional<VerificationSource> parse_verification_source(std::string_view text);
std::optional<LlmCallStatus> parse_llm_call_status(std::string_view text);

// ---- filter and cursor ------------------------------------------------------------------------

// The conditions a trace read may put on single event rows; an absent member does not filter.
struct TraceFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<TraceLevel> trace_level;
  std::optional<bool> signature_verified;
  std::optional<std::string> schema_version;
  std::optional<std::string> cognitive_state;
};

// The filter's JSON members, in member order (the order of the array form). The reader and the
// filter's published description both read this list.
inline constexpr std::array<std::string_view, 9> kTraceFilterMembers = {
    "time_window",   "agent_id_hash",      "agent_name",     "deployment_domain", "deployment_type",
    "trace_level",   "signature_verified", "schema_version", "cognitive_state"};

// An object of the nine optional members (null counts as absent, unknown members are skipped, a
// repeated member is refused) or an array of exactly nine values in member order; only white space
// may follow. The error is the JSON reader's message with its line and column.
Result<TraceFilter, std::string> trace_filter_from_json(std::string_view text);

// True when a text member of the filter holds U+0000 (PostgreSQL cannot bind it).
bool trace_filter_has_nul(const TraceFilter& f);

// The listing cursor's JSON members: PageCursor's version, last_at and last_id, in that order.
inline constexpr std::array<std::string_view, 3> kTraceCursorMembers = {"version", "last_started_at",
                                                                         "last_trace_id"};

// {"version","last_started_at","last_trace_id"}, all required (others skipped, repeats refused),
// or an array of the three. The time may carry any offset; it is taken in UTC, cut to microseconds.
Result<PageCursor, std::string> trace_cursor_from_json(std::string_view text);

// ---- rows ---------------------------------------------------------------------------------------

// One stored trace_events row (the three audit columns are selected but not kept).
struct TraceEventRow {
  std::int64_t event_id = 0;
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::string> step_point;
  TraceEventType event_type = TraceEventType::Unknown;
  std::uint32_t attempt_index = 0;
  UtcTime ts{};
  std::optional<std::string> agent_name;
  std::string agent_id_hash;
  std::optional<std::string> cognitive_state;
  TraceLevel trace_level = TraceLevel::Generic;
  json::Object payload;
  std::optional<std::int32_t> cost_llm_calls;
  std::optional<std::int32_t> cost_tokens;
  std::optional<double> cost_usd;
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string schema_version;
  bool pii_scrubbed = false;
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<UtcTime> scrub_timestamp;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  VerificationSource verification_source = VerificationSource::Dizoziz;
  std::string cohort_scope;
  std::optional<std::string> cohort_target_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
};

// The digest of one trace over the event rows a statement let into its group.
struct TraceSummary {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_role;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  UtcTime started_at{};
  UtcTime completed_at{};
  TraceLevel trace_level = TraceLevel::Generic;
  std::string schema_version;
  bool signature_verified = false;
  std::optional<std::string> cognitive_state;
  std::optional<std::string> thought_type;
  std::optional<std::int32_t> thought_depth;
  std::optional<double> csdma_plausibility_score;
  std::optional<double> dsdma_domain_alignment;
  std::optional<std::string> dsdma_domain;
  std::optional<double> idma_k_eff;
  std::optional<double> idma_correlation_risk;
  std::optional<bool> idma_fragility_flag;
  std::optional<std::string> idma_phase;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;
};

struct TraceListPage {
  std::vector<TraceSummary> items;
  std::optional<PageCursor> next_cursor;  // present exactly when the page is full
};

struct TraceDetailComponent {
  std::optional<std::string> step_point;
  TraceEventType event_type = TraceEventType::Unknown;
  std::uint32_t attempt_index = 0;
  UtcTime ts{};
  json::Object payload;
};

// The signing and scrub record of the trace's earliest visible event.
struct TraceDetailEnvelope {
  std::string signature;
  std::string signature_key_id;
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<UtcTime> scrub_timestamp;
  bool pii_scrubbed = false;
};

struct TraceDetail {
  TraceSummary summary;
  std::vector<TraceDetailComponent> components;
  std::vector<TraceLlmCallRow> llm_calls;
  TraceDetailEnvelope envelope;
};

// Builds the detail from its reads: the envelope comes from the first (earliest) event row.
// `events` must not be empty.
TraceDetail assemble_trace_detail(TraceSummary summary, std::vector<TraceEventRow> events,
                                  std::vector<TraceLlmCallRow> llm_calls);

// ---- JSON writers --------------------------------------------------------------------------------

void write_trace_summary(std::string& out, const TraceSummary& s);
std::string trace_summary_to_json(const TraceSummary& s);
std::string trace_list_page_to_json(const TraceListPage& page);
std::string trace_detail_to_json(const TraceDetail& detail);
// `"<name>":[...]`, one object of the 26 columns per row.
void write_llm_call_rows(std::string& out, std::string_view name, const std::vector<TraceLlmCallRow>& rows);

// ---- shared SQL -----------------------------------------------------------------------------------

// The 40 columns every trace-event read selects, event_id to pqc_key_id.
extern const std::string_view kTraceEventColumns;
// PostgreSQL's list: the same columns, the payload read as text from payload_text, the exact text
// ingest wrote (the jsonb column re-renders numbers: 1e-07 as 0.0000001). Rows stored before that
// column fall back to the jsonb's text.
extern const std::string_view kPgTraceEventColumns;
// The 26 columns of a trace_llm_calls row, trace_id to response_text.
extern const std::string_view kLlmCallColumns;
// The per-trace summary projection (a bare select list of 34 aggregates over trace_events, meant
// for "GROUP BY trace_id"). Payload values of an unexpected JSON type take no part in an aggregate.
extern const std::string_view kSqliteSummaryProjection;
extern const std::string_view kPgSummaryProjection;

// The largest page of the summary listing.
inline constexpr std::int64_t kMaxListLimit = 10000;

}  // namespace quarn::reads
