-- The consensus substrate: signed contributions about a cell (domain, language, subject kind), the
-- votes cast on them, moderation events with their slashing attestations and reconsiderations, and
-- the credits and expertise ledgers derived from them.
--
-- Every signed row keeps its signer's Ed25519 signature text in `signature` and again in
-- `dizoziz_row_hash`, its signer in `signing_key_id`, and `signature_verified` true. `payload_text`
-- is the submitted payload exactly as it was signed (numbers in their submitted text); `payload`
-- (jsonb) is the same value for filtering, where jsonb would rewrite numbers such as 1E2.
CREATE SCHEMA IF NOT EXISTS quarnnode;

CREATE TABLE IF NOT EXISTS quarnnode.contributions (
    contribution_id UUID PRIMARY KEY,
    contribution_type TEXT NOT NULL CHECK (contribution_type IN ('deferral_request', 'deferral_response',
        'proposal', 'wa_candidacy', 'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    author_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    payload_text TEXT NOT NULL,
    witness_set JSONB,
    submitted_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ,
    announcement_priority TEXT CHECK (announcement_priority IN ('informational', 'advisory', 'urgent',
        'tovrel_carrier')),
    announcement_authority_class TEXT CHECK (announcement_authority_class IN ('bootstrap_seed', 'root_wa',
        'wa_quorum', 'humanity_tovrel')),
    media_content_sha256 TEXT CHECK (media_content_sha256 ~ '^[0-9a-f]{64}$'),
    key_grant_recipient_key_id TEXT,
    takedown_legal_basis TEXT CHECK (takedown_legal_basis IN ('dmca_512', 'dsa_article_16', 'tvec_terrorist',
        'ncmec_csam', 'gifct_cip', 'community_standards', 'perceptual_hash_csam', 'osa_illegal_content',
        'avmsd_age_inappropriate', 'court_order')),
    key_grant_stream_id TEXT,
    key_grant_stream_epoch BIGINT,
    consent_record_subject_key_id TEXT,
    consent_record_stance TEXT,
    consent_record_bilateral_pair_id TEXT,
    -- An announcement carries its priority and authority class, nothing else does; only a
    -- humanity_tovrel authority signs the tovrel_carrier priority, and it signs nothing else.
    CONSTRAINT contributions_announcement_columns CHECK (
        CASE WHEN subject_kind = 'federation_announcement'
             THEN announcement_priority IS NOT NULL AND announcement_authority_class IS NOT NULL
             ELSE announcement_priority IS NULL AND announcement_authority_class IS NULL END),
    CONSTRAINT contributions_announcement_authority CHECK (
        announcement_priority IS NULL
        OR (announcement_priority = 'tovrel_carrier') = (announcement_authority_class = 'humanity_tovrel')),
    -- A takedown names its content and legal basis; a legal basis belongs to takedowns only.
    CONSTRAINT contributions_takedown_columns CHECK (
        CASE WHEN subject_kind = 'takedown_notice'
             THEN media_content_sha256 IS NOT NULL AND takedown_legal_basis IS NOT NULL
             ELSE takedown_legal_basis IS NULL END),
    -- A key grant names its recipient and exactly one addressing mode (a content, or a stream epoch);
    -- the key-grant columns belong to key grants only.
    CONSTRAINT contributions_key_grant_columns CHECK (
        CASE WHEN subject_kind = 'key_grant'
             THEN key_grant_recipient_key_id IS NOT NULL
                  AND ((media_content_sha256 IS NOT NULL AND key_grant_stream_id IS NULL
                        AND key_grant_stream_epoch IS NULL)
                    OR (media_content_sha256 IS NULL AND key_grant_stream_id IS NOT NULL
                        AND key_grant_stream_epoch IS NOT NULL))
             ELSE key_grant_recipient_key_id IS NULL AND key_grant_stream_id IS NULL
                  AND key_grant_stream_epoch IS NULL END),
    -- Media content hashes belong to takedowns and content-addressed key grants.
    CONSTRAINT contributions_media_columns CHECK (
        media_content_sha256 IS NULL OR subject_kind IN ('takedown_notice', 'key_grant')),
    -- A consent record names its subject key and stance; the consent columns belong to it alone.
    CONSTRAINT contributions_consent_columns CHECK (
        CASE WHEN subject_kind = 'consent_record'
             THEN consent_record_subject_key_id IS NOT NULL AND consent_record_stance IS NOT NULL
             ELSE consent_record_subject_key_id IS NULL AND consent_record_stance IS NULL
                  AND consent_record_bilateral_pair_id IS NULL END)
);

-- The listing's order and keyset: newest first, equal times by id.
CREATE INDEX IF NOT EXISTS contributions_recency ON quarnnode.contributions (submitted_at DESC, contribution_id DESC);
CREATE INDEX IF NOT EXISTS contributions_submitted_at ON quarnnode.contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_cell ON quarnnode.contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON quarnnode.contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id ON quarnnode.contributions
    (key_grant_recipient_key_id) WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_media_content_sha256 ON quarnnode.contributions (media_content_sha256)
    WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch ON quarnnode.contributions
    (key_grant_stream_id, key_grant_stream_epoch) WHERE key_grant_stream_id IS NOT NULL;

-- A vote keeps its payload (rationale and score) and the subject of its cell, which it signed.
CREATE TABLE IF NOT EXISTS quarnnode.votes (
    vote_id UUID PRIMARY KEY,
    contribution_id UUID REFERENCES quarnnode.contributions (contribution_id),
    voter_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    payload JSONB NOT NULL,
    cast_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ,
    subject TEXT,
    payload_text TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS votes_contribution ON quarnnode.votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON quarnnode.votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON quarnnode.votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON quarnnode.votes (cast_at);
CREATE INDEX IF NOT EXISTS votes_recency ON quarnnode.votes (cast_at DESC, vote_id DESC);

CREATE TABLE IF NOT EXISTS quarnnode.moderation_events (
    moderation_id UUID PRIMARY KEY,
    target_contributor TEXT NOT NULL,
    accuser_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    filed_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ,
    payload_text TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS moderation_target ON quarnnode.moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON quarnnode.moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON quarnnode.moderation_events (filed_at);

CREATE TABLE IF NOT EXISTS quarnnode.slashing_attestations (
    slashing_id UUID PRIMARY KEY,
    moderation_id UUID NOT NULL REFERENCES quarnnode.moderation_events (moderation_id),
    adjudicator_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    attested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ,
    payload_text TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON quarnnode.slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON quarnnode.slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON quarnnode.slashing_attestations (attested_at);

CREATE TABLE IF NOT EXISTS quarnnode.reconsideration_requests (
    request_id UUID PRIMARY KEY,
    slashing_id UUID NOT NULL REFERENCES quarnnode.slashing_attestations (slashing_id),
    requester_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    requested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    payload_text TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing ON quarnnode.reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester ON quarnnode.reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS quarnnode.reconsideration_attestations (
    reconsideration_id UUID PRIMARY KEY,
    request_id UUID NOT NULL REFERENCES quarnnode.reconsideration_requests (request_id),
    adjudicator_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    attested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ,
    payload_text TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request ON quarnnode.reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator ON quarnnode.reconsideration_attestations (adjudicator_id);

-- Balances may go negative (slashing outcomes); expertise lies in [0, 1].
CREATE TABLE IF NOT EXISTS quarnnode.credits_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject TEXT NOT NULL,
    balance DOUBLE PRECISION NOT NULL DEFAULT 0,
    last_update_contribution UUID REFERENCES quarnnode.contributions (contribution_id),
    last_updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON quarnnode.credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON quarnnode.credits_ledger (domain, language);

CREATE TABLE IF NOT EXISTS quarnnode.expertise_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    expertise DOUBLE PRECISION NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active BOOLEAN NOT NULL DEFAULT FALSE,
    last_updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_update_contribution UUID REFERENCES quarnnode.contributions (contribution_id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON quarnnode.expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON quarnnode.expertise_ledger (domain, language);
CREATE INDEX IF NOT EXISTS expertise_routable ON quarnnode.expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = TRUE;
