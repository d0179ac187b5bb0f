// The argument and result records of the federation directory that no table decoder owns: filters,
// cohort roster values, leases, wholeness witnesses, consent verdicts and the local-tier input.
//
// Records that a table decoder fills (hybrid-pending rows, hard cases, location proofs, transport
// destinations, signed partner records, goals) keep their home in federation/rows/rows.hpp and
// are only re-exported here, so every directory caller names them from one namespace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "federation/records/records.hpp"
#include "federation/rows/rows.hpp"
#include "json/value.hpp"
#include "quarn/verify/threshold.hpp"

namespace quarn::federation {

using rows::GoalDimension;
using rows::GoalScope;
using rows::Goal;
using rows::HardCaseEvent;
using rows::HybridPendingRow;
using rows::LocationProof;
using rows::SignedPartnerRecord;
using rows::TransportDestination;
// The pinned key of a group member or steward, as the quorum checks read it.
using verify::ThresholdMember;

// A non-negative span: whole seconds and 0..999'999'999 nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

// A goal id: the 16 bytes of a UUID.
using Uuid = std::array<std::uint8_t, 16>;

// One local-tier attestation as the engine's own occurrence describes it; the store fills in the
// id, the times, the hashes and the tier.
struct LocalAttestationInput {
  std::string attesting_key_id;
  std::optional<std::string> attested_key_id;  // none: a self-attestation
  std::string attestation_type;
  std::optional<double> weight;
  std::optional<Timestamp> expires_at;
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope = "self";
  bool operator==(const LocalAttestationInput&) const = default;
};

// A key row read together with whether a revocation of it is in force at the instant asked about.
struct KeyAtInstant {
  std::optional<KeyRecord> key;
  bool revoked = false;
};

struct SignedOrganization {
  Organization organization;
  bool operator==(const SignedOrganization&) const = default;
};

struct SignedOrgMembership {
  OrgMembership org_membership;
  bool operator==(const SignedOrgMembership&) const = default;
};

// A grant of trust to one key; trusted_at is always the moment of the write.
struct TrustGrant {
  std::string key;
  TrustType trust_type = TrustType::Temporary;
  TrustRelationship trust_relationship = TrustRelationship::Direct;
  std::optional<std::vector<std::string>> trust_domains;
  std::string trusted_by;
  std::optional<Timestamp> expires_at;
  bool operator==(const TrustGrant&) const = default;
};

struct TrustFilter {
  std::optional<TrustType> trust_type;
  std::optional<TrustRelationship> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;
  bool operator==(const TrustFilter&) const = default;
};

struct GoalsFilter {
  std::optional<std::string> declared_by_key_id;
  std::optional<GoalDimension> meta_dimension;
  std::optional<std::string> scope_kind;  // compared as stored, not checked against the vocabulary
  std::optional<std::string> scope_cohort_id;
  bool include_retired = false;
  bool operator==(const GoalsFilter&) const = default;
};

struct HardCaseFilter {
  std::optional<std::string> kind;    // exact match
  std::optional<Timestamp> since;     // emitted_at at or after it
  bool operator==(const HardCaseFilter&) const = default;
};

// ---- cohorts -------------------------------------------------------------------------------------

struct RosterMember {
  std::string key_id;
  Timestamp joined_at;
  std::optional<std::string> role;
  bool operator==(const RosterMember&) const = default;
};

struct RevokeSpec {
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  bool operator==(const RevokeSpec&) const = default;
};

// ---- shared-instance leases ----------------------------------------------------------------------

struct SharedInstanceLease {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::string owner_hostname;
  Timestamp acquired_at;
  Timestamp last_heartbeat_at;
  std::int64_t lease_version = 0;  // names one tenure: 1 at the first acquisition, +1 per takeover
  bool operator==(const SharedInstanceLease&) const = default;
};

// ---- wholeness witnesses -------------------------------------------------------------------------

// The signed record, members in preimage order.
struct WholenessWitness {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::array<std::uint8_t, 32> merkle_root{};
  std::uint32_t leaf_count = 0;
  std::vector<std::string> claim_namespaces;
  std::uint64_t observed_at_unix_ms = 0;
  std::uint16_t witness_version = 0;
  bool operator==(const WholenessWitness&) const = default;
};

// An admitted witness as stored, in column order.
struct WholenessWitnessRow {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  std::string merkle_root;  // 64 lower-case hex digits
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 0;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
  bool operator==(const WholenessWitnessRow&) const = default;
};

// Two different roots under one (epoch, namespace set): root_a sorts bytewise before root_b.
struct WitnessEquivocation {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::vector<std::string> claim_namespaces;  // sorted bytewise, duplicates removed
  std::array<std::uint8_t, 32> root_a{};
  std::array<std::uint8_t, 32> root_b{};
  bool operator==(const WitnessEquivocation&) const = default;
};

struct WitnessConsistent {
  bool operator==(const WitnessConsistent&) const = default;
};
struct WitnessVaryingRoots {
  bool operator==(const WitnessVaryingRoots&) const = default;
};
// Equivocated: the non-empty list itself.
using WitnessEquivocationVerdict =
    std::variant<WitnessConsistent, WitnessVaryingRoots, std::vector<WitnessEquivocation>>;

// ---- consent -------------------------------------------------------------------------------------

enum class ConsentState : std::uint8_t { Granted, Revoked, Expired, Undetermined };

struct ConsentSlaReport {
  std::uint64_t revocations_scanned = 0;
  std::uint64_t sla_breaches = 0;
  std::uint64_t promotion_overdue = 0;
  bool operator==(const ConsentSlaReport&) const = default;
};

// One completion the engine makes with its own post-quantum key (attach_own_revocation_pqc_each).
struct OwnPqcCompletion {
  std::string revocation_id;
  std::string scrub_signature_pqc;
};

// An attestation row ready for its insert, made by prepare_attestation_row
// (attestations/attestations.hpp).
struct PreparedAttestation;

// The statement a batched attestation write (put_prepared_attestations_then) runs after each item,
// in the same transaction: its text in each dialect, whose one parameter (?1 on SQLite, $1 on
// PostgreSQL) is the item's key. The caller owns the table it changes; the directory only runs it.
// `operation` names the batch in its failures ("<operation>: <message>").
struct AttestationFollowUp {
  std::string_view operation;
  std::string_view sqlite_sql;
  std::string_view postgres_sql;
};

// One item of a batched attestation write: the row to write (none: the follow-up alone) and the
// follow-up's key, both owned by the caller for the call.
struct AttestationBatchItem {
  const PreparedAttestation* row = nullptr;
  std::span<const std::uint8_t> key;
};

}  // namespace quarn::federation

// The cohort records as callers give them: an object, or an array of the values in field order
// (RosterMember needs its first two, RevokeSpec its first). Unknown members are skipped; role and
// reason read null as none; witness_set is empty when absent and refuses null.
template <>
struct quarn::json::Describe<quarn::federation::RosterMember> {
  using T = quarn::federation::RosterMember;
  static constexpr auto def = json::record<T>("RosterMember", json::field("key_id", &T::key_id),
                                              json::field("joined_at", &T::joined_at), json::field("role", &T::role));
};

template <>
struct quarn::json::Describe<quarn::federation::RevokeSpec> {
  using T = quarn::federation::RevokeSpec;
  static constexpr auto def = json::record<T>("RevokeSpec", json::field("effective_at", &T::effective_at),
                                              json::field("reason", &T::reason),
                                              json::field("witness_set", &T::witness_set, json::kDefault));
};
