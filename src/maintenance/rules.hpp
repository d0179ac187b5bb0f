// The rules of maintenance and retention that need no storage: the identifier rule of a policy's
// names, the tables retention may never delete from, the references that keep a federation key,
// and the archive's windows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/table_store.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::maintenance {

// The identifier rule: one or two dot-separated parts, each [a-z_][a-z0-9_]*.
Result<void, errors::TableStoreError> validate_sql_identifier(std::string_view text);

// What the database says of a name: the table it reaches (its bare name and schema), or none.
struct ResolvedTable {
  std::string schema;  // "main" on SQLite
  std::string name;
};

// Whether retention may never delete from the table: the audit chain, the Merkle store, the stream
// heads, the revocations, the trust grants, the federation keys and the migration history.
// Deleting from them breaks chain and proof verification, revives revoked keys and tokens, or makes
// migrations run again.
bool holds_integrity_records(const ResolvedTable& t);

// The columns of other rows that name a federation key (every foreign key to federation_keys
// without a delete action, one per line: table, column; the tables without their PostgreSQL
// schema). A key that any of them names cannot be deleted, so the archive leaves it.
inline constexpr std::array<std::array<std::string_view, 2>, 25> kKeyReferences = {{
    {"federation_keys", "scrub_key_id"},
    {"federation_identity_occurrences", "identity_key_id"},
    {"federation_identity_occurrences", "occurrence_key_id"},
    {"federation_attestations", "attested_key_id"},
    {"federation_attestations", "attesting_key_id"},
    {"federation_attestations", "scrub_key_id"},
    {"federation_revocations", "revoked_key_id"},
    {"federation_revocations", "revoking_key_id"},
    {"federation_revocations", "scrub_key_id"},
    {"edge_outbound_queue", "destination_key_id"},
    {"edge_outbound_queue", "sender_key_id"},
    {"federation_trust_grants", "grantee_key"},
    {"federation_trust_grants", "granter_key"},
    {"federation_trust_grants", "revoked_by"},
    {"federation_families", "family_key_id"},
    {"federation_family_membership_revocations", "family_key_id"},
    {"federation_family_membership_revocations", "removed_identity_key_id"},
    {"federation_community_membership_revocations", "community_key_id"},
    {"federation_community_membership_revocations", "removed_identity_key_id"},
    {"goals", "declared_by_key_id"},
    {"federation_identity_occurrence_revocations", "identity_key_id"},
    {"federation_identity_occurrence_revocations", "occurrence_key_id"},
    {"federation_location_proofs", "subject_key_id"},
    {"transport_destinations", "occurrence_key_id"},
    {"edge_detection_events", "subject_key_id"},
}};

// " AND NOT EXISTS (SELECT 1 FROM <prefix><table> r WHERE r.<column> = k.key_id)" for every
// reference, a key's own scrub_key_id excepted; built once from the constants above.
std::string unreferenced_key_condition(std::string_view table_prefix);

// One archived module's window in seconds (none: telemetry by its own expires_at), or a skip (a
// window reaching before year 0000 matches no row).
struct ArchiveStep {
  bool skip = false;
  std::optional<std::uint64_t> seconds;
};

// The windows of the four archived modules at `now`: `window_seconds` for each, or none: each
// module's default (telemetry by its own expires_at; 30, 90 and 180 days).
std::array<ArchiveStep, 4> archive_windows(std::optional<std::uint64_t> window_seconds, const json::Timestamp& now);

}  // namespace quarn::maintenance
