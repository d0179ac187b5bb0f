-- The consensus substrate: signed contributions about a cell (domain, language, subject kind), the
-- votes cast on them, moderation events with their slashing attestations and reconsiderations, and
-- the credits and expertise ledgers derived from them.
--
-- Ids are the lower-case hyphenated text of a UUID; times RFC 3339 text in UTC with six fraction
-- digits and "Z" (the column defaults included), so text order is time order; payloads compact
-- JSON text. Every signed row keeps its signer's Ed25519 signature text in `signature` and again in
-- `dizoziz_row_hash`, its signer in `signing_key_id`, and `signature_verified` 1.
CREATE TABLE IF NOT EXISTS quarnnode_contributions (
    contribution_id TEXT PRIMARY KEY,
    contribution_type TEXT NOT NULL CHECK (contribution_type IN ('deferral_request', 'deferral_response',
        'proposal', 'wa_candidacy', 'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    author_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    witness_set TEXT,
    submitted_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT,
    announcement_priority TEXT CHECK (announcement_priority IN ('informational', 'advisory', 'urgent',
        'tovrel_carrier')),
    announcement_authority_class TEXT CHECK (announcement_authority_class IN ('bootstrap_seed', 'root_wa',
        'wa_quorum', 'humanity_tovrel')),
    media_content_sha256 TEXT CHECK (length(media_content_sha256) = 64
        AND media_content_sha256 NOT GLOB '*[^0-9a-f]*'),
    key_grant_recipient_key_id TEXT,
    takedown_legal_basis TEXT CHECK (takedown_legal_basis IN ('dmca_512', 'dsa_article_16', 'tvec_terrorist',
        'ncmec_csam', 'gifct_cip', 'community_standards', 'perceptual_hash_csam', 'osa_illegal_content',
        'avmsd_age_inappropriate', 'court_order')),
    key_grant_stream_id TEXT,
    key_grant_stream_epoch INTEGER,
    consent_record_subject_key_id TEXT,
    consent_record_stance TEXT,
    consent_record_bilateral_pair_id TEXT
);

-- The cross-column rules of a contribution's subject kind, checked on every insert and update by
-- triggers that abort the statement (a constraint failure to the caller).
-- the announcement columns belong to federation announcements, which carry both
CREATE TRIGGER IF NOT EXISTS contributions_announcement_insert BEFORE INSERT ON quarnnode_contributions
WHEN NOT (CASE WHEN NEW.subject_kind = 'federation_announcement' THEN NEW.announcement_priority IS NOT NULL AND NEW.announcement_authority_class IS NOT NULL ELSE NEW.announcement_priority IS NULL AND NEW.announcement_authority_class IS NULL END)
BEGIN SELECT RAISE(ABORT, 'contributions_announcement: the announcement columns belong to federation announcements, which carry both'); END;
CREATE TRIGGER IF NOT EXISTS contributions_announcement_update BEFORE UPDATE ON quarnnode_contributions
WHEN NOT (CASE WHEN NEW.subject_kind = 'federation_announcement' THEN NEW.announcement_priority IS NOT NULL AND NEW.announcement_authority_class IS NOT NULL ELSE NEW.announcement_priority IS NULL AND NEW.announcement_authority_class IS NULL END)
BEGIN SELECT RAISE(ABORT, 'contributions_announcement: the announcement columns belong to federation announcements, which carry both'); END;

-- only a humanity_tovrel authority signs the tovrel_carrier priority
CREATE TRIGGER IF NOT EXISTS contributions_announcement_authority_insert BEFORE INSERT ON quarnnode_contributions
WHEN NOT (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL OR (NEW.announcement_priority = 'tovrel_carrier') = (NEW.announcement_authority_class = 'humanity_tovrel'))
BEGIN SELECT RAISE(ABORT, 'contributions_announcement_authority: only a humanity_tovrel authority signs the tovrel_carrier priority'); END;
CREATE TRIGGER IF NOT EXISTS contributions_announcement_authority_update BEFORE UPDATE ON quarnnode_contributions
WHEN NOT (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL OR (NEW.announcement_priority = 'tovrel_carrier') = (NEW.announcement_authority_class = 'humanity_tovrel'))
BEGIN SELECT RAISE(ABORT, 'contributions_announcement_authority: only a humanity_tovrel authority signs the tovrel_carrier priority'); END;

-- a takedown notice carries its content hash and legal basis; a legal basis belongs to takedowns
CREATE TRIGGER IF NOT EXISTS contributions_takedown_insert BEFORE INSERT ON quarnnode_contributions
WHEN NOT (CASE WHEN NEW.subject_kind = 'takedown_notice' THEN NEW.media_content_sha256 IS NOT NULL AND NEW.takedown_legal_basis IS NOT NULL ELSE NEW.takedown_legal_basis IS NULL END)
BEGIN SELECT RAISE(ABORT, 'contributions_takedown: a takedown notice carries its content hash and legal basis; a legal basis belongs to takedowns'); END;
CREATE TRIGGER IF NOT EXISTS contributions_takedown_update BEFORE UPDATE ON quarnnode_contributions
WHEN NOT (CASE WHEN NEW.subject_kind = 'takedown_notice' THEN NEW.media_content_sha256 IS NOT NULL AND NEW.takedown_legal_basis IS NOT NULL ELSE NEW.takedown_legal_basis IS NULL END)
BEGIN SELECT RAISE(ABORT, 'contributions_takedown: a takedown notice carries its content hash and legal basis; a legal basis belongs to takedowns'); END;

-- a key grant names its recipient and exactly one addressing mode; the key-grant columns belong to key grants
CREATE TRIGGER IF NOT EXISTS contributions_key_grant_insert BEFORE INSERT ON quarnnode_contributions
WHEN NOT (CASE WHEN NEW.subject_kind = 'key_grant' THEN NEW.key_grant_recipient_key_id IS NOT NULL AND ((NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL) OR (NEW.media_content_sha256 IS NULL AND NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL)) ELSE NEW.key_grant_recipient_key_id IS NULL AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL END)
BEGIN SELECT RAISE(ABORT, 'contributions_key_grant: a key grant names its recipient and exactly one addressing mode; the key-grant columns belong to key grants'); END;
CREATE TRIGGER IF NOT EXISTS contributions_key_grant_update BEFORE UPDATE ON quarnnode_contributions
WHEN NOT (CASE WHEN NEW.subject_kind = 'key_grant' THEN NEW.key_grant_recipient_key_id IS NOT NULL AND ((NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL) OR (NEW.media_content_sha256 IS NULL AND NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL)) ELSE NEW.key_grant_recipient_key_id IS NULL AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL END)
BEGIN SELECT RAISE(ABORT, 'contributions_key_grant: a key grant names its recipient and exactly one addressing mode; the key-grant columns belong to key grants'); END;

-- a media content hash belongs to takedown notices and key grants
CREATE TRIGGER IF NOT EXISTS contributions_media_insert BEFORE INSERT ON quarnnode_contributions
WHEN NOT (NEW.media_content_sha256 IS NULL OR NEW.subject_kind IN ('takedown_notice', 'key_grant'))
BEGIN SELECT RAISE(ABORT, 'contributions_media: a media content hash belongs to takedown notices and key grants'); END;
CREATE TRIGGER IF NOT EXISTS contributions_media_update BEFORE UPDATE ON quarnnode_contributions
WHEN NOT (NEW.media_content_sha256 IS NULL OR NEW.subject_kind IN ('takedown_notice', 'key_grant'))
BEGIN SELECT RAISE(ABORT, 'contributions_media: a media content hash belongs to takedown notices and key grants'); END;

-- a consent record carries its subject key and stance; the consent columns belong to consent records
CREATE TRIGGER IF NOT EXISTS contributions_consent_insert BEFORE INSERT ON quarnnode_contributions
WHEN NOT (CASE WHEN NEW.subject_kind = 'consent_record' THEN NEW.consent_record_subject_key_id IS NOT NULL AND NEW.consent_record_stance IS NOT NULL ELSE NEW.consent_record_subject_key_id IS NULL AND NEW.consent_record_stance IS NULL AND NEW.consent_record_bilateral_pair_id IS NULL END)
BEGIN SELECT RAISE(ABORT, 'contributions_consent: a consent record carries its subject key and stance; the consent columns belong to consent records'); END;
CREATE TRIGGER IF NOT EXISTS contributions_consent_update BEFORE UPDATE ON quarnnode_contributions
WHEN NOT (CASE WHEN NEW.subject_kind = 'consent_record' THEN NEW.consent_record_subject_key_id IS NOT NULL AND NEW.consent_record_stance IS NOT NULL ELSE NEW.consent_record_subject_key_id IS NULL AND NEW.consent_record_stance IS NULL AND NEW.consent_record_bilateral_pair_id IS NULL END)
BEGIN SELECT RAISE(ABORT, 'contributions_consent: a consent record carries its subject key and stance; the consent columns belong to consent records'); END;

-- The listing's order and keyset: newest first, equal times by id.
CREATE INDEX IF NOT EXISTS contributions_recency ON quarnnode_contributions (submitted_at DESC, contribution_id DESC);
CREATE INDEX IF NOT EXISTS contributions_submitted_at ON quarnnode_contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_cell ON quarnnode_contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON quarnnode_contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id ON quarnnode_contributions
    (key_grant_recipient_key_id) WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_media_content_sha256 ON quarnnode_contributions (media_content_sha256)
    WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch ON quarnnode_contributions
    (key_grant_stream_id, key_grant_stream_epoch) WHERE key_grant_stream_id IS NOT NULL;

-- A vote keeps its payload (rationale and score) and the subject of its cell, which it signed.
CREATE TABLE IF NOT EXISTS quarnnode_votes (
    vote_id TEXT PRIMARY KEY,
    contribution_id TEXT REFERENCES quarnnode_contributions (contribution_id),
    voter_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    payload TEXT NOT NULL,
    cast_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT,
    subject TEXT
);

CREATE INDEX IF NOT EXISTS votes_contribution ON quarnnode_votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON quarnnode_votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON quarnnode_votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON quarnnode_votes (cast_at);
CREATE INDEX IF NOT EXISTS votes_recency ON quarnnode_votes (cast_at DESC, vote_id DESC);

CREATE TABLE IF NOT EXISTS quarnnode_moderation_events (
    moderation_id TEXT PRIMARY KEY,
    target_contributor TEXT NOT NULL,
    accuser_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    filed_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS moderation_target ON quarnnode_moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON quarnnode_moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON quarnnode_moderation_events (filed_at);

CREATE TABLE IF NOT EXISTS quarnnode_slashing_attestations (
    slashing_id TEXT PRIMARY KEY,
    moderation_id TEXT NOT NULL REFERENCES quarnnode_moderation_events (moderation_id),
    adjudicator_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON quarnnode_slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON quarnnode_slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON quarnnode_slashing_attestations (attested_at);

CREATE TABLE IF NOT EXISTS quarnnode_reconsideration_requests (
    request_id TEXT PRIMARY KEY,
    slashing_id TEXT NOT NULL REFERENCES quarnnode_slashing_attestations (slashing_id),
    requester_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing ON quarnnode_reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester ON quarnnode_reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS quarnnode_reconsideration_attestations (
    reconsideration_id TEXT PRIMARY KEY,
    request_id TEXT NOT NULL REFERENCES quarnnode_reconsideration_requests (request_id),
    adjudicator_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request ON quarnnode_reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator ON quarnnode_reconsideration_attestations (adjudicator_id);

-- Balances may go negative (slashing outcomes); expertise lies in [0, 1].
CREATE TABLE IF NOT EXISTS quarnnode_credits_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject TEXT NOT NULL,
    balance REAL NOT NULL DEFAULT 0,
    last_update_contribution TEXT REFERENCES quarnnode_contributions (contribution_id),
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z'),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z'),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON quarnnode_credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON quarnnode_credits_ledger (domain, language);

CREATE TABLE IF NOT EXISTS quarnnode_expertise_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    expertise REAL NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active INTEGER NOT NULL DEFAULT 0,
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z'),
    last_update_contribution TEXT REFERENCES quarnnode_contributions (contribution_id),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z'),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON quarnnode_expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON quarnnode_expertise_ledger (domain, language);
CREATE INDEX IF NOT EXISTS expertise_routable ON quarnnode_expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = 1;
