-- The engine never deletes a leaf, so a leaf that goes was removed behind its back. Removed from
-- the middle of the log, it leaves the size, the highest chain event and the tree state as they
-- were, and the next append could not see the hole without reading every leaf. Each removal
-- therefore lowers the tenant's tree state to the leaves below the removed one (the stored nodes
-- over them are untouched) and clears its frontier, which held the old size's: the next append
-- finds its nodes short of the size, puts every missing leaf back in its place from its entry,
-- and catches the nodes up again from there.
CREATE TRIGGER IF NOT EXISTS merkle_leaves_delete_uncovers
AFTER DELETE ON merkle_leaves
BEGIN
    UPDATE merkle_tree_state SET covered_size = OLD.leaf_index, frontier = X''
    WHERE tenant_id = OLD.tenant_id AND covered_size > OLD.leaf_index;
END;
