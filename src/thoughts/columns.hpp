// The column lists of the thoughts statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define THOUGHT_COLUMNS                                                                                      \
  "thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at, round_number, "     \
  "content, context_json, thought_depth, ponder_notes_json, parent_thought_id, final_action_json, "          \
  "agent_occurrence_id"

#define THOUGHT_COLUMNS_T                                                                                    \
  "t.thought_id, t.source_task_id, t.channel_id, t.thought_type, t.status, t.created_at, t.updated_at, "     \
  "t.round_number, t.content, t.context_json, t.thought_depth, t.ponder_notes_json, t.parent_thought_id, "   \
  "t.final_action_json, t.agent_occurrence_id"
