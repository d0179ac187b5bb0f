// The column lists of the correlations statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define CORRELATION_COLUMNS                                                                                   \
  "correlation_id, service_type, handler_name, action_type, request_data, response_data, status, created_at, " \
  "updated_at, correlation_type, timestamp, metric_name, metric_value, log_level, trace_id, span_id, "         \
  "parent_span_id, tags, retention_policy, agent_occurrence_id"
