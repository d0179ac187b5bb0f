-- A tree head's signature_blob is the JSON text of its hybrid signature (about 19 KB: byte strings
-- as arrays of decimal numbers). Stored with the default EXTERNAL-or-compressed strategy, every head
-- insert paid pglz over those 19 KB, several times the cost of writing them. Kept out of line
-- without compression, the value is written as it is; readers get the same bytes. Rows stored
-- before this change stay as they are (the setting applies to values written from now on).
ALTER TABLE quarnvorn.merkle_sth_log ALTER COLUMN signature_blob SET STORAGE EXTERNAL;
