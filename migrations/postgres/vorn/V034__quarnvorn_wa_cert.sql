-- Authority certificates: one row per certificate, keyed by wa_id; jwt_kid is unique. Ids compare
-- bytewise (COLLATE "C") as on SQLite; the free JSON columns are json, so their text reads back as
-- written; the parent reference is checked when the writing transaction commits.
CREATE TABLE IF NOT EXISTS quarnvorn.wa_cert (
    wa_id TEXT COLLATE "C" PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('root','authority','observer')),
    pubkey TEXT NOT NULL,
    jwt_kid TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    api_key_hash TEXT,
    oauth_provider TEXT,
    oauth_external_id TEXT,
    oauth_links JSON,
    veilid_id TEXT,
    auto_minted BOOLEAN NOT NULL DEFAULT FALSE,
    parent_wa_id TEXT COLLATE "C",
    parent_signature TEXT,
    scopes JSON NOT NULL,
    custom_permissions JSON,
    adapter_id TEXT,
    adapter_name TEXT,
    adapter_metadata JSON,
    token_type TEXT NOT NULL DEFAULT 'standard' CHECK (token_type IN ('standard','session','api_key','oauth','service')),
    created TIMESTAMPTZ NOT NULL,
    last_login TIMESTAMPTZ,
    active BOOLEAN NOT NULL DEFAULT TRUE,
    CONSTRAINT wa_cert_parent_fk FOREIGN KEY (parent_wa_id) REFERENCES quarnvorn.wa_cert(wa_id)
        DEFERRABLE INITIALLY DEFERRED
);

CREATE UNIQUE INDEX IF NOT EXISTS wa_cert_jwt_kid ON quarnvorn.wa_cert (jwt_kid);
CREATE INDEX IF NOT EXISTS wa_cert_oauth ON quarnvorn.wa_cert (oauth_provider, oauth_external_id)
    WHERE oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS wa_cert_role_active ON quarnvorn.wa_cert (role, active) WHERE active = TRUE;
CREATE INDEX IF NOT EXISTS wa_cert_adapter ON quarnvorn.wa_cert (adapter_id) WHERE adapter_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS wa_cert_parent ON quarnvorn.wa_cert (parent_wa_id) WHERE parent_wa_id IS NOT NULL;

COMMENT ON TABLE quarnvorn.wa_cert IS
    'Authority certificates: identity, role, public key, JWT key id, caller-supplied credential hashes, OAuth and adapter bindings, scopes and the activity flag. Nothing here is signed or verified.';
