// The ingest store's rules that need no database.
#include "ingest/store/rules.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ingest/store/store.hpp"
#include "json/writer.hpp"

namespace quarn::ingest {

namespace rules {
namespace {

// Every overload below ends in this search of the whole view by length, so a zero byte in the
// middle of a text is found, not taken as its end.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
// A std::string converts equally well to a string_view and to an optional string, so without this
// exact match the calls on plain string fields would be ambiguous. The explicit view keeps it from
// calling itself.
bool has_nul(const std::string& s) { return has_nul(std::string_view(s)); }
// An absent text counts as free of U+0000.
bool has_nul(const std::optional<std::string>& s) { return s && has_nul(*s); }

// Member names are checked as well as values, since both end up in the written JSON text.
bool has_nul(const json::Object& o) {
  for (const auto& m : o)
    if (has_nul(m.key) || json::contains_nul(m.value)) return true;
  return false;
}

// Largest value of a signed 32-bit integer; the unsigned attempt indexes can hold about twice as
// much.
constexpr std::uint32_t kI32Max = 2147483647u;

// (trace_id, thought_id) as one map key; U+0000 cannot occur inside either part.
std::string trace_key(std::string_view trace_id, std::string_view thought_id) {
  // The separator keeps the split visible: "ab" with "c" and "a" with "bc" would otherwise both
  // give "abc".
  std::string k;
  k.reserve(trace_id.size() + thought_id.size() + 1);
  k.append(trace_id).push_back('\0');
  k.append(thought_id);
  return k;
}

// The listing columns of a row as one map key: every text is ended by U+0000 (refused in stored
// text), an absent one is a lone 0x01 byte before its end, so different sets never meet.
void append_listing_part(std::string& k, const std::optional<std::string>& v) {
  if (v) k.append(*v);
  else k.push_back('\x01');
  k.push_back('\0');
}

// Rows with equal keys are folded into one summary row by summary_rows_of, so a column missing
// here would show only the value of the group's first row.
std::string listing_key(const NewTraceEventRow& r) {
  std::string k;
  k.reserve(r.trace_id.size() + r.agent_id_hash.size() + r.schema_version.size() + 64);
  k.append(r.trace_id).push_back('\0');
  k.append(r.agent_id_hash).push_back('\0');
  append_listing_part(k, r.agent_name);
  append_listing_part(k, r.deployment_domain);
  append_listing_part(k, r.deployment_type);
  k.append(verify::trace_level_str(r.trace_level)).push_back('\0');
  // The flag is always exactly one byte, so it needs no end mark.
  k.push_back(r.signature_verified ? '1' : '0');
  k.append(r.schema_version).push_back('\0');
  append_listing_part(k, r.cognitive_state);
  k.append(r.cohort_scope).push_back('\0');
  append_listing_part(k, r.cohort_target_id);
  return k;
}

// The task listing's columns of a row as one map key, written as listing_key writes its parts.
std::string task_key(const NewTraceEventRow& r) {
  // The task id is read without a test: callers must pass only rows that have one, as task_rows_of
  // does.
  std::string k;
  k.reserve(r.task_id->size() + r.agent_id_hash.size() + 48);
  k.append(*r.task_id).push_back('\0');
  k.append(r.agent_id_hash).push_back('\0');
  append_listing_part(k, r.agent_name);
  append_listing_part(k, r.deployment_domain);
  k.append(r.cohort_scope).push_back('\0');
  append_listing_part(k, r.cohort_target_id);
  return k;
}

}  // namespace

// Covers each text field, the payload and the shared features. A new text field has to be added
// here too, because the map keys above rely on U+0000 never occurring inside a part.
bool has_nul(const NewTraceEventRow& r) {
  return has_nul(r.trace_id) || has_nul(r.thought_id) || has_nul(r.task_id) || has_nul(r.step_point) ||
         has_nul(r.agent_name) || has_nul(r.agent_id_hash) || has_nul(r.cognitive_state) || has_nul(r.signature) ||
         has_nul(r.signing_key_id) || has_nul(r.schema_version) || has_nul(r.original_content_hash) ||
         has_nul(r.scrub_signature) || has_nul(r.scrub_key_id) || has_nul(r.agent_role) || has_nul(r.agent_template) ||
         has_nul(r.deployment_domain) || has_nul(r.deployment_type) || has_nul(r.deployment_region) ||
         has_nul(r.deployment_trust_mode) || has_nul(r.cohort_scope) || has_nul(r.cohort_target_id) ||
         has_nul(r.signature_ml_dsa_65) || has_nul(r.pubkey_ml_dsa_65) || has_nul(r.pqc_key_id) || has_nul(r.payload) ||
         (r.extracted_features && has_nul(*r.extracted_features));
}

bool has_nul(const TraceLlmCallRow& r) {
  return has_nul(r.trace_id) || has_nul(r.thought_id) || has_nul(r.task_id) || has_nul(r.handler_name) ||
         has_nul(r.service_name) || has_nul(r.model) || has_nul(r.base_url) || has_nul(r.response_model) ||
         has_nul(r.error_class) || has_nul(r.prompt_hash) || has_nul(r.prompt) || has_nul(r.response_text);
}

// Gives nullopt when the row fits. 2147483647 passes, 2147483648 is refused instead of wrapping to
// a negative number in a signed column.
std::optional<errors::StoreError> range_refusal(const NewTraceEventRow& r) {
  if (r.attempt_index > kI32Max)
    return errors::StoreError::backend("attempt_index " + std::to_string(r.attempt_index) + " exceeds i32::MAX");
  return std::nullopt;
}

// The parent's index is tested first, so when both are too large the refusal names only that one.
std::optional<errors::StoreError> range_refusal(const TraceLlmCallRow& r) {
  if (r.parent_attempt_index > kI32Max)
    return errors::StoreError::backend("parent_attempt_index " + std::to_string(r.parent_attempt_index) +
                                       " exceeds i32::MAX");
  if (r.attempt_index > kI32Max)
    return errors::StoreError::backend("attempt_index " + std::to_string(r.attempt_index) + " exceeds i32::MAX");
  return std::nullopt;
}

errors::StoreError nul_refusal(std::string_view step) {
  return errors::StoreError::backend(std::string(step) + ": text contains U+0000");
}

// Rows of other event types get the fields as AuditFields starts them, even if their payload
// carries keys of these names. Within an ACTION_RESULT row a missing key likewise leaves just its
// own field untouched.
AuditFields audit_fields(const NewTraceEventRow& row) {
  AuditFields a;
  if (row.event_type != verify::TraceEventType::ActionResult) return a;
  // as_i64 answers only for integer literals (no fraction, no exponent) within the signed range.
  if (const json::Value* v = row.payload.find("audit_sequence_number")) a.sequence_number = v->as_i64();
  if (const json::Value* v = row.payload.find("audit_entry_hash")) a.entry_hash = v->as_string();
  if (const json::Value* v = row.payload.find("audit_signature")) a.signature = v->as_string();
  return a;
}

// Appends to what out already holds, without clearing it. Members keep the object's iteration
// order and no spaces are added between them; an empty payload gives "{}".
void append_payload_text(std::string& out, const json::Object& payload) {
  out.push_back('{');
  bool first = true;
  for (const auto& m : payload) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, m.key);
    out.push_back(':');
    json::write_value(out, m.value);
  }
  out.push_back('}');
}

// Picks the positions of rows that were not inserted but do carry features. Rows beyond the end of
// row_inserted are left out.
std::vector<std::size_t> feature_refreshes(const std::vector<NewTraceEventRow>& rows,
                                           const std::vector<bool>& row_inserted) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size() && i < row_inserted.size(); ++i) {
    if (!row_inserted[i] && rows[i].extracted_features) out.push_back(i);
  }
  return out;
}

// Folds the inserted rows into one entry per distinct listing_key, with the earliest and latest
// time of its group. The entries point into rows, so the caller must keep that vector alive and
// unchanged while using them.
std::vector<SummaryRowWrite> summary_rows_of(const std::vector<NewTraceEventRow>& rows,
                                             const std::vector<bool>& row_inserted) {
  std::vector<SummaryRowWrite> out;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size() && i < row_inserted.size(); ++i) {
    if (!row_inserted[i]) continue;
    const NewTraceEventRow& r = rows[i];
    // The stored time: cut to whole microseconds, as both backends keep it.
    const std::int64_t t = r.ts.micros();
    // The map holds positions in out, not pointers, because out may move its elements as it grows.
    // A fresh key gets the position that the push_back below fills.
    auto [it, fresh] = index.try_emplace(listing_key(r), out.size());
    if (fresh) {
      out.push_back(SummaryRowWrite{&r, t, t});
      continue;
    }
    SummaryRowWrite& w = out[it->second];
    // Rows may come in any time order: times 50, 20 and 90 for one key end as first 20 and last
    // 90.
    w.first_micros = std::min(w.first_micros, t);
    w.last_micros = std::max(w.last_micros, t);
  }
  // Being stable, the sort leaves entries of the same trace in the order in which their keys first
  // appeared in the batch.
  std::ranges::stable_sort(out, [](const SummaryRowWrite& a, const SummaryRowWrite& b) {
    return a.columns->trace_id < b.columns->trace_id;
  });
  return out;
}

// Works like summary_rows_of but groups by task_key and skips rows without a task. The result also
// points into rows, which must outlive it.
std::vector<TaskRowWrite> task_rows_of(const std::vector<NewTraceEventRow>& rows,
                                       const std::vector<bool>& row_inserted) {
  std::vector<TaskRowWrite> out;
  // Each row's place in the order: its task, its scope, then its listing columns (task_key).
  std::vector<std::string> order;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size() && i < row_inserted.size(); ++i) {
    // The task_id test has to come before task_key, which dereferences it.
    if (!row_inserted[i] || !rows[i].task_id) continue;
    const NewTraceEventRow& r = rows[i];
    const std::int64_t t = r.ts.micros();
    auto [it, fresh] = index.try_emplace(task_key(r), out.size());
    if (fresh) {
      out.push_back(TaskRowWrite{&r, t, t});
      std::string k;
      k.append(*r.task_id).push_back('\0');
      k.append(r.cohort_scope).push_back('\0');
      append_listing_part(k, r.cohort_target_id);
      // Ending with the unique task_key makes each order text distinct, so the plain sort below
      // has no ties and its result doesn't depend on batch order. order and out grow together and
      // share positions.
      order.push_back(k + it->first);
      continue;
    }
    TaskRowWrite& w = out[it->second];
    w.first_micros = std::min(w.first_micros, t);
    w.last_micros = std::max(w.last_micros, t);
  }
  // Sorts positions instead of the entries themselves, since each entry must stay paired with its
  // text in order while comparisons run.
  std::vector<std::size_t> by(out.size());
  for (std::size_t i = 0; i < by.size(); ++i) by[i] = i;
  std::ranges::sort(by, [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
  std::vector<TaskRowWrite> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : by) sorted.push_back(out[i]);
  return sorted;
}

// Pairs the n-th call of a thought with that thought's n-th LLM_CALL event and drops calls whose
// event was not inserted. With events e0 (not inserted) and e1 (inserted) and calls c0, c1, c2, c0
// is dropped, c1 is kept with source e1, and c2, finding no event left, is kept with a null
// source. Sources point into events, which must outlive the result.
SourcedLlmCalls llm_calls_with_sources(const std::vector<NewTraceEventRow>& events,
                                       const std::vector<bool>& row_inserted, std::vector<TraceLlmCallRow> llm_rows) {
  SourcedLlmCalls out;
  if (llm_rows.empty()) return out;
  // Per (trace_id, thought_id): its LLM_CALL event rows in batch order, and how many of them the
  // LLM-call rows have taken so far.
  struct Queue {
    std::vector<std::size_t> events;
    std::size_t next = 0;
  };
  std::unordered_map<std::string, Queue> queues;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.event_type != verify::TraceEventType::LlmCall) continue;
    queues[trace_key(e.trace_id, e.thought_id)].events.push_back(i);
  }
  for (auto& row : llm_rows) {
    const NewTraceEventRow* source = nullptr;
    auto it = queues.find(trace_key(row.trace_id, row.thought_id));
    if (it != queues.end() && it->second.next < it->second.events.size()) {
      // The event is taken before its flag is looked at, so a dropped call still uses up its event
      // and later calls stay aligned with theirs. A missing flag counts as not inserted.
      const std::size_t i = it->second.events[it->second.next++];
      if (!(i < row_inserted.size() && row_inserted[i])) continue;
      source = &events[i];
    }
    // calls and sources get one element each per kept call, so an index means the same call in
    // both; parent_lookups depends on this.
    out.calls.push_back(std::move(row));
    out.sources.push_back(source);
  }
  return out;
}

// Lists the calls whose parent event id is still to be found, each with its position in
// sourced.calls so that an answer can be matched to its call.
std::vector<ParentLookup> parent_lookups(const SourcedLlmCalls& sourced) {
  std::vector<ParentLookup> out;
  for (std::size_t i = 0; i < sourced.calls.size(); ++i) {
    const TraceLlmCallRow& call = sourced.calls[i];
    const NewTraceEventRow* source = sourced.sources[i];
    // A call that already has its parent id needs no lookup, and one without a source event lacks
    // the agent hash, attempt index and time used below.
    if (call.parent_event_id || source == nullptr) continue;
    ParentLookup p;
    p.call = i;
    p.agent_id_hash = source->agent_id_hash;
    p.trace_id = call.trace_id;
    p.thought_id = call.thought_id;
    p.parent_type = verify::event_type_str(call.parent_event_type);
    p.parent_attempt_index = call.parent_attempt_index;
    p.own_attempt_index = source->attempt_index;
    p.own_ts = source->ts;
    out.push_back(p);
  }
  return out;
}

}  // namespace rules

std::vector<TraceLlmCallRow> llm_rows_for_inserted_events(const std::vector<NewTraceEventRow>& events,
                                                          const std::vector<bool>& row_inserted,
                                                          std::vector<TraceLlmCallRow> llm_rows) {
  // Only the calls are returned, so the pointers into events are dropped here and the result
  // doesn't depend on events staying alive.
  return rules::llm_calls_with_sources(events, row_inserted, std::move(llm_rows)).calls;
}

}  // namespace quarn::ingest
