// The column lists of the deferral reports statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define DEFERRAL_COLUMNS "message_id, task_id, thought_id, package, created_at, resolved_at, resolution_notes"
