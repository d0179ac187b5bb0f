-- The engine never deletes a leaf, so a leaf that goes was removed behind its back. Removed from
-- the middle of the log, it leaves the size, the highest chain event and the tree state as they
-- were, and the next append could not see the hole without reading every leaf. Each removal
-- therefore lowers the tenant's tree state to the leaves below the lowest removed one (the stored
-- nodes over them are untouched) and clears its frontier, which held the old size's: the next
-- append finds its nodes short of the size, puts every missing leaf back in its place from its
-- entry, and catches the nodes up again from there. Once a statement: a removal of many leaves
-- updates each tenant's state row once. The trigger fires whatever the session's replication role:
-- a removal made with the ordinary triggers set aside (session_replication_role = replica) leaves
-- the same hole.
CREATE OR REPLACE FUNCTION quarnvorn.merkle_leaves_after_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE quarnvorn.merkle_tree_state AS s SET covered_size = r.lowest, frontier = ''::bytea
    FROM (SELECT tenant_id, MIN(leaf_index) AS lowest FROM removed_leaves GROUP BY tenant_id) AS r
    WHERE s.tenant_id = r.tenant_id AND s.covered_size > r.lowest;
    RETURN NULL;
END;
$$;
DROP TRIGGER IF EXISTS merkle_leaves_delete_uncovers ON quarnvorn.merkle_leaves;
CREATE TRIGGER merkle_leaves_delete_uncovers
AFTER DELETE ON quarnvorn.merkle_leaves REFERENCING OLD TABLE AS removed_leaves
FOR EACH STATEMENT EXECUTE FUNCTION quarnvorn.merkle_leaves_after_delete();
ALTER TABLE quarnvorn.merkle_leaves ENABLE ALWAYS TRIGGER merkle_leaves_delete_uncovers;
