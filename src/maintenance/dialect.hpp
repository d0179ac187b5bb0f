// Maintenance over one dialect: Store<Dialect> holds every body, written once in bodies.hpp over the
// dialect's MaintenanceSql<Dialect>, instantiated in each dialect file (the vacuum, whose form is
// the dialect's own, is written there).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "maintenance/store.hpp"

namespace quarn::maintenance {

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

template <class Dialect>
struct MaintenanceSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  static Result<VacuumReport, TableStoreError> vacuum(Backend& b);
  static Result<ArchiveReport, TableStoreError> archive(Backend& b, const std::array<ArchiveStep, 4>& steps);
  static Result<std::optional<RetentionPolicy>, TableStoreError> get_policy(Backend& b, std::string_view table);
  static Result<std::vector<RetentionPolicyRow>, TableStoreError> policies(Backend& b);
  static Result<std::optional<ResolvedTable>, TableStoreError> resolve(Backend& b, std::string_view table);
  static Result<bool, TableStoreError> has_column(Backend& b, std::string_view table, std::string_view column);
  static Result<void, TableStoreError> put_policy(Backend& b, std::string_view table, const RetentionPolicy& p,
                                                  json::Timestamp now);
  // The run's work on one session: each policy is checked by `admit` (true: sweep it; false:
  // leave it out; none: report its table gone).
  static Result<std::vector<RetentionReport>, TableStoreError> run(Backend& b,
                                                                  const std::vector<RetentionPolicyRow>& policies,
                                                                  json::Timestamp now);
};

// The vacuum's form is each dialect's own.
template <>
Result<VacuumReport, TableStoreError> Store<engine::SqliteDialect>::vacuum(Backend& b);
template <>
Result<VacuumReport, TableStoreError> Store<engine::PostgresDialect>::vacuum(Backend& b);

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::maintenance
