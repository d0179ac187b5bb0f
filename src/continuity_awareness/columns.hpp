// The column lists of the continuity awareness statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define CONTINUITY_COLUMNS                                                                                      \
  "id, agent_id, shutdown_timestamp, is_terminal, shutdown_reason, expected_reactivation, initiated_by, "      \
  "final_thoughts, unfinished_tasks, reactivation_instructions, deferred_goals, preservation_node_id, "        \
  "preservation_scope, reactivation_count"
