-- The outbound queue listing, oldest first by (enqueued_at, queue_id): an index in that order lets a
-- page read its rows in order and stop at the limit instead of sorting the whole queue.
CREATE INDEX IF NOT EXISTS edge_outbound_queue_listing_order
    ON edge_outbound_queue (enqueued_at, queue_id);
