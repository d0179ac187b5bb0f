-- One retention policy per governed table: the age floor, the table's time column, the optional
-- database-size gate and the advisory cadence of runs.
CREATE TABLE IF NOT EXISTS retention_policies (
    table_name TEXT PRIMARY KEY,
    time_column TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs INTEGER NOT NULL,
    pressure_trigger_bytes INTEGER,
    pressure_target_bytes INTEGER,
    interval_secs INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
