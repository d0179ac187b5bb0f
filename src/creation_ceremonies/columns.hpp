// The column lists of the creation ceremonies statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define CEREMONY_COLUMNS                                                                                   \
  "ceremony_id, timestamp, creator_agent_id, creator_human_id, wise_authority_id, new_agent_id, "         \
  "new_agent_name, new_agent_purpose, new_agent_description, creation_justification, expected_capabilities, " \
  "ethical_considerations, template_profile_hash, ceremony_status"
