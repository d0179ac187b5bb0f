-- Ingest's merges into a task's listing rows share the task's lock; only the writers that make
-- rows again (erasure, retention, the remakes a statement beside the engine runs from its
-- triggers) hold it alone. A merge only lowers a row's first time and raises its last (task rows
-- and the first rows that follow them alike), so two merges into one task's rows give the same rows
-- in either order, whichever commits first: they need not wait for each other's commit, only for
-- the row they both write, and each writes a task's rows at the end of its batch. A remake deletes
-- the rows and makes them from the events it sees, so it must still see no merge in flight, and no
-- merge must start from rows it is replacing: it takes the lock alone, which waits for every merge
-- holding it shared and is waited for by every merge that comes later.
--
-- A trace's lock is still held alone by everyone: a batch writes its traces' event rows in its own
-- order, and two batches writing the same events of a trace in different orders would each hold a
-- row the other waits for.
--
-- The order of the locks is V117's for every caller, whatever the mode: the trace ids' locks, then
-- the task ids'; within each kind the kind's shared lock (or, for a set of more than 256 ids, its
-- exclusive lock, which stands for every id of the kind in either mode), then one lock per id,
-- ascending by the id's hash. Callers that hold locks only earlier in that order than the one they
-- wait for close no cycle, shared or not. Merges among themselves then meet only at rows: their
-- task rows are written in one order (by task, scope and listing columns), and the first rows that
-- follow them in the same order.
CREATE OR REPLACE FUNCTION quarnvorn.listing_rows_lock(traces TEXT[], tasks TEXT[], merge BOOLEAN) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    kind INT;
    hashes INT[];
    h INT;
BEGIN
    FOREACH kind IN ARRAY ARRAY[1, 2] LOOP
        hashes := ARRAY(SELECT DISTINCT hashtext(t) FROM unnest(CASE kind WHEN 1 THEN traces ELSE tasks END) AS t
                        WHERE t IS NOT NULL ORDER BY 1);
        CONTINUE WHEN cardinality(hashes) = 0;
        IF cardinality(hashes) > 256 THEN
            PERFORM pg_advisory_xact_lock(31170, kind);
            CONTINUE;
        END IF;
        PERFORM pg_advisory_xact_lock_shared(31170, kind);
        IF kind = 2 AND merge THEN
            FOREACH h IN ARRAY hashes LOOP
                PERFORM pg_advisory_xact_lock_shared(31172, h);
            END LOOP;
        ELSE
            FOREACH h IN ARRAY hashes LOOP
                PERFORM pg_advisory_xact_lock(31170 + kind, h);
            END LOOP;
        END IF;
    END LOOP;
END;
$$;

-- The locks of a writer that makes rows again: every id's alone. The remakes of V117 and the
-- engine's erasure and retention call this form.
CREATE OR REPLACE FUNCTION quarnvorn.listing_rows_lock(traces TEXT[], tasks TEXT[]) RETURNS void
LANGUAGE sql AS $$
    SELECT quarnvorn.listing_rows_lock(traces, tasks, false);
$$;
