-- Tickets: work items of a standard operating procedure. Ticket ids compare bytewise
-- (COLLATE "C"), so the listing and its keyset cursor order them as SQLite does. metadata is json,
-- which keeps each number's text as given.
CREATE TABLE IF NOT EXISTS quarnvorn.tickets (
    ticket_id TEXT COLLATE "C" PRIMARY KEY,
    sop TEXT NOT NULL,
    ticket_type TEXT NOT NULL,
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked', 'deferred', 'completed', 'cancelled', 'failed')),
    priority INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email TEXT NOT NULL,
    user_identifier TEXT,
    submitted_at TIMESTAMPTZ NOT NULL,
    deadline TIMESTAMPTZ,
    last_updated TIMESTAMPTZ NOT NULL,
    completed_at TIMESTAMPTZ,
    metadata JSON NOT NULL DEFAULT '{}'::JSON,
    notes TEXT,
    automated BOOLEAN NOT NULL DEFAULT FALSE,
    correlation_id TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

COMMENT ON TABLE quarnvorn.tickets IS
    'Work items of a standard operating procedure. status is one of pending, assigned, in_progress, blocked, deferred, '
    'completed, cancelled, failed (lower case); priority is 1 to 10, default 5; agent_occurrence_id defaults to '
    '''__shared__'' for work items shared by all occurrences.';

CREATE INDEX IF NOT EXISTS tickets_sop_status_recency
    ON quarnvorn.tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_email_recency ON quarnvorn.tickets (email, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_due_deadline ON quarnvorn.tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX IF NOT EXISTS tickets_correlation ON quarnvorn.tickets (correlation_id) WHERE correlation_id IS NOT NULL;
