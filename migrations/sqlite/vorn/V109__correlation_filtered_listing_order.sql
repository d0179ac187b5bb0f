-- The correlation query filtered by service type or by metric name, in the listing's order after
-- the filter column: a page then reads about one page of index entries of that value, newest
-- first, instead of every row of the value (or the whole listing order) to find its newest.
CREATE INDEX IF NOT EXISTS service_correlations_service_listing_order
    ON quarnvorn_service_correlations (service_type, updated_at DESC, correlation_id DESC);
CREATE INDEX IF NOT EXISTS service_correlations_metric_listing_order
    ON quarnvorn_service_correlations (metric_name, updated_at DESC, correlation_id DESC)
    WHERE metric_name IS NOT NULL;
