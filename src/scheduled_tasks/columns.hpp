// The column lists of the scheduled tasks statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define SCHEDULED_TASK_COLUMNS                                                                                     \
  "id, name, goal_description, status, defer_until, schedule_cron, trigger_prompt, origin_thought_id, created_at, " \
  "last_triggered_at, next_trigger_at, deferral_count, deferral_history, created_by_agent, agent_occurrence_id"
