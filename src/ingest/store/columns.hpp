// The column lists the ingest statements of both dialect files write, in the order both bind
// their values (macros only, so including it again after an #undef is harmless). PostgreSQL's
// event rows add two text copies after these (payload_text, extracted_features_text).

#define TRACE_EVENT_COLUMNS                                                                                      \
  "trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "       \
  "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "   \
  "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, " \
  "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "          \
  "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "         \
  "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id, extracted_features"

#define LLM_CALL_COLUMNS                                                                                         \
  "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, " \
  "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, " \
  "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, "     \
  "prompt, response_text"
