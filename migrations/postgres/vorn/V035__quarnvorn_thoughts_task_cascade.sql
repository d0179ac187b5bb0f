-- Deleting a task deletes its thoughts in the same statement.
ALTER TABLE quarnvorn.thoughts DROP CONSTRAINT IF EXISTS thoughts_task_fk;
ALTER TABLE quarnvorn.thoughts ADD CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
    REFERENCES quarnvorn.tasks (task_id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED;
