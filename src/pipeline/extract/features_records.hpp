// The declarations of the Features record's three sub-records, read and written by the strict
// record reader and writer (features_json.cpp); the method reference describes them from here too.
#pragma once

#include "json/record.hpp"
#include "pipeline/extract/features.hpp"

// Sub-records: every member optional (absent and null alike mean "not seen") and always written,
// null when absent, so a stored record keeps one shape.
template <>
struct quarn::json::Describe<quarn::pipeline::DeclaredCohortAxes> {
  using T = quarn::pipeline::DeclaredCohortAxes;
  static constexpr auto def = json::record<T>(
      "DeclaredCohortAxes", json::field("agent_role", &T::agent_role, json::kWriteNull),
      json::field("agent_template", &T::agent_template, json::kWriteNull),
      json::field("deployment_domain", &T::deployment_domain, json::kWriteNull),
      json::field("deployment_type", &T::deployment_type, json::kWriteNull),
      json::field("deployment_region", &T::deployment_region, json::kWriteNull),
      json::field("deployment_trust_mode", &T::deployment_trust_mode, json::kWriteNull));
};

template <>
struct quarn::json::Describe<quarn::pipeline::StepTimestamps> {
  using T = quarn::pipeline::StepTimestamps;
  static constexpr auto def = json::record<T>(
      "StepTimestamps", json::field("thought_start", &T::thought_start, json::kWriteNull),
      json::field("snapshot", &T::snapshot, json::kWriteNull),
      json::field("dma_results", &T::dma_results, json::kWriteNull),
      json::field("aspdma", &T::aspdma, json::kWriteNull),
      json::field("idma", &T::idma, json::kWriteNull),
      json::field("tsaspdma", &T::tsaspdma, json::kWriteNull),
      json::field("conscience", &T::conscience, json::kWriteNull),
      json::field("action_result", &T::action_result, json::kWriteNull));
};

template <>
struct quarn::json::Describe<quarn::pipeline::ObservationWeights> {
  using T = quarn::pipeline::ObservationWeights;
  static constexpr auto def = json::record<T>(
      "ObservationWeights", json::field("memory_count", &T::memory_count, json::kWriteNull),
      json::field("context_tokens", &T::context_tokens, json::kWriteNull),
      json::field("conversation_turns", &T::conversation_turns, json::kWriteNull),
      json::field("alternatives_considered", &T::alternatives_considered, json::kWriteNull),
      json::field("conscience_checks_count", &T::conscience_checks_count, json::kWriteNull));
};
