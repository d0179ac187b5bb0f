-- Indexes in the order of the paged listings, newest first with the id breaking ties, so that a
-- page reads about one page of rows in order instead of sorting every matching row.

-- The ticket listing, unfiltered and by (sop, status).
CREATE INDEX IF NOT EXISTS tickets_listing_order ON quarnvorn.tickets (last_updated DESC, ticket_id DESC);
CREATE INDEX IF NOT EXISTS tickets_sop_status_listing_order
    ON quarnvorn.tickets (sop, status, last_updated DESC, ticket_id DESC);

-- The correlation query.
CREATE INDEX IF NOT EXISTS service_correlations_listing_order
    ON quarnvorn.service_correlations (updated_at DESC, correlation_id DESC);

-- The incident listing of one tenant by first sighting; the id is the tie-breaker of the keyset.
CREATE INDEX IF NOT EXISTS incident_listing_order
    ON quarnvorn.incident_records (tenant_id, first_seen_at DESC, incident_id DESC);
