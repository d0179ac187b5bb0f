-- One row per singleton role: which process holds it and when it last proved it is alive. The
-- heartbeat times are written in one fixed-width UTC form, so comparing the texts compares the times.
CREATE TABLE IF NOT EXISTS shared_instance_leases (
    instance_name TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    owner_hostname TEXT NOT NULL,
    acquired_at TEXT NOT NULL,
    last_heartbeat_at TEXT NOT NULL,
    lease_version INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS shared_instance_leases_heartbeat_idx ON shared_instance_leases (last_heartbeat_at);
