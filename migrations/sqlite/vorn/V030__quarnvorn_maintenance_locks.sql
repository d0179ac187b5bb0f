-- Named advisory locks of cooperating workers: a holder, when it took the lock (the database's
-- clock) and after how many seconds another worker may take it over.
CREATE TABLE IF NOT EXISTS quarnvorn_maintenance_locks (
    lock_key TEXT PRIMARY KEY,
    locked_by TEXT,
    locked_at TEXT,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK (lock_timeout_seconds > 0),
    metadata TEXT
);

CREATE INDEX IF NOT EXISTS maintenance_locks_active ON quarnvorn_maintenance_locks (locked_at DESC)
    WHERE locked_by IS NOT NULL;
