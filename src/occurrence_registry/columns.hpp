// The column lists of the occurrence registry statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define OCCURRENCE_COLUMNS "occurrence_id, identity, registered_at, last_heartbeat, expires_at, metadata"
