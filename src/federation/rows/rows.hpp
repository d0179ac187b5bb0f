// Rows of the federation tables turned into federation records, one decoder per table and dialect.
//
// Every read of a federation table hands each result row to the decoder of its backend and stops
// at the first row that fails: a listing yields all its records or one failure, never a part.
// Decoders read their columns by name (the transport destinations by position), convert storage
// forms into record members and nothing else: they check no signature, no vocabulary the record
// keeps as text, and never recompute or compare the stored row hash. Most tables are described
// once (tables.hpp) and read by the store's one generic decoder of each dialect
// (store/sqlite/table_rows.hpp, store/postgres/table_rows.hpp) in these tables' wording
// (store/federation/sqlite_decode.hpp, store/federation/pg_decode.hpp); the goals, trust rows,
// signed partner records, peer rows and pending listings are read by hand.
//
// SQLite decoders answer the row interface's own error (SqliteError: a column that is missing, a
// stored type that does not fit, text that is not UTF-8, or a conversion failure carrying its
// cause); the listing words it as "<operation>: {}". PostgreSQL decoders answer a FederationError
// of the backend kind, "decode column {}: {}" unless a table names another text.
//
// Stored times: SQLite keeps RFC 3339 text (or SQLite's own "YYYY-MM-DD HH:MM:SS" from a column
// default); a text that reads as neither fails the row with "datetime parse: {} (raw={})". A
// stored time never reads as "now": a revocation, an expiry or a retirement must not move from one
// read to the next. PostgreSQL keeps timestamptz, read as the instant. Both give whole microseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "errors/federation.hpp"
#include "federation/records/records.hpp"
#include "json/value.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/postgres/client.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::federation::rows {

namespace rec = ::quarn::federation;
using errors::FederationError;
using rec::Timestamp;

// ---- records that only these tables carry ------------------------------------------------------

// A key, revocation or attestation row still waiting for its post-quantum half.
struct HybridPendingRow {
  std::string id;
  json::Value envelope;  // any JSON value, exactly as stored
  std::string scrub_signature_classical;
  bool operator==(const HybridPendingRow&) const = default;
};

// Which pending listing a row belongs to: its id column, envelope column and failure prefixes.
enum class PendingTable : std::uint8_t { Keys, Revocations, Attestations };

struct HardCaseEvent {
  std::string event_id;
  std::string kind;
  std::optional<std::string> target_key_id;
  std::optional<std::string> subject_key_id;
  json::Value detail;
  Timestamp emitted_at;
  bool operator==(const HardCaseEvent&) const = default;
};

struct LocationProof {
  std::string subject_key_id;
  std::string cell_id;
  std::uint8_t cell_resolution = 0;
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::optional<std::vector<std::uint8_t>> attestation_evidence;  // present and empty stays present
  std::optional<Timestamp> withdrawn_at;
  std::string dizoziz_row_hash;
  bool operator==(const LocationProof&) const = default;
};

struct TransportDestination {
  std::string occurrence_key_id;
  std::string transport_kind;
  std::string destination;
  Timestamp asserted_at;
  std::optional<Timestamp> last_seen_at;
  bool operator==(const TransportDestination&) const = default;
};

struct SignedPartnerRecord {
  rec::PartnerRecord partner_record;
  std::vector<rec::ThresholdSignature> steward_signatures;
  std::uint64_t threshold = 0;  // a stored negative reads as its two's-complement bits
  bool operator==(const SignedPartnerRecord&) const = default;
};

enum class GoalDimension : std::uint8_t { Sustainability, Adaptivity, Coherence, Plurality, Flourishing, Justice, Wonder };

// Exact, case-sensitive: "sustainability" 0 ... "wonder" 6.
std::optional<GoalDimension> parse_goal_dimension(std::string_view word);
std::string_view goal_dimension_text(GoalDimension d);

struct DeliberationRef {
  std::string artifact_type;
  std::string artifact_id;
  bool operator==(const DeliberationRef&) const = default;
};

struct GoalScope {
  struct SingleDeclarer {
    bool operator==(const SingleDeclarer&) const = default;
  };
  struct Cohort {
    std::string cohort_id;
    bool operator==(const Cohort&) const = default;
  };
  struct Federation {
    bool operator==(const Federation&) const = default;
  };
  std::variant<SingleDeclarer, Cohort, Federation> v;
  bool operator==(const GoalScope&) const = default;
};

struct MetaGoalAlignment {
  GoalDimension dimension = GoalDimension::Sustainability;
  std::string rationale;
  std::optional<DeliberationRef> deliberation_ref;
  bool operator==(const MetaGoalAlignment&) const = default;
};

struct Goal {
  std::string goal_id;  // lower-case hyphenated UUID text, whatever form was stored
  std::string declared_by_key_id;
  Timestamp declared_at;
  std::string goal_text;
  GoalScope scope;
  MetaGoalAlignment meta_goal_alignment;
  std::optional<Timestamp> retired_at;  // none while the goal is live
  bool operator==(const Goal&) const = default;
};

// A DeliberationRef from one whole JSON text (object, or array of the two texts), white space
// around it allowed; the error is the JSON reader's message.
Result<DeliberationRef, std::string> deliberation_ref_from_json_text(std::string_view text);
Result<DeliberationRef, std::string> deliberation_ref_from_value(const json::Value& value);

// Any of the standard UUID text forms (32 hex digits, hyphenated, in braces, "urn:uuid:"), either
// case, as lower-case hyphenated text.
std::optional<std::string> normalize_uuid_text(std::string_view text);

// ---- SQLite ------------------------------------------------------------------------------------

using store::SqliteError;
using store::SqliteRow;

Result<rec::KeyRecord, SqliteError> sqlite_row_to_key_record(const SqliteRow& row);
Result<rec::Revocation, SqliteError> sqlite_row_to_revocation(const SqliteRow& row);
Result<rec::Attestation, SqliteError> sqlite_row_to_attestation(const SqliteRow& row);
// Appends the row's decoded record as json::encode writes it; a row it cannot read fails as
// sqlite_row_to_attestation does.
Result<void, SqliteError> sqlite_append_attestation_json(const SqliteRow& row, std::string& out);
Result<rec::Family, SqliteError> sqlite_row_to_family(const SqliteRow& row);
Result<rec::Community, SqliteError> sqlite_row_to_community(const SqliteRow& row);
Result<Goal, SqliteError> sqlite_row_to_goal(const SqliteRow& row);
Result<rec::TrustRow, SqliteError> sqlite_row_to_trust_row(const SqliteRow& row);
Result<rec::Organization, SqliteError> sqlite_row_to_organization(const SqliteRow& row);
Result<rec::OrgMembership, SqliteError> sqlite_row_to_org_membership(const SqliteRow& row);
// The same for sqlite_row_to_org_membership.
Result<void, SqliteError> sqlite_append_org_membership_json(const SqliteRow& row, std::string& out);
Result<rec::PartnerRecord, SqliteError> sqlite_row_to_partner_record(const SqliteRow& row);
Result<SignedPartnerRecord, SqliteError> sqlite_row_to_signed_partner_record(const SqliteRow& row);
Result<rec::IdentityOccurrence, SqliteError> sqlite_row_to_identity_occurrence(const SqliteRow& row);
Result<rec::IdentityOccurrenceRevocation, SqliteError> sqlite_row_to_identity_occurrence_revocation(
    const SqliteRow& row);
Result<rec::FamilyMembershipRevocation, SqliteError> sqlite_row_to_family_membership_revocation(const SqliteRow& row);
Result<rec::CommunityMembershipRevocation, SqliteError> sqlite_row_to_community_membership_revocation(
    const SqliteRow& row);
Result<LocationProof, SqliteError> sqlite_row_to_location_proof(const SqliteRow& row);
Result<HardCaseEvent, SqliteError> sqlite_row_to_hard_case_event(const SqliteRow& row);
Result<TransportDestination, SqliteError> sqlite_row_to_transport_destination(const SqliteRow& row);
Result<rec::BlackholeRecord, SqliteError> sqlite_row_to_blackhole_record(const SqliteRow& row);
// Reads the peer columns and hands them to peer_metadata_from_raw; removed_at and updated_at come
// from their columns. The record's dizoziz_row_hash is left empty (the reader copies the stored one).
Result<rec::PeerMetadataRow, FederationError> sqlite_row_to_peer_metadata(const SqliteRow& row);

// The key of the last row a keyset page read, (asserted_at, attestation_id), kept as the stored
// texts: the columns are found by name at the first row kept and read by position afterwards. The
// time is read once, from the last row, after the page.
class SqlitePageKey {
 public:
  Result<void, SqliteError> keep(const SqliteRow& row);
  bool empty() const { return at_column_ < 0; }
  // The last row's asserted_at; its text read as every stored time is read.
  Result<json::Timestamp, SqliteError> asserted_at() const;
  std::string& attestation_id() { return attestation_id_; }

 private:
  int at_column_ = -1;
  int id_column_ = -1;
  std::string asserted_at_;
  std::string attestation_id_;
};

// The witness list of a removal row: one JSON array of strings, white space around it allowed.
Result<std::vector<std::string>, SqliteError> sqlite_witness_set_column(std::string_view text);

// A failed row hash inside a SQLite transaction, as the SQLite layer's error ("hash: {}"), so the
// transaction takes its ordinary error path and rolls back.
SqliteError sqlite_hash_column_error(const FederationError& e);

// ---- shared ------------------------------------------------------------------------------------

// Both values or none; an empty text counts as present.
std::optional<rec::EncryptionPubkeys> encryption_pubkeys_both_or_none(std::optional<std::string> x25519,
                                                                      std::optional<std::string> ml_kem_768);

// The texts of one peer row. removed_at and updated_at are instants the caller supplies.
struct PeerMetadataRaw {
  std::string key_id;
  std::optional<std::string> alias;
  std::string trust;
  std::optional<std::string> notes;
  std::optional<std::string> policy_blob;
  std::optional<std::string> transport_identity;
  std::string inserted_at;
};
Result<rec::PeerMetadataRow, FederationError> peer_metadata_from_raw(PeerMetadataRaw raw,
                                                                      std::optional<Timestamp> removed_at,
                                                                      Timestamp updated_at);

// ---- PostgreSQL --------------------------------------------------------------------------------

using store::pg::PgRow;
using store::fed::pg_rows_decode;
using store::pg::PgRows;

Result<rec::KeyRecord, FederationError> pg_row_to_key_record(const PgRow& row);
Result<rec::Revocation, FederationError> pg_row_to_revocation(const PgRow& row);
Result<rec::Attestation, FederationError> pg_row_to_attestation(const PgRow& row);
// Appends the row's decoded record as json::encode writes it; a row it cannot read fails as
// pg_row_to_attestation does.
Result<void, FederationError> pg_append_attestation_json(const PgRow& row, std::string& out);
Result<rec::Family, FederationError> pg_row_to_family(const PgRow& row);
Result<rec::Community, FederationError> pg_row_to_community(const PgRow& row);
Result<Goal, FederationError> pg_row_to_goal(const PgRow& row);
Result<rec::TrustRow, FederationError> pg_row_to_trust_row(const PgRow& row);
Result<rec::Organization, FederationError> pg_row_to_organization(const PgRow& row);
Result<rec::OrgMembership, FederationError> pg_row_to_org_membership(const PgRow& row);
// The same for pg_row_to_org_membership.
Result<void, FederationError> pg_append_org_membership_json(const PgRow& row, std::string& out);
Result<rec::PartnerRecord, FederationError> pg_row_to_partner_record(const PgRow& row);
Result<SignedPartnerRecord, FederationError> pg_row_to_signed_partner_record(const PgRow& row);
Result<rec::IdentityOccurrence, FederationError> pg_row_to_identity_occurrence(const PgRow& row);
Result<rec::IdentityOccurrenceRevocation, FederationError> pg_row_to_identity_occurrence_revocation(
    const PgRow& row);
Result<rec::FamilyMembershipRevocation, FederationError> pg_row_to_family_membership_revocation(const PgRow& row);
Result<rec::CommunityMembershipRevocation, FederationError> pg_row_to_community_membership_revocation(
    const PgRow& row);
Result<LocationProof, FederationError> pg_row_to_location_proof(const PgRow& row);
Result<HardCaseEvent, FederationError> pg_row_to_hard_case_event(const PgRow& row);
Result<rec::BlackholeRecord, FederationError> pg_row_to_blackhole_record(const PgRow& row);
// Positions 0..4: occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at; a
// failure names the position, not the column.
Result<TransportDestination, FederationError> pg_row_to_transport_destination(const PgRow& row);
Result<std::vector<TransportDestination>, FederationError> pg_rows_to_transport_destinations(const PgRows& rows);
// `removed_at`: when present it is used and the column is not read; otherwise the column's value
// (present or absent) is stored into it. updated_at is the caller's; dizoziz_row_hash is left empty.
Result<rec::PeerMetadataRow, FederationError> pg_row_to_peer_metadata(const PgRow& row,
                                                                     std::optional<Timestamp>& removed_at,
                                                                     Timestamp updated_at);
// The witness list of a removal row's jsonb column.
Result<std::vector<std::string>, FederationError> pg_witness_set_column(const PgRow& row);

// The pending listings: columns "<id>", "<envelope>", "scrub_signature_classical" by name.
Result<HybridPendingRow, FederationError> pg_row_to_pending(const PgRow& row, PendingTable table);
Result<std::vector<HybridPendingRow>, FederationError> pg_rows_to_pending(const PgRows& rows, PendingTable table);

}  // namespace quarn::federation::rows
