-- Declared goals. The scope and the meta-goal alignment are spread over columns; the checks keep
-- every row decodable back into its structured form.
CREATE TABLE IF NOT EXISTS goals (
    goal_id TEXT PRIMARY KEY,
    declared_by_key_id TEXT NOT NULL REFERENCES federation_keys (key_id) ON DELETE RESTRICT,
    declared_at TEXT NOT NULL,
    goal_text TEXT NOT NULL,
    goal_text_canonical TEXT NOT NULL,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer')),
    scope_cohort_id TEXT,
    meta_dimension TEXT NOT NULL CHECK (meta_dimension IN
        ('sustainability', 'adaptivity', 'coherence', 'plurality', 'flourishing', 'justice', 'wonder')),
    meta_rationale TEXT NOT NULL,
    meta_deliberation TEXT,
    retired_at TEXT,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    dizoziz_row_hash TEXT NOT NULL,
    CONSTRAINT goals_scope_cohort_discriminant
        CHECK ((scope_kind = 'cohort') = (scope_cohort_id IS NOT NULL))
);

CREATE INDEX IF NOT EXISTS goals_declared_by_key_id ON goals (declared_by_key_id);
CREATE INDEX IF NOT EXISTS goals_meta_dimension ON goals (meta_dimension);
CREATE INDEX IF NOT EXISTS goals_retired_at_live ON goals (retired_at) WHERE retired_at IS NULL;
CREATE INDEX IF NOT EXISTS goals_scope_cohort ON goals (scope_kind, scope_cohort_id) WHERE scope_kind = 'cohort';
