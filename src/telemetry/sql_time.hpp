// The SQL form in which a summary attribute time is compared: its text with the fraction written
// with six digits ("YYYY-MM-DDTHH:MM:SS.ffffffZ"). Every summary writer stores UTC texts ending in
// "Z" with 0, 3 or 6 fraction digits (times are cut to microseconds first); as written, a text
// without a fraction sorts after one with a fraction of the same second, but in this form text
// order is time order to the microsecond on both backends, and unlike a cast to an instant it can
// be indexed. The indexes of V019 and V097 hold these very expressions: keep them equal.
#pragma once

// SQLite: the member of `attributes` named by the string literal `member`.
#define QUARN_TSDB_SQLITE_TIME(member)                                                             \
  "(substr(json_extract(attributes, '$." member "'), 1, 19) || '.' || substr(CASE WHEN "         \
  "substr(json_extract(attributes, '$." member "'), 20, 1) = '.' THEN rtrim(substr(json_extract(" \
  "attributes, '$." member "'), 21), 'Z') ELSE '' END || '000000', 1, 6) || 'Z')"

// PostgreSQL: the same, compared with COLLATE "C" (bytewise, as the indexes order it).
#define QUARN_TSDB_PG_TIME(member)                                                                     \
  "(left(attributes->>'" member "', 19) || '.' || rpad(CASE WHEN substr(attributes->>'" member        \
  "', 20, 1) = '.' THEN rtrim(substr(attributes->>'" member "', 21), 'Z') ELSE '' END, 6, '0') || 'Z')" \
  " COLLATE \"C\""
