// The rollup's columns, and the update of a bucket an upsert meets again (by its coalesced key, as
// the unique index has it): one text for the upserts of both dialect files (macros only, so
// including it again after an #undef is harmless).

#define QUARN_SCORING_ROLLUP_COLUMNS \
  "(bucket_start, agent_id_hash, deployment_domain, cohort_scope, " \
  "cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, correlation_risk_n, " \
  "override_trace_count, fragility_trace_count, conscience_fail_trace_count, entropy_fail_trace_count, " \
  "coherence_fail_trace_count, optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count, " \
  "audit_seq_trace_count, audit_sig_trace_count) "
#define QUARN_SCORING_ROLLUP_CONFLICT \
  "ON CONFLICT (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), " \
  "COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')) DO UPDATE SET trace_count = excluded.trace_count, " \
  "csdma_sum = excluded.csdma_sum, csdma_n = excluded.csdma_n, k_eff_sum = excluded.k_eff_sum, " \
  "k_eff_n = excluded.k_eff_n, correlation_risk_sum = excluded.correlation_risk_sum, " \
  "correlation_risk_n = excluded.correlation_risk_n, override_trace_count = excluded.override_trace_count, " \
  "fragility_trace_count = excluded.fragility_trace_count, " \
  "conscience_fail_trace_count = excluded.conscience_fail_trace_count, " \
  "entropy_fail_trace_count = excluded.entropy_fail_trace_count, " \
  "coherence_fail_trace_count = excluded.coherence_fail_trace_count, " \
  "optimization_veto_fail_trace_count = excluded.optimization_veto_fail_trace_count, " \
  "epistemic_humility_fail_trace_count = excluded.epistemic_humility_fail_trace_count, " \
  "audit_seq_trace_count = excluded.audit_seq_trace_count, audit_sig_trace_count = excluded.audit_sig_trace_count"
