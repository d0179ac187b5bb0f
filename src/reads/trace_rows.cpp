/*
 * Turns the JSON texts of a trace read, its filter and its page cursor, into structs, writes
 * stored traces back out as JSON, and holds the SQL select lists for SQLite and PostgreSQL. Input
 * runs through one json::Reader per call, whose first failure becomes the error text. Output is
 * appended to one growing string, so the writers nest by call order, and the commas and brackets
 * between them are put in by hand. The summary projections, the summary struct and the summary
 * writer carry the same 34 names in the same order, and a change to one has to be made in all of
 * them.
 */
#include "reads/trace_rows.hpp"

#include <array>
#include <cmath>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "reads/json_record.hpp"
#include "store/common/columns.hpp"
#include "store/common/event_type.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::reads {

namespace {

// Indexed by the ordinal of VerificationSource: Dizoziz is 0 and Edge is 1. Both directions of the
// conversion use this order, so reordering the enum or this list alone would swap the meaning of
// stored texts.
constexpr std::array<std::string_view, 2> kVerificationSources = {"dizoziz", "edge"};

}  // namespace

// The index is not checked, so v must be one of the declared enumerators. A value cast from an
// unchecked integer would read past the array.
std::string_view verification_source_text(VerificationSource v) {
  return kVerificationSources[static_cast<std::size_t>(v)];
}

std::optional<TraceEventType> parse_event_type_strict(std::string_view text) {
  // The store's vocabulary and the wire enum share their ordinals.
  auto t = parse_event_type(text);
  // Text outside the vocabulary gives nothing rather than TraceEventType::Unknown, so the caller
  // can tell a bad stored value from a real event.
  if (!t) return std::nullopt;
  // The cast carries the number across and compares no names. An enumerator inserted in the middle
  // of just one of the two enums would turn later events into their neighbours without any error.
  return static_cast<TraceEventType>(static_cast<int>(*t));
}

// The position of the match becomes the enumerator: "edge" is found at index 1 and gives
// VerificationSource::Edge, while "Edge" matches nothing because the comparison is exact.
std::optional<VerificationSource> parse_verification_source(std::string_view text) {
  for (std::size_t i = 0; i < kVerificationSources.size(); ++i)
    if (kVerificationSources[i] == text) return static_cast<VerificationSource>(i);
  return std::nullopt;
}

std::optional<LlmCallStatus> parse_llm_call_status(std::string_view text) {
  // Tries each status against the text that llm_call_status_str gives for it, the same function
  // write_llm_call uses, so reading and writing cannot drift apart. The list is kept by hand: a
  // new status left out of it would come back as nothing when its text is parsed.
  for (auto s : {LlmCallStatus::Ok, LlmCallStatus::Timeout, LlmCallStatus::RateLimited,
                 LlmCallStatus::ModelNotAvailable, LlmCallStatus::InstructorRetry, LlmCallStatus::OtherError})
    if (ingest::llm_call_status_str(s) == text) return s;
  return std::nullopt;
}

// ---- readers ---------------------------------------------------------------------------------------

namespace {

// Reads the value of one filter member, where index is its position in kTraceFilterMembers; the
// case numbers must follow that list. It serves as the callback of read_struct, and false means
// the reader has failed and the whole parse stops.
bool read_filter_member(json::Reader& r, std::size_t index, TraceFilter& f) {
  switch (index) {
    // Null leaves the optional empty, the same as an absent member. The window is read into a
    // local first, so the filter receives it only once it has been read whole.
    case 0: {
      if (r.try_null()) return true;
      TimeWindow w;
      if (!read_time_window(r, w)) return false;
      f.time_window = w;
      return true;
    }
    case 1: return read_opt_string(r, f.agent_id_hash);
    case 2: return read_opt_string(r, f.agent_name);
    case 3: return read_opt_string(r, f.deployment_domain);
    case 4: return read_opt_string(r, f.deployment_type);
    case 5: {
      if (r.try_null()) return true;
      TraceLevel level{};
      if (!json::Codec<TraceLevel>::read(r, level)) return false;
      f.trace_level = level;
      return true;
    }
    // An explicit false is a condition of its own and selects unverified rows, whereas null sets
    // no condition. That is why the bool is stored in an optional and not used bare.
    case 6: {
      if (r.try_null()) return true;
      bool b = false;
      if (!r.read_bool(b)) return false;
      f.signature_verified = b;
      return true;
    }
    case 7: return read_opt_string(r, f.schema_version);
    // Index 8, the last name in the list. A tenth member would also land here and overwrite
    // cognitive_state unless it gets its own case.
    default: return read_opt_string(r, f.cognitive_state);
  }
}

}  // namespace

// Parses in two steps, the struct and then the end of the text, and returns the filter only if
// both succeed. A partly filled filter is never handed out; the caller gets the reader's message
// instead.
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the reader's messages built by concatenation, inlined
Result<TraceFilter, std::string> trace_filter_from_json(std::string_view text) {
  json::Reader r(text);
  TraceFilter f;
  // One flag per member, so its size has to match kTraceFilterMembers. Nothing checks the flags
  // afterwards, unlike in the cursor reader, because every filter member may be absent.
  std::array<bool, 9> seen{};
  bool ok = read_struct(r, "TraceFilter", kTraceFilterMembers, seen,
                        [&](json::Reader& rr, std::size_t i) { return read_filter_member(rr, i, f); });
  // Rejects anything but white space after the value. It runs only after a successful read, so the
  // message reported is that of the first failure.
  if (ok) ok = r.finish();
  if (!ok) return fail(r.error().message());
  return f;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

bool trace_filter_has_nul(const TraceFilter& f) {
  // Covers the six text members; the time window, level and flag hold no text. The first star
  // reaches the optional and tests that it is set, the second reaches its string. A new text
  // member of TraceFilter must be added here too.
  for (const auto* s : {&f.agent_id_hash, &f.agent_name, &f.deployment_domain, &f.deployment_type, &f.schema_version,
                        &f.cognitive_state})
    if (*s && text_contains_nul(**s)) return true;
  return false;
}

// Differs from the filter reader in that all three members must be present: a cursor with a part
// left at its default would resume the listing at the wrong place.
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the reader's messages built by concatenation, inlined
Result<PageCursor, std::string> trace_cursor_from_json(std::string_view text) {
  json::Reader r(text);
  PageCursor c;
  std::array<bool, 3> seen{};
  bool ok = read_struct(r, "TraceCursor", kTraceCursorMembers, seen, [&](json::Reader& rr, std::size_t i) {
    // The indexes follow kTraceCursorMembers, whose names differ from the fields:
    // "last_started_at" fills last_at and "last_trace_id" fills last_id.
    if (i == 0) return rr.read_string(c.version);
    if (i == 1) return read_rfc3339_string(rr, c.last_at);
    return rr.read_string(c.last_id);
  });
  // Reports the first absent member in list order and then stops, since ok turns false. For an
  // object holding only "version" the message names `last_started_at`, and `last_trace_id` is not
  // mentioned.
  for (std::size_t i = 0; ok && i < kTraceCursorMembers.size(); ++i)
    if (!seen[i]) ok = r.fail("missing field `" + std::string(kTraceCursorMembers[i]) + "`");
  if (ok) ok = r.finish();
  if (!ok) return fail(r.error().message());
  return c;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

// ---- detail ----------------------------------------------------------------------------------------

TraceDetail assemble_trace_detail(TraceSummary summary, std::vector<TraceEventRow> events,
                                  std::vector<TraceLlmCallRow> llm_calls) {
  TraceDetail d;
  d.summary = std::move(summary);
  d.llm_calls = std::move(llm_calls);
  // Calling front() on an empty vector is undefined, so the caller must have dealt with a trace
  // without events before this point. Being the first element, this row is the earliest only if
  // the caller passes the events in time order.
  TraceEventRow& first = events.front();
  // Filled by position, so the order must match the fields of TraceDetailEnvelope. Several
  // neighbours share a type, and swapping two would still compile. The texts are copied, while the
  // loop below moves out of other fields of the same row.
  d.envelope = TraceDetailEnvelope{first.signature,    first.signing_key_id, first.original_content_hash,
                                   first.scrub_signature, first.scrub_key_id,  first.scrub_timestamp,
                                   first.pii_scrubbed};
  d.components.reserve(events.size());
  // Keeps the order of the event rows. The rows were passed by value, so their step point and
  // payload can be moved out instead of copied.
  for (auto& e : events)
    d.components.push_back(
        TraceDetailComponent{std::move(e.step_point), e.event_type, e.attempt_index, e.ts, std::move(e.payload)});
  return d;
}

// ---- writers ---------------------------------------------------------------------------------------

namespace {

// Writes the members in the order of kLlmCallColumns, one per column. A column added to that list
// needs a line here as well.
void write_llm_call(std::string& out, const TraceLlmCallRow& c) {
  Members m(out);
  m.str("trace_id", c.trace_id);
  m.str("thought_id", c.thought_id);
  m.opt_str("task_id", c.task_id);
  m.opt_integer("parent_event_id", c.parent_event_id);
  m.str("parent_event_type", verify::event_type_str(c.parent_event_type));
  m.integer("parent_attempt_index", c.parent_attempt_index);
  m.integer("attempt_index", c.attempt_index);
  // key() writes the member name and returns the output string for the value to be appended to.
  // The timestamp text is added without quotes, so they are put around it here.
  std::string& o = m.key("ts");
  o.push_back('"');
  json::append_rfc3339(o, c.ts);
  o.push_back('"');
  m.real("duration_ms", c.duration_ms);
  m.str("handler_name", c.handler_name);
  m.str("service_name", c.service_name);
  m.opt_str("model", c.model);
  m.opt_str("base_url", c.base_url);
  m.opt_str("response_model", c.response_model);
  m.opt_integer("prompt_tokens", c.prompt_tokens);
  m.opt_integer("completion_tokens", c.completion_tokens);
  m.opt_integer("prompt_bytes", c.prompt_bytes);
  m.opt_integer("completion_bytes", c.completion_bytes);
  m.opt_real("cost_usd", c.cost_usd);
  m.str("status", ingest::llm_call_status_str(c.status));
  m.opt_str("error_class", c.error_class);
  m.opt_integer("attempt_count", c.attempt_count);
  m.opt_integer("retry_count", c.retry_count);
  m.opt_str("prompt_hash", c.prompt_hash);
  m.opt_str("prompt", c.prompt);
  m.opt_str("response_text", c.response_text);
  // Closes the object. Without it the next text appended by the caller would fall inside this
  // row's braces.
  m.end();
}

void write_object(std::string& out, const json::Object& o) {
  // Objects hold their members in bytewise key order, which is the order written.
  json::write_value(out, json::Value(o));
}

}  // namespace

// Shared by the single summary, the list page and the detail, so a change here alters all three
// texts. It appends one whole object to out and leaves any comma before or after it to the caller.
void write_trace_summary(std::string& out, const TraceSummary& s) {
  Members m(out);
  m.str("trace_id", s.trace_id);
  m.str("thought_id", s.thought_id);
  m.opt_str("task_id", s.task_id);
  m.str("agent_id_hash", s.agent_id_hash);
  m.opt_str("agent_name", s.agent_name);
  m.opt_str("agent_role", s.agent_role);
  m.opt_str("deployment_domain", s.deployment_domain);
  m.opt_str("deployment_type", s.deployment_type);
  m.time("started_at", s.started_at);
  m.time("completed_at", s.completed_at);
  m.str("trace_level", verify::trace_level_str(s.trace_level));
  m.str("schema_version", s.schema_version);
  m.boolean("signature_verified", s.signature_verified);
  m.opt_str("cognitive_state", s.cognitive_state);
  m.opt_str("thought_type", s.thought_type);
  m.opt_integer("thought_depth", s.thought_depth);
  m.opt_real("csdma_plausibility_score", s.csdma_plausibility_score);
  m.opt_real("dsdma_domain_alignment", s.dsdma_domain_alignment);
  m.opt_str("dsdma_domain", s.dsdma_domain);
  m.opt_real("idma_k_eff", s.idma_k_eff);
  m.opt_real("idma_correlation_risk", s.idma_correlation_risk);
  m.opt_boolean("idma_fragility_flag", s.idma_fragility_flag);
  m.opt_str("idma_phase", s.idma_phase);
  m.opt_boolean("conscience_passed", s.conscience_passed);
  m.opt_boolean("action_was_overridden", s.action_was_overridden);
  m.opt_boolean("entropy_passed", s.entropy_passed);
  m.opt_boolean("coherence_passed", s.coherence_passed);
  m.opt_boolean("optimization_veto_passed", s.optimization_veto_passed);
  m.opt_boolean("epistemic_humility_passed", s.epistemic_humility_passed);
  m.opt_str("selected_action", s.selected_action);
  m.opt_boolean("action_success", s.action_success);
  m.opt_integer("llm_calls", s.llm_calls);
  m.opt_integer("tokens_total", s.tokens_total);
  m.opt_real("cost_usd", s.cost_usd);
  m.end();
}

std::string trace_summary_to_json(const TraceSummary& s) {
  std::string out;
  // A starting capacity to save reallocations, not a limit; a longer summary makes the string
  // grow.
  out.reserve(1024);
  write_trace_summary(out, s);
  return out;
}

// Appends a bare member with no comma or outer braces, which the caller has to supply. The name is
// copied in without escaping, so it must hold no quote, backslash or control character. No rows
// give an empty array.
void write_llm_call_rows(std::string& out, std::string_view name, const std::vector<TraceLlmCallRow>& rows) {
  out.push_back('"');
  out.append(name);
  out.append("\":[");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    write_llm_call(out, rows[i]);
  }
  out.push_back(']');
}

std::string trace_list_page_to_json(const TraceListPage& page) {
  std::string out;
  // A rough guess at the size: 3 items reserve 64 + 3 * 1024 = 3136 bytes.
  out.reserve(64 + 1024 * page.items.size());
  out.append("{\"items\":[");
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i) out.push_back(',');
    write_trace_summary(out, page.items[i]);
  }
  out.append("],\"next_cursor\":");
  // The last page writes null for the cursor and closes the page object in the same append, which
  // is why it returns early.
  if (!page.next_cursor) {
    out.append("null}");
    return out;
  }
  // Takes the names from kTraceCursorMembers, the list trace_cursor_from_json reads, so a client
  // can send this object back unchanged. end() closes the cursor, and the brace after it closes
  // the page.
  Members m(out);
  m.str(kTraceCursorMembers[0], page.next_cursor->version);
  m.time(kTraceCursorMembers[1], page.next_cursor->last_at);
  m.str(kTraceCursorMembers[2], page.next_cursor->last_id);
  m.end();
  out.push_back('}');
  return out;
}

// Writes summary, components, llm_calls and envelope in that fixed order. The outer braces and the
// commas between the four parts are literal text, so moving a part means moving its punctuation
// too.
std::string trace_detail_to_json(const TraceDetail& d) {
  std::string out;
  out.reserve(2048 + 512 * (d.components.size() + d.llm_calls.size()));
  out.append("{\"summary\":");
  write_trace_summary(out, d.summary);
  out.append(",\"components\":[");
  for (std::size_t i = 0; i < d.components.size(); ++i) {
    const auto& c = d.components[i];
    if (i) out.push_back(',');
    // A new Members for each component, ended before the loop goes on, so that the comma of the
    // next round falls between two closed objects.
    Members m(out);
    m.opt_str("step_point", c.step_point);
    m.str("event_type", verify::event_type_str(c.event_type));
    m.integer("attempt_index", c.attempt_index);
    m.time("ts", c.ts);
    // key() has already written the name, and the payload is appended to the same string as a
    // nested object, not as quoted text.
    write_object(m.key("payload"), c.payload);
    m.end();
  }
  // The comma belongs here because write_llm_call_rows starts straight with the quoted name.
  out.append("],");
  write_llm_call_rows(out, "llm_calls", d.llm_calls);
  out.append(",\"envelope\":");
  Members e(out);
  e.str("signature", d.envelope.signature);
  e.str("signature_key_id", d.envelope.signature_key_id);
  e.opt_str("original_content_hash", d.envelope.original_content_hash);
  e.opt_str("scrub_signature", d.envelope.scrub_signature);
  e.opt_str("scrub_key_id", d.envelope.scrub_key_id);
  e.opt_time("scrub_timestamp", d.envelope.scrub_timestamp);
  e.boolean("pii_scrubbed", d.envelope.pii_scrubbed);
  e.end();
  out.push_back('}');
  return out;
}

// ---- SQL -------------------------------------------------------------------------------------------

const std::string_view kTraceEventColumns =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
    "agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
    "signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
    "audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
    "agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
    "verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";

// Keep the order equal to kTraceEventColumns. COALESCE takes payload_text unless it is NULL, and
// the alias gives the expression the plain column's name.
const std::string_view kPgTraceEventColumns =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
    "agent_id_hash, cognitive_state, trace_level, COALESCE(payload_text, payload::text) AS payload, cost_llm_calls, "
    "cost_tokens, cost_usd, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, "
    "audit_sequence_number, audit_entry_hash, audit_signature, original_content_hash, scrub_signature, scrub_key_id, "
    "scrub_timestamp, agent_role, agent_template, deployment_domain, deployment_type, deployment_region, "
    "deployment_trust_mode, verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, "
    "pubkey_ml_dsa_65, pqc_key_id";

// The same order as the members in write_llm_call.
const std::string_view kLlmCallColumns =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, prompt, "
    "response_text";

// Payload values enter an aggregate only with the JSON type the field expects (json_type on
// SQLite, jsonb_typeof on PostgreSQL), so one event with a string where a number belongs neither
// fails the statement nor changes the answer, and both dialects agree.
#define QUARN_SQ_TEXT(EVENT, KEY)                                                                     \
  "MAX(CASE WHEN event_type = '" EVENT "' AND json_type(payload, '$." KEY "') = 'text' THEN json_extract(payload, '$." KEY \
  "') END)"
// A row of another event or JSON type falls through the CASE to NULL, which aggregates skip.
// Values 0.8, "high" and 0.6 therefore average to 0.7, over two rows and not three. With no
// fitting row the result is NULL, hence the optional fields of TraceSummary. The arguments must be
// string literals, as they are joined to the text around them.
#define QUARN_SQ_NUMBER(AGG, EVENT, KEY)                                                                \
  AGG "(CASE WHEN event_type = '" EVENT "' AND json_type(payload, '$." KEY                                \
      "') IN ('integer', 'real') THEN json_extract(payload, '$." KEY "') END)"
// SQLite's json_extract gives 1 for true and 0 for false, so MIN acts as "all true" and MAX as "at
// least one true". One false among several passes makes the MIN 0.
#define QUARN_SQ_FLAG(AGG, EVENT, KEY)                                                                  \
  AGG "(CASE WHEN event_type = '" EVENT "' AND json_type(payload, '$." KEY                                \
      "') IN ('true', 'false') THEN json_extract(payload, '$." KEY "') END)"

// MIN on a text column yields the smallest value that is not NULL, not the earliest: agent names
// "b" then "a" give "a". MIN(signature_verified) is true only if no row in the group is
// unverified. The cost columns take the largest single row and are not summed: 2 and 5 give 5.
// thought_depth is written out because it must also fit a 32-bit field; 2147483648 or a real such
// as 2.5 counts as absent.
const std::string_view kSqliteSummaryProjection =
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
    "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, "
    "MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS deployment_type, "
    "MIN(ts) AS started_at, MAX(ts) AS completed_at, MIN(trace_level) AS trace_level, "
    "MIN(schema_version) AS schema_version, MIN(signature_verified) AS signature_verified, "
    "MIN(cognitive_state) AS cognitive_state, " QUARN_SQ_TEXT("THOUGHT_START", "thought_type") " AS thought_type, "
    "MAX(CASE WHEN event_type = 'THOUGHT_START' AND json_type(payload, '$.thought_depth') = 'integer' AND "
    "json_extract(payload, '$.thought_depth') BETWEEN -2147483648 AND 2147483647 "
    "THEN json_extract(payload, '$.thought_depth') END) AS thought_depth, " QUARN_SQ_NUMBER(
        "AVG", "DMA_RESULTS", "csdma_plausibility_score") " AS csdma_plausibility_score, "
    QUARN_SQ_NUMBER("AVG", "DMA_RESULTS", "dsdma_domain_alignment") " AS dsdma_domain_alignment, "
    QUARN_SQ_TEXT("DMA_RESULTS", "dsdma_domain") " AS dsdma_domain, "
    QUARN_SQ_NUMBER("AVG", "IDMA_RESULT", "idma_k_eff") " AS idma_k_eff, "
    QUARN_SQ_NUMBER("AVG", "IDMA_RESULT", "idma_correlation_risk") " AS idma_correlation_risk, "
    QUARN_SQ_FLAG("MAX", "IDMA_RESULT", "idma_fragility_flag") " AS idma_fragility_flag, "
    QUARN_SQ_TEXT("IDMA_RESULT", "idma_phase") " AS idma_phase, "
    QUARN_SQ_FLAG("MIN", "CONSCIENCE_RESULT", "conscience_passed") " AS conscience_passed, "
    QUARN_SQ_FLAG("MAX", "CONSCIENCE_RESULT", "action_was_overridden") " AS action_was_overridden, "
    QUARN_SQ_FLAG("MIN", "CONSCIENCE_RESULT", "entropy_passed") " AS entropy_passed, "
    QUARN_SQ_FLAG("MIN", "CONSCIENCE_RESULT", "coherence_passed") " AS coherence_passed, "
    QUARN_SQ_FLAG("MIN", "CONSCIENCE_RESULT", "optimization_veto_passed") " AS optimization_veto_passed, "
    QUARN_SQ_FLAG("MIN", "CONSCIENCE_RESULT", "epistemic_humility_passed") " AS epistemic_humility_passed, "
    QUARN_SQ_TEXT("ACTION_RESULT", "action_executed") " AS selected_action, "
    QUARN_SQ_FLAG("MIN", "ACTION_RESULT", "success") " AS action_success, "
    "MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS cost_usd";

#undef QUARN_SQ_TEXT
#undef QUARN_SQ_NUMBER
#undef QUARN_SQ_FLAG

// Texts are compared bytewise (COLLATE "C"), as on SQLite.
#define QUARN_PG_TEXT(EVENT, KEY)                                                                     \
  "MAX((CASE WHEN jsonb_typeof(payload->'" KEY "') = 'string' THEN payload->>'" KEY                   \
  "' END) COLLATE \"C\") FILTER (WHERE event_type = '" EVENT "')"
// The type test sits inside the CASE so that the cast to float8 runs only on numbers; casting a
// text such as "high" would fail the whole statement. FILTER then limits the average to the named
// event.
#define QUARN_PG_NUMBER(EVENT, KEY)                                                                   \
  "AVG(CASE WHEN jsonb_typeof(payload->'" KEY "') = 'number' THEN (payload->>'" KEY                   \
  "')::float8 END) FILTER (WHERE event_type = '" EVENT "')"
// The counterpart of the SQLite flag macro: BOOL_AND stands where that one uses MIN, and BOOL_OR
// where it uses MAX. NULLs are skipped here too.
#define QUARN_PG_FLAG(AGG, EVENT, KEY)                                                                \
  AGG "(CASE WHEN jsonb_typeof(payload->'" KEY "') = 'boolean' THEN (payload->>'" KEY                   \
      "')::bool END) FILTER (WHERE event_type = '" EVENT "')"

// Column for column the same aliases as the SQLite projection, so change both together. For
// thought_depth the pattern comes first, in the outer CASE: at most ten digits always fit a
// bigint, so that cast cannot fail. The inner CASE then checks the range before the cast to int.
// 9999999999 passes the pattern but not the range and gives NULL, while an eleven-digit value
// already stops at the pattern.
const std::string_view kPgSummaryProjection =
    "MIN(trace_id COLLATE \"C\") AS trace_id, MIN(thought_id COLLATE \"C\") AS thought_id, "
    "MIN(task_id COLLATE \"C\") AS task_id, MIN(agent_id_hash COLLATE \"C\") AS agent_id_hash, "
    "MIN(agent_name COLLATE \"C\") AS agent_name, MIN(agent_role COLLATE \"C\") AS agent_role, "
    "MIN(deployment_domain COLLATE \"C\") AS deployment_domain, "
    "MIN(deployment_type COLLATE \"C\") AS deployment_type, MIN(ts) AS started_at, MAX(ts) AS completed_at, "
    "MIN(trace_level COLLATE \"C\") AS trace_level, MIN(schema_version COLLATE \"C\") AS schema_version, "
    "BOOL_AND(signature_verified) AS signature_verified, MIN(cognitive_state COLLATE \"C\") AS cognitive_state, "
    QUARN_PG_TEXT("THOUGHT_START", "thought_type") " AS thought_type, "
    "MAX(CASE WHEN jsonb_typeof(payload->'thought_depth') = 'number' AND "
    "(payload->>'thought_depth') ~ '^-?[0-9]{1,10}$' THEN CASE WHEN (payload->>'thought_depth')::bigint "
    "BETWEEN -2147483648 AND 2147483647 THEN (payload->>'thought_depth')::int END END) "
    "FILTER (WHERE event_type = 'THOUGHT_START') AS thought_depth, "
    QUARN_PG_NUMBER("DMA_RESULTS", "csdma_plausibility_score") " AS csdma_plausibility_score, "
    QUARN_PG_NUMBER("DMA_RESULTS", "dsdma_domain_alignment") " AS dsdma_domain_alignment, "
    QUARN_PG_TEXT("DMA_RESULTS", "dsdma_domain") " AS dsdma_domain, "
    QUARN_PG_NUMBER("IDMA_RESULT", "idma_k_eff") " AS idma_k_eff, "
    QUARN_PG_NUMBER("IDMA_RESULT", "idma_correlation_risk") " AS idma_correlation_risk, "
    QUARN_PG_FLAG("BOOL_OR", "IDMA_RESULT", "idma_fragility_flag") " AS idma_fragility_flag, "
    QUARN_PG_TEXT("IDMA_RESULT", "idma_phase") " AS idma_phase, "
    QUARN_PG_FLAG("BOOL_AND", "CONSCIENCE_RESULT", "conscience_passed") " AS conscience_passed, "
    QUARN_PG_FLAG("BOOL_OR", "CONSCIENCE_RESULT", "action_was_overridden") " AS action_was_overridden, "
    QUARN_PG_FLAG("BOOL_AND", "CONSCIENCE_RESULT", "entropy_passed") " AS entropy_passed, "
    QUARN_PG_FLAG("BOOL_AND", "CONSCIENCE_RESULT", "coherence_passed") " AS coherence_passed, "
    QUARN_PG_FLAG("BOOL_AND", "CONSCIENCE_RESULT", "optimization_veto_passed") " AS optimization_veto_passed, "
    QUARN_PG_FLAG("BOOL_AND", "CONSCIENCE_RESULT", "epistemic_humility_passed") " AS epistemic_humility_passed, "
    QUARN_PG_TEXT("ACTION_RESULT", "action_executed") " AS selected_action, "
    QUARN_PG_FLAG("BOOL_AND", "ACTION_RESULT", "success") " AS action_success, "
    "MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS cost_usd";

#undef QUARN_PG_TEXT
#undef QUARN_PG_NUMBER
#undef QUARN_PG_FLAG

}  // namespace quarn::reads
