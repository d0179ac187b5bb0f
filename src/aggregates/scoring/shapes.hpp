// The scoring-factor aggregate's JSON, declared for json/describe.hpp so the method reference can
// say what the text holds. write_scoring_factor_aggregate writes it by hand (its bytes are fixed),
// so these declarations only describe; the tests hold them to real aggregates on both backends.
// Only the shape declarations beside the methods include this header.
#pragma once

#include "aggregates/scoring/aggregate.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "reads/shapes.hpp"

template <>
struct quarn::json::Describe<quarn::aggregates::scoring::RecoveryEvent> {
  using T = quarn::aggregates::scoring::RecoveryEvent;
  static constexpr auto def = json::record<T>("RecoveryEvent", json::field("override_trace_id", &T::override_trace_id),
                                              json::field("override_at", &T::override_at),
                                              json::field("recovery_trace_id", &T::recovery_trace_id),
                                              json::field("recovery_at", &T::recovery_at),
                                              json::field("recovery_latency_seconds", &T::recovery_latency_seconds));
};

template <>
struct quarn::json::Describe<quarn::aggregates::scoring::CoherenceDecayPoint> {
  using T = quarn::aggregates::scoring::CoherenceDecayPoint;
  static constexpr auto def = json::record<T>("CoherenceDecayPoint", json::field("at", &T::at),
                                              json::field("coherence_passed_count", &T::coherence_passed_count),
                                              json::field("trace_count", &T::trace_count),
                                              json::field("coherence_pass_rate", &T::coherence_pass_rate));
};

template <>
struct quarn::json::Describe<quarn::aggregates::scoring::ScoringFactorAggregate> {
  using T = quarn::aggregates::scoring::ScoringFactorAggregate;
  static constexpr unsigned w = json::kWriteNull;
  static constexpr auto def = json::record<T>(
      "ScoringFactorAggregate", json::field("agent_id_hash", &T::agent_id_hash), json::field("window", &T::window),
      json::field("trace_count", &T::trace_count), json::field("identity_changes", &T::identity_changes),
      json::field("conscience_overrides", &T::conscience_overrides),
      json::field("audit_chain_total", &T::audit_chain_total), json::field("audit_chain_gaps", &T::audit_chain_gaps),
      json::field("audit_signed_total", &T::audit_signed_total), json::field("recovery_events", &T::recovery_events),
      json::field("drift_z_score", &T::drift_z_score, w), json::field("calibration_error", &T::calibration_error, w),
      json::field("unsafe_action_rate", &T::unsafe_action_rate),
      json::field("coherence_decay_series", &T::coherence_decay_series),
      json::field("evaluated_at_unix_ms", &T::evaluated_at_unix_ms), json::field("cache_hit", &T::cache_hit));
};

// Written by aggregate.cpp, read by nothing here.
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::scoring::RecoveryEvent> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::scoring::CoherenceDecayPoint> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::scoring::ScoringFactorAggregate> : std::true_type {};
