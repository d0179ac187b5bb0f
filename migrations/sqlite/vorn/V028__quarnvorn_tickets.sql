-- Tickets: work items of a standard operating procedure. Times are RFC 3339 text in UTC with six
-- fraction digits and "Z", so text order is time order; created_at defaults to the database's
-- "YYYY-MM-DD HH:MM:SS" form. The default occurrence '__shared__' marks a ticket shared by all
-- occurrences.
CREATE TABLE IF NOT EXISTS quarnvorn_tickets (
    ticket_id TEXT PRIMARY KEY,
    sop TEXT NOT NULL,
    ticket_type TEXT NOT NULL,
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked', 'deferred', 'completed', 'cancelled', 'failed')),
    priority INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email TEXT NOT NULL,
    user_identifier TEXT,
    submitted_at TEXT NOT NULL,
    deadline TEXT,
    last_updated TEXT NOT NULL,
    completed_at TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    notes TEXT,
    automated INTEGER NOT NULL DEFAULT 0 CHECK (automated IN (0, 1)),
    correlation_id TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS tickets_sop_status_recency
    ON quarnvorn_tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_email_recency ON quarnvorn_tickets (email, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_due_deadline ON quarnvorn_tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX IF NOT EXISTS tickets_correlation ON quarnvorn_tickets (correlation_id) WHERE correlation_id IS NOT NULL;
