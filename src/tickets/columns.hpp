// The column lists of the tickets statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define TICKET_COLUMNS                                                                                   \
  "ticket_id, sop, ticket_type, status, priority, email, user_identifier, submitted_at, deadline, "     \
  "last_updated, completed_at, metadata, notes, automated, correlation_id, agent_occurrence_id, created_at"
