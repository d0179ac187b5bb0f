-- One retention policy per governed table: the age floor, the table's time column, the optional
-- database-size gate and the advisory cadence of runs.
CREATE TABLE IF NOT EXISTS quarnvorn.retention_policies (
    table_name TEXT PRIMARY KEY,
    time_column TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs BIGINT NOT NULL,
    pressure_trigger_bytes BIGINT,
    pressure_target_bytes BIGINT,
    interval_secs BIGINT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL
);
