-- A row's scrub_signature_pqc is the Base64 text of its ML-DSA-65 signature (about 4.4 KB of random-
-- looking characters, which pglz barely shrinks). Stored with the default EXTENDED strategy (compress,
-- then move out of line), every completion of a key, attestation or revocation paid a pglz pass over
-- those bytes for nothing. Kept out of line without compression, the value is written as it is;
-- readers get the same text. Rows stored before this change stay as they are (the setting applies to
-- values written from now on).
ALTER TABLE quarnvorn.federation_keys ALTER COLUMN scrub_signature_pqc SET STORAGE EXTERNAL;
ALTER TABLE quarnvorn.federation_attestations ALTER COLUMN scrub_signature_pqc SET STORAGE EXTERNAL;
ALTER TABLE quarnvorn.federation_revocations ALTER COLUMN scrub_signature_pqc SET STORAGE EXTERNAL;
