-- One row per singleton role: which process holds it and when it last proved it is alive.
CREATE TABLE IF NOT EXISTS quarnvorn.shared_instance_leases (
    instance_name TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    owner_hostname TEXT NOT NULL,
    acquired_at TIMESTAMPTZ NOT NULL,
    last_heartbeat_at TIMESTAMPTZ NOT NULL,
    lease_version BIGINT NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS shared_instance_leases_heartbeat_idx
    ON quarnvorn.shared_instance_leases (last_heartbeat_at);
