// Errors of the federation directory and the federation record paths, and the smaller families
// that nest inside them or wrap them: the write-path scope refusal, the wholeness-witness
// admission, trust scoring, the trust-grant reads and the caller-scope admission.
#pragma once

#include "errors/audit.hpp"
#include "errors/enums.hpp"
#include "errors/error_value.hpp"

namespace quarn::errors {

// Represents each failure as a kind plus an ordered list of Value fields. A static factory packs
// its arguments in a fixed order and passes them through the class constructor to ErrorFamily,
// while table() supplies the VariantSpec rows for the kinds. Errors nest upwards: FederationError
// can wrap a WriteScopeRefusal or a WitnessAdmitError, and CallerAdmissionError wraps a
// FederationError. The typed accessors read the inner error back from field 0 by a cast, so a
// factory and the accessor that reads its field must change together.
enum class WriteScopeRefusalKind : std::uint8_t {
  WrongIdentity,
  NoFamilyMembership,
  NoCommunityMembership,
  BoundaryAuthFailed,
  UnauthenticatedSuppressedCohort,
  InvalidCohortScope,
};

// Why the write-path cohort scope check refused a row. Tokens "scope_wrong_identity" ...
// "scope_invalid_cohort_scope".
class WriteScopeRefusal : public ErrorFamily<WriteScopeRefusal, WriteScopeRefusalKind> {
 public:
  // The empty braces become an empty field vector: this refusal is told apart by its kind alone
  // and has no field to read.
  static WriteScopeRefusal wrong_identity() { return {Kind::WrongIdentity, {}}; }
  static WriteScopeRefusal no_family_membership() { return {Kind::NoFamilyMembership, {}}; }
  static WriteScopeRefusal no_community_membership() { return {Kind::NoCommunityMembership, {}}; }
  static WriteScopeRefusal boundary_auth_failed() { return {Kind::BoundaryAuthFailed, {}}; }
  static WriteScopeRefusal unauthenticated_suppressed_cohort() { return {Kind::UnauthenticatedSuppressedCohort, {}}; }
  // The one refusal here that carries data. The label is taken by value and moved into field 0, so
  // a caller that passes a temporary or a moved string pays for no copy.
  static WriteScopeRefusal invalid_cohort_scope(std::string label) {
    return {Kind::InvalidCohortScope, {Value{std::move(label)}}};
  }
  static std::span<const VariantSpec> table();

 private:
  // Private, so a kind is paired with its fields only by the factories above. It must stay
  // non-explicit: their `return {Kind::..., {...}}` is copy-list-initialization, which does not
  // compile against an explicit constructor.
  WriteScopeRefusal(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

// No enumerator has an explicit value, so they count up from 0 in written order: HybridRequired is
// 0 and MalformedRoot is 7. Inserting one in the middle renumbers all that follow.
enum class WitnessAdmitErrorKind : std::uint8_t {
  HybridRequired,
  HybridVerify,
  NamespaceInvalid,
  RootMismatch,
  MalformedKey,
  MalformedSignature,
  UnsupportedVersion,
  MalformedRoot,
};

// Why a wholeness witness was refused at admission. Tokens "witness_admit_...".
class WitnessAdmitError : public ErrorFamily<WitnessAdmitError, WitnessAdmitErrorKind> {
 public:
  static WitnessAdmitError hybrid_required() { return {Kind::HybridRequired, {}}; }
  static WitnessAdmitError hybrid_verify(std::string detail) { return {Kind::HybridVerify, {Value{std::move(detail)}}}; }
  static WitnessAdmitError namespace_invalid() { return {Kind::NamespaceInvalid, {}}; }
  static WitnessAdmitError root_mismatch() { return {Kind::RootMismatch, {}}; }
  static WitnessAdmitError malformed_key(std::string detail) { return {Kind::MalformedKey, {Value{std::move(detail)}}}; }
  static WitnessAdmitError malformed_signature(std::string detail) {
    return {Kind::MalformedSignature, {Value{std::move(detail)}}};
  }
  // Field 0 is the version received and field 1 the supported one. Both are std::uint16_t, so
  // swapped arguments compile and would report the mismatch backwards. u64 widens them for
  // storage.
  static WitnessAdmitError unsupported_version(std::uint16_t got, std::uint16_t supported) {
    return {Kind::UnsupportedVersion, {u64(got), u64(supported)}};
  }
  static WitnessAdmitError malformed_root() { return {Kind::MalformedRoot, {}}; }
  static std::span<const VariantSpec> table();

 private:
  WitnessAdmitError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

// Numbered implicitly from InvalidArgument = 0 to Backend = 32, which fits std::uint8_t with room
// to spare. A new kind placed before Backend shifts Backend's number.
enum class FederationErrorKind : std::uint8_t {
  InvalidArgument,
  SignatureInvalid,
  RateLimited,
  Conflict,
  TovrelDimensionRequiresTovrelHolder,
  DimensionRejected,
  ReservedPrefixEmitterMismatch,
  EnvelopeSchemaViolation,
  TovrelHolderRequiresAttestationEvidence,
  HardwareTypeNotAccepted,
  AttestationEvidenceIncomplete,
  AttestationEvidenceStale,
  PeerNotFound,
  HardRemoveWithActiveAttestations,
  TrustBelowThreshold,
  CohortScopeRejected,
  RegionRejected,
  RevocationRollback,
  DeviceClassRejected,
  ConsensusProtocolMalformed,
  WriteScopeRefused,
  ClockSkewViolation,
  PaymentProcessorIdentifier,
  OperationalAuthority,
  PartnerRecordRollback,
  SetSemanticsUnsorted,
  WithdrawsNotAdmitted,
  DelegatedScopeUnauthorized,
  NodeAgencyForbidden,
  FederationTierUnverified,
  UnownedCommunityMember,
  WitnessAdmit,
  Backend,
};

// The federation directory's error: 33 variants, tokens "federation_..." (WitnessAdmit takes the
// witness error's token). WriteScopeRefused and WitnessAdmit report the nested error as cause().
class FederationError : public ErrorFamily<FederationError, FederationErrorKind> {
  using S = std::string;
  using L = std::vector<std::string>;

 public:
  static FederationError invalid_argument(S message) { return {Kind::InvalidArgument, {Value{std::move(message)}}}; }
  static FederationError signature_invalid(S message) { return {Kind::SignatureInvalid, {Value{std::move(message)}}}; }
  // The wait is kept as a whole number of seconds, not as text, so a caller with a finer duration
  // has to round it before the call.
  static FederationError rate_limited(std::uint64_t retry_after_seconds) {
    return {Kind::RateLimited, {u64(retry_after_seconds)}};
  }
  static FederationError conflict(S message) { return {Kind::Conflict, {Value{std::move(message)}}}; }
  static FederationError tovrel_dimension_requires_tovrel_holder(S dimension, S identity_type) {
    return {Kind::TovrelDimensionRequiresTovrelHolder, {Value{std::move(dimension)}, Value{std::move(identity_type)}}};
  }
  static FederationError dimension_rejected(S dimension, S reason) {
    return {Kind::DimensionRejected, {Value{std::move(dimension)}, Value{std::move(reason)}}};
  }
  // Four fields in the order dimension, prefix, required types, actual type. The list sits at
  // index 2, between plain strings, so the type that was actually presented is field 3.
  static FederationError reserved_prefix_emitter_mismatch(S dimension, S prefix, L required, S got_identity_type) {
    return {Kind::ReservedPrefixEmitterMismatch,
            {Value{std::move(dimension)}, Value{std::move(prefix)}, list(std::move(required)),
             Value{std::move(got_identity_type)}}};
  }
  // Takes a list, so a single error can report several violations of one envelope together instead
  // of stopping at the first.
  static FederationError envelope_schema_violation(S dimension, S axis, L violations) {
    return {Kind::EnvelopeSchemaViolation,
            {Value{std::move(dimension)}, Value{std::move(axis)}, list(std::move(violations))}};
  }
  static FederationError tovrel_holder_requires_attestation_evidence(S key_id, S detail) {
    return {Kind::TovrelHolderRequiresAttestationEvidence, {Value{std::move(key_id)}, Value{std::move(detail)}}};
  }
  // The text form, which builds the fields. It takes the type received as a string, so a value
  // that matches no HardwareType enumerator can still be reported.
  static FederationError hardware_type_not_accepted(S got, L accepted) {
    return {Kind::HardwareTypeNotAccepted, {Value{std::move(got)}, list(std::move(accepted))}};
  }
  // Turns the enumerators into their names and delegates to the text overload, so both forms give
  // the same fields. The S(...) conversion makes the first argument a std::string, which selects
  // that overload rather than this one again.
  static FederationError hardware_type_not_accepted(HardwareType got, const std::vector<HardwareType>& accepted) {
    return hardware_type_not_accepted(S(name(got)), names(accepted));
  }
  static FederationError attestation_evidence_incomplete(S hardware_type, L missing_fields) {
    return {Kind::AttestationEvidenceIncomplete, {Value{std::move(hardware_type)}, list(std::move(missing_fields))}};
  }
  // Stores the capture time and the permitted age, not the age that was measured. The moment of
  // the check is not kept, so a reader of the error cannot work out by how much the limit was
  // passed.
  static FederationError attestation_evidence_stale(TimePoint captured_at, std::uint64_t max_age_secs) {
    return {Kind::AttestationEvidenceStale, {Value{captured_at}, u64(max_age_secs)}};
  }
  static FederationError peer_not_found(S key_id) { return {Kind::PeerNotFound, {Value{std::move(key_id)}}}; }
  // The count travels with the key id as a number in field 1, so a reader can tell how many
  // attestations stood in the way without parsing text.
  static FederationError hard_remove_with_active_attestations(S key_id, std::uint64_t attestation_count) {
    return {Kind::HardRemoveWithActiveAttestations, {Value{std::move(key_id)}, u64(attestation_count)}};
  }
  // Score comes before threshold, and both are doubles, so the compiler will not catch a swap. For
  // a score of 0.4 against a threshold of 0.7, fields 1 and 2 are 0.4 and 0.7.
  static FederationError trust_below_threshold(S key_id, double score, double threshold) {
    return {Kind::TrustBelowThreshold, {Value{std::move(key_id)}, Value{score}, Value{threshold}}};
  }
  static FederationError cohort_scope_rejected(S cohort_scope) {
    return {Kind::CohortScopeRejected, {Value{std::move(cohort_scope)}}};
  }
  static FederationError region_rejected(S observed_region) {
    return {Kind::RegionRejected, {Value{std::move(observed_region)}}};
  }
  // The existing timestamp comes first here and the submitted one second, the reverse of
  // partner_record_rollback. Both have the same type, so the order has to be checked at each call.
  static FederationError revocation_rollback(S revoked_key_id, TimePoint existing_signed_timestamp,
                                             TimePoint submitted_signed_timestamp) {
    return {Kind::RevocationRollback,
            {Value{std::move(revoked_key_id)}, Value{existing_signed_timestamp}, Value{submitted_signed_timestamp}}};
  }
  static FederationError device_class_rejected(S device_class) {
    return {Kind::DeviceClassRejected, {Value{std::move(device_class)}}};
  }
  static FederationError consensus_protocol_malformed(S consensus_protocol) {
    return {Kind::ConsensusProtocolMalformed, {Value{std::move(consensus_protocol)}}};
  }
  // nest wraps the moved refusal so that it can be held as a Value. It has to stay in field 0,
  // where write_scope_refusal() looks for it.
  static FederationError write_scope_refused(WriteScopeRefusal refusal) {
    return {Kind::WriteScopeRefused, {Value{nest(std::move(refusal))}}};
  }
  // Both times arrive as text already formatted by the caller, unlike attestation_evidence_stale
  // and revocation_rollback, which take TimePoint values.
  static FederationError clock_skew_violation(S asserted_at, S now) {
    return {Kind::ClockSkewViolation, {Value{std::move(asserted_at)}, Value{std::move(now)}}};
  }
  static FederationError payment_processor_identifier(S matched_prefix) {
    return {Kind::PaymentProcessorIdentifier, {Value{std::move(matched_prefix)}}};
  }
  static FederationError operational_authority(S message) {
    return {Kind::OperationalAuthority, {Value{std::move(message)}}};
  }
  // Submitted comes before existing, the reverse of revocation_rollback. With 3 submitted over an
  // existing 5, the call is (id, 3, 5) and fields 1 and 2 hold 3 and 5.
  static FederationError partner_record_rollback(S license_id, std::uint64_t submitted, std::uint64_t existing) {
    return {Kind::PartnerRecordRollback, {Value{std::move(license_id)}, u64(submitted), u64(existing)}};
  }
  static FederationError set_semantics_unsorted(S message) {
    return {Kind::SetSemanticsUnsorted, {Value{std::move(message)}}};
  }
  static FederationError withdraws_not_admitted(S issuer, S target_attestation_id) {
    return {Kind::WithdrawsNotAdmitted, {Value{std::move(issuer)}, Value{std::move(target_attestation_id)}}};
  }
  // Three strings in a row with nothing in their types to tell them apart: the signer, then the
  // party it acted for, then the scope. The same care applies to the other factories that take
  // several strings.
  static FederationError delegated_scope_unauthorized(S signer, S on_behalf_of, S scope) {
    return {Kind::DelegatedScopeUnauthorized,
            {Value{std::move(signer)}, Value{std::move(on_behalf_of)}, Value{std::move(scope)}}};
  }
  static FederationError node_agency_forbidden(S attested_key_id, L offending_scopes) {
    return {Kind::NodeAgencyForbidden, {Value{std::move(attested_key_id)}, list(std::move(offending_scopes))}};
  }
  static FederationError federation_tier_unverified(S attestation_id, S attesting_key_id, S reason) {
    return {Kind::FederationTierUnverified,
            {Value{std::move(attestation_id)}, Value{std::move(attesting_key_id)}, Value{std::move(reason)}}};
  }
  static FederationError unowned_community_member(S community_key_id, S member_key_id, S member_role) {
    return {Kind::UnownedCommunityMember,
            {Value{std::move(community_key_id)}, Value{std::move(member_key_id)}, Value{std::move(member_role)}}};
  }
  // Wraps the witness error the same way write_scope_refused wraps a refusal;
  // witness_admit_error() depends on finding it in field 0.
  static FederationError witness_admit(WitnessAdmitError e) { return {Kind::WitnessAdmit, {Value{nest(std::move(e))}}}; }
  static FederationError backend(S message) { return {Kind::Backend, {Value{std::move(message)}}}; }

  // The nested error of WriteScopeRefused / WitnessAdmit, or nullptr.
  const WriteScopeRefusal* write_scope_refusal() const {
    // The kind is tested before the cast because static_cast does no run-time check. A
    // WitnessAdmit error also has a nested error in field 0, and without the test it would be
    // treated as a WriteScopeRefusal.
    return variant() == Kind::WriteScopeRefused ? static_cast<const WriteScopeRefusal*>(nested_field(0)) : nullptr;
  }
  const WitnessAdmitError* witness_admit_error() const {
    // The mirror of write_scope_refusal(): only the kind tells which class the nested error in
    // field 0 has, so a new nesting variant needs its own test and cast.
    return variant() == Kind::WitnessAdmit ? static_cast<const WitnessAdmitError*>(nested_field(0)) : nullptr;
  }
  // The one text of the message-carrying variants (InvalidArgument, Conflict, Backend, ...), or nullptr.
  const std::string* message() const { return text_field(0); }

  static std::span<const VariantSpec> table();

 private:
  FederationError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class TrustScoringErrorKind : std::uint8_t { KeyNotFound, Backend };

// The error of a TrustScoring provider; admission gates embed it after "trust_scoring: ".
class TrustScoringError : public ErrorFamily<TrustScoringError, TrustScoringErrorKind> {
 public:
  // The key id and the backend message both land in field 0 as text, so a reader must look at the
  // kind before deciding what that text means.
  static TrustScoringError key_not_found(std::string key_id) { return {Kind::KeyNotFound, {Value{std::move(key_id)}}}; }
  static TrustScoringError backend(std::string message) { return {Kind::Backend, {Value{std::move(message)}}}; }
  static std::span<const VariantSpec> table();

 private:
  TrustScoringError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class TrustGrantReadErrorKind : std::uint8_t { NotFound, Audit };

// The error of the trust-grant reads; NotFound becomes KeyError, Audit goes to the audit mapper.
class TrustGrantReadError : public ErrorFamily<TrustGrantReadError, TrustGrantReadErrorKind> {
 public:
  static TrustGrantReadError not_found(std::string message) { return {Kind::NotFound, {Value{std::move(message)}}}; }
  static TrustGrantReadError audit(AuditError e) { return {Kind::Audit, {Value{nest(std::move(e))}}}; }
  // Casts without testing the kind, relying on Audit being the one kind that stores a nested error
  // in field 0; NotFound stores text there. Another nesting kind added to this family would need a
  // kind test here.
  const AuditError* audit_error() const { return static_cast<const AuditError*>(nested_field(0)); }
  static std::span<const VariantSpec> table();

 private:
  TrustGrantReadError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class CallerAdmissionErrorKind : std::uint8_t { Resolution };

// The failure to resolve a caller's occurrence key into a read scope; carries the federation error.
class CallerAdmissionError : public ErrorFamily<CallerAdmissionError, CallerAdmissionErrorKind> {
 public:
  // Public and explicit, where the sibling classes use private constructors behind factories:
  // there is one kind, so no choice has to be named, and a FederationError does not turn into this
  // type silently.
  explicit CallerAdmissionError(FederationError e) : ErrorFamily(Kind::Resolution, {Value{nest(std::move(e))}}) {}
  // Returns a reference with no null test because the constructor above puts a FederationError in
  // field 0 for the sole kind. The reference points into this error, so it must not outlive it.
  const FederationError& federation_error() const { return *static_cast<const FederationError*>(nested_field(0)); }
  static std::span<const VariantSpec> table();
};

}  // namespace quarn::errors
