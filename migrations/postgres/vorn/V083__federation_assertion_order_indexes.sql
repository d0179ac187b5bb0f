-- The paged listings of organizations, memberships and partner records read in (asserted_at,
-- attestation_id) order from a bound: with these indexes a page reads about one page of rows in
-- order instead of sorting the whole table.
CREATE INDEX IF NOT EXISTS federation_organizations_by_assertion
    ON quarnvorn.federation_organizations (asserted_at, attestation_id COLLATE "C");

CREATE INDEX IF NOT EXISTS federation_org_memberships_by_assertion
    ON quarnvorn.federation_org_memberships (asserted_at, attestation_id COLLATE "C");

CREATE INDEX IF NOT EXISTS federation_partner_records_by_assertion
    ON quarnvorn.federation_partner_records (asserted_at, attestation_id COLLATE "C");
