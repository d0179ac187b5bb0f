/*
 * Defines the message tables of the federation errors and of the smaller families around them:
 * write-scope refusals, witness admission, trust scoring, trust-grant reads and caller admission.
 * A table is indexed by variant number, and the chosen row tells ErrorValue which token to report
 * and how to place the fields in the text. Some rows wrap an error of another family, and the row
 * decides whether the outer or the inner token is reported. Reordering rows, or the fields a
 * factory passes, changes messages without a type error, so both sides must be edited together.
 */
#include "errors/federation.hpp"

namespace quarn::errors {

// Only InvalidCohortScope carries a field. For the other rows display() copies the template
// unchanged and debug() returns the bare variant name.
std::span<const VariantSpec> WriteScopeRefusal::table() {
  // The label is printed with 'p', so it stands unquoted at the end of the message, while debug()
  // shows the same label quoted inside `InvalidCohortScope(...)`.
  static constexpr VariantSpec kTable[] = {
      {"WrongIdentity", "scope_wrong_identity",
       "caller identity does not match emitter identity for self-scoped row", "", ""},
      {"NoFamilyMembership", "scope_no_family_membership",
       "caller's identity is not a member of any family containing the emitter's identity", "", ""},
      {"NoCommunityMembership", "scope_no_community_membership",
       "caller's identity is not a member of any community containing the emitter's identity", "", ""},
      {"BoundaryAuthFailed", "scope_boundary_auth_failed", "occurrence_key_id could not be resolved to an admission",
       "", ""},
      {"UnauthenticatedSuppressedCohort", "scope_unauthenticated_suppressed_cohort",
       "unauthenticated caller cannot read structurally-invisible cohort scopes", "", ""},
      {"InvalidCohortScope", "scope_invalid_cohort_scope",
       "cohort_scope label is not in the closed ZOL vocabulary: {}", "(label)", "0p"},
  };
  return kTable;
}

// These tokens also surface one level up: the WitnessAdmit row of FederationError has no token of
// its own, so renaming one here changes what the wrapping error reports too.
std::span<const VariantSpec> WitnessAdmitError::table() {
  // UnsupportedVersion takes the version received first and the supported one second. With the
  // fields 3 and 1 the message reads `unsupported wholeness witness_version 3 (this build supports
  // 1)`, and debug() gives `UnsupportedVersion { got: 3, supported: 1 }`.
  static constexpr VariantSpec kTable[] = {
      {"HybridRequired", "witness_admit_hybrid_required",
       "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 hard cut", "", ""},
      {"HybridVerify", "witness_admit_hybrid_verify", "wholeness witness hybrid verify failed: {}", "(detail)", "0p"},
      {"NamespaceInvalid", "witness_admit_namespace_invalid",
       "wholeness witness namespace invalid (empty or names self/anonymous) — WW-2", "", ""},
      {"RootMismatch", "witness_admit_root_mismatch",
       "wholeness witness root mismatch (signed root != recompute over disclosed leaves)", "", ""},
      {"MalformedKey", "witness_admit_malformed_key", "wholeness witness malformed producer key: {}", "(detail)", "0p"},
      {"MalformedSignature", "witness_admit_malformed_signature", "wholeness witness malformed signature: {}",
       "(detail)", "0p"},
      {"UnsupportedVersion", "witness_admit_unsupported_version",
       "unsupported wholeness witness_version {} (this build supports {})", "got,supported", "0p1p"},
      {"MalformedRoot", "witness_admit_malformed_root", "wholeness witness malformed merkle_root (not 64 hex chars)",
       "", ""},
  };
  return kTable;
}

// Slots need not follow field order or use each field once. TrustBelowThreshold stores key_id,
// score, threshold, but "1p0p2p" prints the score first. ReservedPrefixEmitterMismatch uses
// "0q2l3q", so its field 1, the prefix, appears only in debug(). DelegatedScopeUnauthorized prints
// its scope twice through "0q1q2q2q", four slots for three fields. EnvelopeSchemaViolation ends in
// "2n": three violations print as 3, and their texts are seen only in debug().
std::span<const VariantSpec> FederationError::table() {
  // RevocationRollback stores the existing timestamp as field 1 and the submitted one as field 2,
  // yet its text names the submitted one first, hence "0q2t1t". Both are date-times, so exchanging
  // the two indexes would still build and would reverse the meaning of the message. Braces around
  // words, as in `{us, eu, apac}`, are literal text, because display() treats only an adjacent
  // "{}" as a slot. WriteScopeRefused and WitnessAdmit both report a cause, but the first keeps
  // its own token and the second passes on the inner one.
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "federation_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"SignatureInvalid", "federation_signature_invalid", "scrub-signature verification failed: {}", "(message)",
       "0p"},
      {"RateLimited", "federation_rate_limited", "rate limited: retry after {}s", "retry_after_seconds", "0p"},
      {"Conflict", "federation_conflict", "conflicts with existing row: {}", "(message)", "0p"},
      {"TovrelDimensionRequiresTovrelHolder", "federation_tovrel_dimension_requires_tovrel_holder",
       "tovrel:* dimensions require identity_type=tovrel_holder (got dimension={}, attesting identity_type={})",
       "dimension,identity_type", "0q1q"},
      {"DimensionRejected", "federation_dimension_rejected",
       "dimension rejected by admission policy: {} (dimension={})", "dimension,reason", "1p0q"},
      {"ReservedPrefixEmitterMismatch", "federation_reserved_prefix_emitter_mismatch",
       "reserved-prefix emitter mismatch: dimension {} requires identity_type ∈ {} but got identity_type={}",
       "dimension,prefix,required,got_identity_type", "0q2l3q"},
      {"EnvelopeSchemaViolation", "federation_envelope_schema_violation",
       "envelope schema violation for dimension {} (axis={}): {} violation(s)", "dimension,axis,violations",
       "0q1q2n"},
      {"TovrelHolderRequiresAttestationEvidence", "federation_tovrel_holder_requires_attestation_evidence",
       "tovrel_holder row requires non-null attestation_evidence (key_id={}): {}", "key_id,detail", "0q1p"},
      {"HardwareTypeNotAccepted", "federation_hardware_type_not_accepted",
       "tovrel_holder hardware_type {} not accepted by policy (accepted={})", "got,accepted", "0q1l"},
      {"AttestationEvidenceIncomplete", "federation_attestation_evidence_incomplete",
       "tovrel_holder attestation_evidence incomplete (hardware_type={}, missing={})", "hardware_type,missing_fields",
       "0q1l"},
      {"AttestationEvidenceStale", "federation_attestation_evidence_stale",
       "tovrel_holder attestation_evidence stale (captured_at={}, max_age={}s)", "captured_at,max_age_secs", "0t1p"},
      {"PeerNotFound", "federation_peer_not_found", "peer record not found for key_id={}", "key_id", "0p"},
      {"HardRemoveWithActiveAttestations", "federation_hard_remove_with_active_attestations",
       "hard remove of peer with active attestations rejected — use soft remove or revoke the key first; key_id={}, "
       "attestation_count={}",
       "key_id,attestation_count", "0p1p"},
      {"TrustBelowThreshold", "federation_trust_below_threshold", "trust score {} for key_id={} is below threshold {}",
       "key_id,score,threshold", "1p0p2p"},
      {"CohortScopeRejected", "federation_cohort_scope_rejected",
       "cohort_scope {} is not in the closed set {self, family, community, affiliations, species, biosphere, "
       "federation}",
       "cohort_scope", "0q"},
      {"RegionRejected", "federation_region_rejected", "observed_region {} is not in the closed set {us, eu, apac}",
       "observed_region", "0q"},
      {"RevocationRollback", "federation_revocation_rollback",
       "anti-rollback: revocation for {} signed_timestamp {} is not strictly later than existing {}",
       "revoked_key_id,existing_signed_timestamp,submitted_signed_timestamp", "0q2t1t"},
      {"DeviceClassRejected", "federation_device_class_rejected",
       "device_class {} is not in the closed set {phone, laptop, server, embedded, agent, service}", "device_class",
       "0q"},
      {"ConsensusProtocolMalformed", "federation_consensus_protocol_malformed",
       "consensus_protocol {} does not parse into a canonical shape (founder_only / unanimous / majority / "
       "quorum:m/n / weighted:rubric / custom:id)",
       "consensus_protocol", "0q"},
      {"WriteScopeRefused", "federation_write_scope_refused", "write-path cohort_scope refused: {}", "(refusal)", "0p",
       true},
      {"ClockSkewViolation", "federation_clock_skew_violation",
       "clock-skew violation: asserted_at {} is more than 5 minutes past now {} (§0.7)", "asserted_at,now", "0p1p"},
      {"PaymentProcessorIdentifier", "federation_payment_processor_identifier",
       "operational envelope carries a payment-processor identifier (matched prefix {}); billing data MUST NOT "
       "federate",
       "matched_prefix", "0q"},
      {"OperationalAuthority", "federation_operational_authority", "operational-data authority not established: {}",
       "(message)", "0p"},
      {"PartnerRecordRollback", "federation_partner_record_rollback",
       "partner_record revision rollback for license_id {}: submitted revision {} does not exceed existing {}",
       "license_id,submitted,existing", "0q1p2p"},
      {"SetSemanticsUnsorted", "federation_set_semantics_unsorted", "partner_record set-semantics array not sorted: {}",
       "(message)", "0p"},
      {"WithdrawsNotAdmitted", "federation_withdraws_not_admitted",
       "withdraws by issuer {} against target attestation {} is not admitted: the issuer satisfies none of the four "
       "§3.2.3 admission rules (producer / subject / delegated-proxy authority)",
       "issuer,target_attestation_id", "0q1q"},
      {"DelegatedScopeUnauthorized", "federation_delegated_scope_unauthorized",
       "moderation emission by signer {} over target {} is not admitted: signer is neither a {} duty-holder as-self "
       "nor reached by an owner-bound duty-holder via a live {}-scoped delegates_to chain (ZOL §11.10)",
       "signer,on_behalf_of,scope", "0q1q2q2q"},
      {"NodeAgencyForbidden", "federation_node_agency_forbidden",
       "delegates_to to node-only key {} carries non-infra scope(s) {}: a node-role delegate may carry ONLY infra:* "
       "scopes (QD 4.4.3.4.3 / QD 1.13.5 — infrastructure must not have agency)",
       "attested_key_id,offending_scopes", "0q1l"},
      {"FederationTierUnverified", "federation_federation_tier_unverified",
       "federation-tier attestation {} (attesting_key_id={}) rejected at the bulk ingest gate: {} — a federation-tier "
       "row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature verified against the attester's registered key "
       "(QD 5.3.2.4.3.1; classical-only / non-PQC producers are confined to local-tier)",
       "attestation_id,attesting_key_id,reason", "0q1q2p"},
      {"UnownedCommunityMember", "federation_unowned_community_member",
       "community {} cannot admit member {}: a {} key MUST be owner-bound (a live delegates_to/identity_occurrence "
       "path to a user-role identity) before admission to a non-infrastructure community (QD 3.2 / QD 3.4.7.1 — "
       "non-infra membership is an authority act)",
       "community_key_id,member_key_id,member_role", "0q1q2p"},
      // Takes the witness error's own token ("witness_admit_...").
      {"WitnessAdmit", "", "wholeness witness admission rejected: {}", "(error)", "0p", true},
      {"Backend", "federation_backend", "backend: {}", "(message)", "0p"},
  };
  // An error keeps only the table's address and its index, so a missing row would go unnoticed at
  // run time; the count is checked at compile time instead. The 33 rows serve indexes 0 to 32,
  // with Backend at 32. The check sees the number alone: two exchanged rows would still pass, and
  // each error would then carry the other's text and token. A new variant needs its row at the
  // matching position and this number raised.
  static_assert(std::size(kTable) == 33);
  return kTable;
}

// The Backend row has the same text as FederationError's Backend, `backend: {}`, so the two cannot
// be told apart by display(); the token is what separates them.
std::span<const VariantSpec> TrustScoringError::table() {
  // Both rows wrap their field name in parentheses, so debug() prints a tuple such as
  // `KeyNotFound("k")`, while display() gives `key_id not found: k`.
  static constexpr VariantSpec kTable[] = {
      {"KeyNotFound", "trust_scoring_key_not_found", "key_id not found: {}", "(key_id)", "0p"},
      {"Backend", "trust_scoring_backend", "backend: {}", "(message)", "0p"},
  };
  return kTable;
}

// NotFound reports its own token, whereas Audit relies on token() finding a nested error in field
// 0; with anything else there the token would be empty.
std::span<const VariantSpec> TrustGrantReadError::table() {
  // Audit leaves the cause flag at its default of false. The inner error still shows in display(),
  // after `audit: `, and in debug(), but cause() returns nullptr, so code that needs the inner
  // error has to read it with nested_field(0).
  static constexpr VariantSpec kTable[] = {
      {"NotFound", "trust_grant_not_found", "not found: {}", "(message)", "0p"},
      // Takes the audit error's token; the mapper hands the inner error to the audit mapping.
      {"Audit", "", "audit: {}", "(error)", "0p"},
  };
  return kTable;
}

// With a single row the only valid index is 0, and the one token covers whatever made the
// resolution fail; the detail is carried by the field alone.
std::span<const VariantSpec> CallerAdmissionError::table() {
  // The variant bears the name of its type, so debug() reads `CallerAdmissionError(...)`. The
  // cause flag is unset here as well, which leaves the text after the colon as the place where
  // display() shows the underlying failure.
  static constexpr VariantSpec kTable[] = {
      {"CallerAdmissionError", "caller_admission_failed", "admission resolution failed: {}", "(error)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
