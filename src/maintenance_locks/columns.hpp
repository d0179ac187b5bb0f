// The column lists of the maintenance locks statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define LOCK_COLUMNS "lock_key, locked_by, locked_at, lock_timeout_seconds, metadata"
