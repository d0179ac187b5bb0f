-- The thought listing reads newest updated first, ties by thought_id. The index on the whole table
-- gives that order to the unfiltered listing and to those narrowed only by status, parent or time,
-- and the source task's index now carries the tie-break too, so a page costs what it returns
-- instead of a scan of the table and a sort.
CREATE INDEX IF NOT EXISTS thoughts_recency ON quarnvorn_thoughts (updated_at DESC, thought_id DESC);
DROP INDEX IF EXISTS thoughts_task_recency;
CREATE INDEX IF NOT EXISTS thoughts_task_recency ON quarnvorn_thoughts (source_task_id, updated_at DESC, thought_id DESC);
