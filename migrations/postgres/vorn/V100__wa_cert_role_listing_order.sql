-- The role listing reads the active certificates of one role newest first, ties by wa_id: this
-- index gives that order, so a page costs what it returns.
CREATE INDEX IF NOT EXISTS wa_cert_role_listing ON quarnvorn.wa_cert (role, created DESC, wa_id DESC) WHERE active = TRUE;
