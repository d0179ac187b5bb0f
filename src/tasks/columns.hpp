// The column lists of the tasks statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define TASK_COLUMNS                                                                                            \
  "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, " \
  "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, " \
  "agent_occurrence_id, images_json"
