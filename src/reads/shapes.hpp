// The JSON the trace reads take and give, declared for json/describe.hpp so the method reference
// can say what each text holds. The readers and writers of trace_rows.cpp work by hand (their
// error texts and output bytes are fixed), so these declarations only describe: nothing reads or
// writes through them, and only the shape declarations beside the methods and their tests include this
// header. The filter and the cursor take their member names from the lists their readers use
// (kTraceFilterMembers, kTraceCursorMembers); the tests compare every output description with the
// keys and JSON types of real results, on both backends.
//
// The output shapes are WrittenOnly: every member is always written, an optional one as null
// (kWriteNull) when it has no value.
#pragma once

#include <string>

#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "reads/trace_rows.hpp"
#include "store/common/cursor.hpp"
#include "store/common/time.hpp"
#include "store/common/time_window.hpp"

namespace quarn::reads::shapes {

// The listing's cursor is a PageCursor written under the trace listing's member names, and its
// page holds one: a type of their own, so another listing's PageCursor can be described with its
// own names.
struct TraceCursor : PageCursor {};
// The member types decide how the page is described: items lead to the description of TraceSummary
// and next_cursor to that of TraceCursor, both specialized below. A plain PageCursor here would
// not pick up the TraceCursor description.
struct TraceListPage {
  std::vector<TraceSummary> items;
  std::optional<TraceCursor> next_cursor;
};

}  // namespace quarn::reads::shapes

// The wordings and descriptions from here on are explicit specializations, so C++ needs each one
// declared before the first use that would instantiate the general template for its type. Keep the
// ones for member types above the records that hold them.
template <>
struct quarn::json::TypeWording<quarn::UtcTime> {
  // The text is fixed and the ShapeSet stays untouched, since a time is a plain string with no
  // members of its own to describe.
  static std::string text(ShapeSet&) { return "string (RFC 3339 date and time)"; }
};
// Covers objects whose member names are not known in advance. A Describe would need a list of
// fields, so such a value gets a wording instead.
template <>
struct quarn::json::TypeWording<quarn::json::Object> {
  static std::string text(ShapeSet&) { return "object (any members)"; }
};
template <>
struct quarn::json::TypeWording<quarn::verify::TraceLevel> {
  static std::string text(ShapeSet&) {
    using quarn::verify::TraceLevel;
    // Only the two end values and the naming function are handed over, so a level added before
    // Generic or after FullTraces is described only once these ends are moved. The words come from
    // trace_level_str, which keeps the spelling in one place.
    return quarn::json::vocabulary_wording(TraceLevel::Generic, TraceLevel::FullTraces, quarn::verify::trace_level_str);
  }
};
template <>
struct quarn::json::TypeWording<quarn::verify::TraceEventType> {
  static std::string text(ShapeSet&) {
    using quarn::verify::TraceEventType;
    // ThoughtStart and RoundComplete bound the vocabulary in the same way: a new event type
    // declared outside them needs the matching end changed here.
    return quarn::json::vocabulary_wording(TraceEventType::ThoughtStart, TraceEventType::RoundComplete,
                                           quarn::verify::event_type_str);
  }
};
template <>
struct quarn::json::TypeWording<quarn::ingest::LlmCallStatus> {
  static std::string text(ShapeSet&) {
    using quarn::ingest::LlmCallStatus;
    // The lambda gives a callable that takes just the status, so the full signature of
    // llm_call_status_str, with any overloads or default arguments, does not matter to
    // vocabulary_wording.
    return quarn::json::vocabulary_wording(LlmCallStatus::Ok, LlmCallStatus::OtherError,
                                           [](LlmCallStatus s) { return quarn::ingest::llm_call_status_str(s); });
  }
};

// Both bounds required, members not named here skipped, or an array [since, until].
template <>
struct quarn::json::Describe<quarn::TimeWindow> {
  using T = quarn::TimeWindow;
  // The fields stand in the order of the array form: since is element 0 and until is element 1.
  // Swapping them would describe the array the wrong way round, although the object form would
  // still read correctly.
  static constexpr auto def =
      json::record<T>("TimeWindow", json::field("since", &T::since), json::field("until", &T::until));
};

// Every member may be left out or null (no condition); others are skipped; an array holds all nine.
template <>
struct quarn::json::Describe<quarn::reads::TraceFilter> {
  using T = quarn::reads::TraceFilter;
  // A reference to the reader's own list, so a renamed member changes here too. The pairing below
  // is by position only: if entries 5 and 6 of the list changed places, the trace level would be
  // described under the name meant for signature_verified, and the compiler would not object.
  static constexpr const auto& n = quarn::reads::kTraceFilterMembers;
  // The same flag goes on all nine fields. A filter on the agent name alone can thus be an object
  // with one member, while as an array it still has nine elements, the name at index 2 and null in
  // the others.
  static constexpr unsigned k = json::kInEveryArray;
  // The order of the fields is also the order of the array's elements, so a new member has to take
  // the same place here as in kTraceFilterMembers.
  static constexpr auto def =
      json::record<T>("TraceFilter", json::field(n[0], &T::time_window, k), json::field(n[1], &T::agent_id_hash, k),
                      json::field(n[2], &T::agent_name, k), json::field(n[3], &T::deployment_domain, k),
                      json::field(n[4], &T::deployment_type, k), json::field(n[5], &T::trace_level, k),
                      json::field(n[6], &T::signature_verified, k), json::field(n[7], &T::schema_version, k),
                      json::field(n[8], &T::cognitive_state, k));
};

// T is the base PageCursor, where the three members are declared, while the record is made for
// TraceCursor. Pointers to members of a base class also work on the derived type, so the empty
// struct needs no members of its own.
template <>
struct quarn::json::Describe<quarn::reads::shapes::TraceCursor> {
  using T = quarn::PageCursor;
  static constexpr const auto& n = quarn::reads::kTraceCursorMembers;
  // No field carries a flag, so version, last_at and last_id are all required, as the bounds of
  // TimeWindow are. The names go by position in kTraceCursorMembers: 0 is the version, 1 the time
  // and 2 the id.
  static constexpr auto def = json::record<quarn::reads::shapes::TraceCursor>(
      "TraceCursor", json::field(n[0], &T::version), json::field(n[1], &T::last_at), json::field(n[2], &T::last_id));
};

template <>
struct quarn::json::Describe<quarn::reads::TraceSummary> {
  using T = quarn::reads::TraceSummary;
  // These are the 34 columns of kSummaryRow in another order, and kWriteNull follows the optional
  // column kinds there with one exception. signature_verified is decoded as an OptFlag but has no
  // kWriteNull, because a missing aggregate becomes false; a missing entropy_passed, by contrast,
  // is written as null and stays distinct from false.
  static constexpr auto def = json::record<T>(
      "TraceSummary", json::field("trace_id", &T::trace_id), json::field("thought_id", &T::thought_id),
      json::field("task_id", &T::task_id, json::kWriteNull), json::field("agent_id_hash", &T::agent_id_hash),
      json::field("agent_name", &T::agent_name, json::kWriteNull),
      json::field("agent_role", &T::agent_role, json::kWriteNull),
      json::field("deployment_domain", &T::deployment_domain, json::kWriteNull),
      json::field("deployment_type", &T::deployment_type, json::kWriteNull), json::field("started_at", &T::started_at),
      json::field("completed_at", &T::completed_at), json::field("trace_level", &T::trace_level),
      json::field("schema_version", &T::schema_version), json::field("signature_verified", &T::signature_verified),
      json::field("cognitive_state", &T::cognitive_state, json::kWriteNull),
      json::field("thought_type", &T::thought_type, json::kWriteNull),
      json::field("thought_depth", &T::thought_depth, json::kWriteNull),
      json::field("csdma_plausibility_score", &T::csdma_plausibility_score, json::kWriteNull),
      json::field("dsdma_domain_alignment", &T::dsdma_domain_alignment, json::kWriteNull),
      json::field("dsdma_domain", &T::dsdma_domain, json::kWriteNull),
      json::field("idma_k_eff", &T::idma_k_eff, json::kWriteNull),
      json::field("idma_correlation_risk", &T::idma_correlation_risk, json::kWriteNull),
      json::field("idma_fragility_flag", &T::idma_fragility_flag, json::kWriteNull),
      json::field("idma_phase", &T::idma_phase, json::kWriteNull),
      json::field("conscience_passed", &T::conscience_passed, json::kWriteNull),
      json::field("action_was_overridden", &T::action_was_overridden, json::kWriteNull),
      json::field("entropy_passed", &T::entropy_passed, json::kWriteNull),
      json::field("coherence_passed", &T::coherence_passed, json::kWriteNull),
      json::field("optimization_veto_passed", &T::optimization_veto_passed, json::kWriteNull),
      json::field("epistemic_humility_passed", &T::epistemic_humility_passed, json::kWriteNull),
      json::field("selected_action", &T::selected_action, json::kWriteNull),
      json::field("action_success", &T::action_success, json::kWriteNull),
      json::field("llm_calls", &T::llm_calls, json::kWriteNull),
      json::field("tokens_total", &T::tokens_total, json::kWriteNull),
      json::field("cost_usd", &T::cost_usd, json::kWriteNull));
};

template <>
struct quarn::json::Describe<quarn::reads::shapes::TraceListPage> {
  using T = quarn::reads::shapes::TraceListPage;
  // next_cursor is still present as a member when the optional is empty, so a client has to test
  // it for null and not for absence.
  static constexpr auto def = json::record<T>("TraceListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor, json::kWriteNull));
};

template <>
struct quarn::json::Describe<quarn::reads::TraceDetailComponent> {
  using T = quarn::reads::TraceDetailComponent;
  // A component gives five values of an event and leaves out its event_id. Only step_point can be
  // null, as its column is the only one of the five decoded as optional.
  static constexpr auto def =
      json::record<T>("TraceDetailComponent", json::field("step_point", &T::step_point, json::kWriteNull),
                      json::field("event_type", &T::event_type), json::field("attempt_index", &T::attempt_index),
                      json::field("ts", &T::ts), json::field("payload", &T::payload));
};

template <>
struct quarn::json::Describe<quarn::reads::TraceDetailEnvelope> {
  using T = quarn::reads::TraceDetailEnvelope;
  // The key's name differs from storage: the column is signing_key_id, the output member
  // signature_key_id. The content hash and the three scrub members can be null like their columns,
  // while pii_scrubbed is always a plain boolean.
  static constexpr auto def =
      json::record<T>("TraceDetailEnvelope", json::field("signature", &T::signature),
                      json::field("signature_key_id", &T::signature_key_id),
                      json::field("original_content_hash", &T::original_content_hash, json::kWriteNull),
                      json::field("scrub_signature", &T::scrub_signature, json::kWriteNull),
                      json::field("scrub_key_id", &T::scrub_key_id, json::kWriteNull),
                      json::field("scrub_timestamp", &T::scrub_timestamp, json::kWriteNull),
                      json::field("pii_scrubbed", &T::pii_scrubbed));
};

template <>
struct quarn::json::Describe<quarn::reads::TraceLlmCallRow> {
  using T = quarn::reads::TraceLlmCallRow;
  // The shape is named TraceLlmCall, without the Row of the C++ type. parent_event_id may be null,
  // but parent_event_type and parent_attempt_index may not, so a call still tells the type and
  // attempt of its parent when the id is missing. parent_attempt_index belongs to that parent and
  // attempt_index to the call itself; both come from columns limited to 0..2^32-1.
  static constexpr auto def = json::record<T>(
      "TraceLlmCall", json::field("trace_id", &T::trace_id), json::field("thought_id", &T::thought_id),
      json::field("task_id", &T::task_id, json::kWriteNull),
      json::field("parent_event_id", &T::parent_event_id, json::kWriteNull),
      json::field("parent_event_type", &T::parent_event_type),
      json::field("parent_attempt_index", &T::parent_attempt_index), json::field("attempt_index", &T::attempt_index),
      json::field("ts", &T::ts), json::field("duration_ms", &T::duration_ms),
      json::field("handler_name", &T::handler_name), json::field("service_name", &T::service_name),
      json::field("model", &T::model, json::kWriteNull), json::field("base_url", &T::base_url, json::kWriteNull),
      json::field("response_model", &T::response_model, json::kWriteNull),
      json::field("prompt_tokens", &T::prompt_tokens, json::kWriteNull),
      json::field("completion_tokens", &T::completion_tokens, json::kWriteNull),
      json::field("prompt_bytes", &T::prompt_bytes, json::kWriteNull),
      json::field("completion_bytes", &T::completion_bytes, json::kWriteNull),
      json::field("cost_usd", &T::cost_usd, json::kWriteNull), json::field("status", &T::status),
      json::field("error_class", &T::error_class, json::kWriteNull),
      json::field("attempt_count", &T::attempt_count, json::kWriteNull),
      json::field("retry_count", &T::retry_count, json::kWriteNull),
      json::field("prompt_hash", &T::prompt_hash, json::kWriteNull),
      json::field("prompt", &T::prompt, json::kWriteNull),
      json::field("response_text", &T::response_text, json::kWriteNull));
};

template <>
struct quarn::json::Describe<quarn::reads::TraceDetail> {
  using T = quarn::reads::TraceDetail;
  // None of the four members has kWriteNull, so none is described as nullable. The name llm_calls
  // occurs twice in a detail: inside summary it is a 32-bit count that may be null, and at this
  // level it is a member of its own.
  static constexpr auto def =
      json::record<T>("TraceDetail", json::field("summary", &T::summary), json::field("components", &T::components),
                      json::field("llm_calls", &T::llm_calls), json::field("envelope", &T::envelope));
};

// Written by trace_rows.cpp's writers, read by nothing here.
template <>
struct quarn::json::WrittenOnly<quarn::reads::TraceSummary> : std::true_type {};
// The mark covers the page but not the TraceCursor inside it, which has none because a cursor is
// also taken back as input.
template <>
struct quarn::json::WrittenOnly<quarn::reads::shapes::TraceListPage> : std::true_type {};
// The trait is specialized for one exact type at a time and does not pass to members, so the types
// nested in a detail have their own lines. A new output type needs one as well.
template <>
struct quarn::json::WrittenOnly<quarn::reads::TraceDetail> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::reads::TraceDetailComponent> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::reads::TraceDetailEnvelope> : std::true_type {};
// TimeWindow and TraceFilter have no such line, since they describe input.
template <>
struct quarn::json::WrittenOnly<quarn::reads::TraceLlmCallRow> : std::true_type {};
