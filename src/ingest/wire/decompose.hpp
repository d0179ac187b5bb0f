// Decomposition: one trace flattened into its trace_events rows (one per component, in component
// order) and its trace_llm_calls rows (one per LLM_CALL component, in order). A pure function of the
// trace; all or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/schema.hpp"
#include "ingest/store/records.hpp"
#include "quarn/verify/trace.hpp"
#include "util/result.hpp"

namespace quarn::ingest {

struct DecomposedTrace {
  std::vector<NewTraceEventRow> events;
  std::vector<TraceLlmCallRow> llm_calls;
};

// Rows for one trace. A "2.7.9" trace is strict: every component needs "attempt_index", and every
// LLM_CALL component names its parent event type and attempt index. Other versions read an absent
// attempt index as 0 and fill an absent parent from the component itself. The event rows leave
// with signature_verified set, pii_scrubbed and pre_verified clear and no scrub fields.
Result<DecomposedTrace, errors::SchemaError> decompose_trace(const verify::CompleteTrace& trace);

// The first JSON string stored under `key` among the top-level members of the components' data, in
// component order; members of another kind are passed over.
std::optional<std::string> first_data_string(const std::vector<verify::TraceComponent>& components,
                                             std::string_view key);

}  // namespace quarn::ingest
