// The column lists of the incidents statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define INCIDENT_COLUMNS                                                                                       \
  "incident_id, tenant_id, severity, category, title, description, correlation_keys, state, first_seen_at, " \
  "last_seen_at, resolved_at, resolution_notes, occurrences, incident_type, source_component, handler_name, "  \
  "exception_type, stack_trace, filename, line_number, function_name, impact, urgency, detection_method"
