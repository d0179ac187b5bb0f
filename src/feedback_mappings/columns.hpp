// The column lists of the feedback mappings statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define FEEDBACK_COLUMNS "feedback_id, source_message_id, target_thought_id, feedback_type, created_at"
