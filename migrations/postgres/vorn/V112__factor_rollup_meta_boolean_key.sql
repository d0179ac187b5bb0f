-- The rollup's bookkeeping row is keyed by a boolean that can only be TRUE, under the constraint
-- trace_events_factor_rollup_meta_singleton, the shape every process that refreshes the rollup
-- reads and writes ("WHERE id = TRUE"). The row that is there keeps its watermark: its key 1
-- becomes TRUE. The row is made when it is missing.
ALTER TABLE quarnvorn.trace_events_factor_rollup_meta DROP CONSTRAINT IF EXISTS trace_events_factor_rollup_meta_id_check;
ALTER TABLE quarnvorn.trace_events_factor_rollup_meta ALTER COLUMN id TYPE BOOLEAN USING (id = 1);
ALTER TABLE quarnvorn.trace_events_factor_rollup_meta ALTER COLUMN id SET DEFAULT TRUE;
ALTER TABLE quarnvorn.trace_events_factor_rollup_meta
    ADD CONSTRAINT trace_events_factor_rollup_meta_singleton CHECK (id);
INSERT INTO quarnvorn.trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (TRUE, NULL)
    ON CONFLICT (id) DO NOTHING;
