// Display texts, kind tokens, diagnostic forms and causes of every error family.
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <string>

#include "errors/audit.hpp"
#include "errors/blob.hpp"
#include "errors/enums.hpp"
#include "errors/federation.hpp"
#include "errors/ingest.hpp"
#include "errors/read.hpp"
#include "errors/schema.hpp"
#include "errors/signer.hpp"
#include "errors/store.hpp"
#include "errors/table_store.hpp"

namespace quarn::errors {
namespace {

using namespace std::chrono;

// Pins the wording that error values give out: display() sentences, kind() tokens, debug() forms,
// and the nested error that cause() points to, along with some enum names and numbers. Errors of
// unrelated types fit in one table because small templates call their methods at once and keep
// just the strings. Two such tables feed parameterized tests, one test per row, named after the
// row's label. Plain tests then cover what a row can't show, such as text that must stay out of a
// message. The tests share no changing state, so their order does not matter.
TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds sub = nanoseconds{0}) {
  // sys_days turns the calendar date into midnight UTC, and the rest is added as durations, so no
  // local time zone enters the expected texts. With sub left at zero the result falls on a whole
  // second: at(2024, 5, 6, 7, 8, 9) is 2024-05-06 07:08:09 UTC. The parts are not range-checked;
  // an hour of 25 would simply run into the next day.
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + sub;
}

// One row: the rendered display text and token, and the expected ones.
struct Row {
  // Also becomes the test's name, so it must not be empty and must stay distinct once every
  // character other than a letter or digit has turned into an underscore. "fed 16" and "fed-16"
  // would collide.
  std::string label;
  // Rendered when the row is built, not when its test runs. An error whose display() throws
  // therefore breaks the making of the whole table instead of failing one test.
  std::string display;
  // An owned copy of what kind() returned, since the error itself is gone by the time the test
  // reads the row.
  std::string token;
  // The full text, compared character by character. Values shown in quotes are escaped, so the
  // region a"b is expected with a backslash before its quote and a line break as \n, while
  // unquoted details go in as they are. An empty detail still leaves the prefix and its trailing
  // space, as in "not found: ".
  std::string want_display;
  // For a table store the token begins with the domain, as in tickets_not_found, though the text
  // never names it. A wrapper mostly passes on the token of the error inside: an ingest error
  // around a schema error gives schema_missing_field. Scope refusals differ, since each wrapper
  // has a token of its own for them: write_scope_refused for ingest, read_scope_refused for reads
  // and federation_write_scope_refused for federation. The caller admission error also keeps its
  // own, caller_admission_failed.
  std::string want_token;
};

// Accepts any error type with a display() and a kind() that std::string can be built from; the
// families need no common base for this. The error is usually a temporary of the calling
// expression, so everything wanted from it is read here and nothing refers to it afterwards.
template <class E>
Row row(std::string label, const E& e, std::string display, std::string token) {
  // The fields are filled by position, the rendered pair first and the expected pair after it. All
  // are strings, so a changed order in Row would still compile and mix up the two sides. The
  // member call e.display() and the parameter display are different things: the first is what the
  // code produced, the second what the row expects.
  return Row{std::move(label), e.display(), std::string(e.kind()), std::move(display), std::move(token)};
}

// Used by two rows, once alone for the witness error and once behind "wholeness witness admission
// rejected: " for the federation error around it. Sharing the string makes both rows demand the
// same inner wording. The 2 is the version received and the 1 the version supported, in the order
// of the factory's arguments.
const std::string kWitnessVersion = "unsupported wholeness witness_version 2 (this build supports 1)";

// Rows build their errors through the public factories, so they also pin the order of the
// arguments: inline_size_exceeded(10, 5) must read as size 10 against a cap of 5. Where a value
// has a special form, extra rows cover it: lists with no entry and with several, a calibration
// version of zero and a negative one, and a threshold of 1.0, which a display text shows as 1. A
// new variant needs a row here, because nothing in the tests notices one that is left out.
std::vector<Row> rows() {
  // A whole second, so that the rows can add a fraction and show how it prints. Alone it ends in
  // 07:08:09 with no fraction, with 120 milliseconds added it ends in 07:08:09.120, and with one
  // microsecond in 07:08:09.000001. The revocation row needs that last step: its two times differ
  // by a single microsecond, and the text must keep them apart.
  const auto t = at(2024, 5, 6, 7, 8, 9);
  return {
      // Table stores.
      row("table not found", TableStoreError::not_found(domain::kTickets, "ticket t-1"), "not found: ticket t-1",
          "tickets_not_found"),
      row("table not found empty", TableStoreError::not_found(domain::kTickets, ""), "not found: ", "tickets_not_found"),
      row("table invalid", TableStoreError::invalid_argument(domain::kTasks, "x"), "invalid argument: x",
          "tasks_invalid_argument"),
      row("table conflict", TableStoreError::conflict(domain::kWaCert, "dup"), "conflict: dup", "wa_cert_conflict"),
      row("table backend", TableStoreError::backend(domain::kMaintenance, "db"), "backend: db", "maintenance_backend"),
      row("table internal", TableStoreError::internal(domain::kSecrets, "i"), "internal: i", "secrets_internal"),

      // Federation, every variant.
      row("fed 0", FederationError::invalid_argument("bad"), "invalid argument: bad", "federation_invalid_argument"),
      row("fed 1", FederationError::signature_invalid("sig"), "scrub-signature verification failed: sig",
          "federation_signature_invalid"),
      row("fed 2", FederationError::rate_limited(30), "rate limited: retry after 30s", "federation_rate_limited"),
      row("fed 3", FederationError::conflict("row"), "conflicts with existing row: row", "federation_conflict"),
      row("fed 4", FederationError::tovrel_dimension_requires_tovrel_holder("tovrel:x", "user"),
          "tovrel:* dimensions require identity_type=tovrel_holder (got dimension=\"tovrel:x\", attesting "
          "identity_type=\"user\")",
          "federation_tovrel_dimension_requires_tovrel_holder"),
      row("fed 5", FederationError::dimension_rejected("d1", "reserved"),
          "dimension rejected by admission policy: reserved (dimension=\"d1\")", "federation_dimension_rejected"),
      row("fed 6", FederationError::reserved_prefix_emitter_mismatch("infra:x", "infra:", {"node", "service"}, "user"),
          "reserved-prefix emitter mismatch: dimension \"infra:x\" requires identity_type ∈ [\"node\", \"service\"] "
          "but got identity_type=\"user\"",
          "federation_reserved_prefix_emitter_mismatch"),
      row("fed 7 none", FederationError::envelope_schema_violation("d", "a", {}),
          "envelope schema violation for dimension \"d\" (axis=\"a\"): 0 violation(s)",
          "federation_envelope_schema_violation"),
      row("fed 7 three", FederationError::envelope_schema_violation("d", "a", {"v1", "v2", "v3"}),
          "envelope schema violation for dimension \"d\" (axis=\"a\"): 3 violation(s)",
          "federation_envelope_schema_violation"),
      row("fed 8", FederationError::tovrel_holder_requires_attestation_evidence("k1", "missing"),
          "tovrel_holder row requires non-null attestation_evidence (key_id=\"k1\"): missing",
          "federation_tovrel_holder_requires_attestation_evidence"),
      row("fed 9 empty", FederationError::hardware_type_not_accepted("SoftwareOnly", {}),
          "tovrel_holder hardware_type \"SoftwareOnly\" not accepted by policy (accepted=[])",
          "federation_hardware_type_not_accepted"),
      row("fed 9 two",
          FederationError::hardware_type_not_accepted(HardwareType::SoftwareOnly,
                                                      {HardwareType::TpmDiscrete, HardwareType::YubiHsm}),
          "tovrel_holder hardware_type \"SoftwareOnly\" not accepted by policy (accepted=[\"TpmDiscrete\", "
          "\"YubiHsm\"])",
          "federation_hardware_type_not_accepted"),
      row("fed 10", FederationError::attestation_evidence_incomplete("TpmFirmware", {"quote", "pcrs"}),
          "tovrel_holder attestation_evidence incomplete (hardware_type=\"TpmFirmware\", missing=[\"quote\", "
          "\"pcrs\"])",
          "federation_attestation_evidence_incomplete"),
      row("fed 11 whole second", FederationError::attestation_evidence_stale(t, 3600),
          "tovrel_holder attestation_evidence stale (captured_at=2024-05-06 07:08:09 UTC, max_age=3600s)",
          "federation_attestation_evidence_stale"),
      row("fed 11 millis", FederationError::attestation_evidence_stale(t + milliseconds{120}, 60),
          "tovrel_holder attestation_evidence stale (captured_at=2024-05-06 07:08:09.120 UTC, max_age=60s)",
          "federation_attestation_evidence_stale"),
      row("fed 12", FederationError::peer_not_found("k2"), "peer record not found for key_id=k2",
          "federation_peer_not_found"),
      row("fed 13", FederationError::hard_remove_with_active_attestations("k3", 4),
          "hard remove of peer with active attestations rejected — use soft remove or revoke the key first; "
          "key_id=k3, attestation_count=4",
          "federation_hard_remove_with_active_attestations"),
      row("fed 14", FederationError::trust_below_threshold("k4", 0.25, 0.5),
          "trust score 0.25 for key_id=k4 is below threshold 0.5", "federation_trust_below_threshold"),
      row("fed 14 one", FederationError::trust_below_threshold("k4", 0.25, 1.0),
          "trust score 0.25 for key_id=k4 is below threshold 1", "federation_trust_below_threshold"),
      row("fed 15", FederationError::cohort_scope_rejected("galaxy"),
          "cohort_scope \"galaxy\" is not in the closed set {self, family, community, affiliations, species, "
          "biosphere, federation}",
          "federation_cohort_scope_rejected"),
      row("fed 16", FederationError::region_rejected("mars"),
          "observed_region \"mars\" is not in the closed set {us, eu, apac}", "federation_region_rejected"),
      row("fed 16 quote", FederationError::region_rejected("a\"b"),
          "observed_region \"a\\\"b\" is not in the closed set {us, eu, apac}", "federation_region_rejected"),
      row("fed 16 newline", FederationError::region_rejected("a\nb"),
          "observed_region \"a\\nb\" is not in the closed set {us, eu, apac}", "federation_region_rejected"),
      row("fed 17", FederationError::revocation_rollback("k5", t, t + microseconds{1}),
          "anti-rollback: revocation for \"k5\" signed_timestamp 2024-05-06 07:08:09.000001 UTC is not strictly "
          "later than existing 2024-05-06 07:08:09 UTC",
          "federation_revocation_rollback"),
      row("fed 18", FederationError::device_class_rejected("toaster"),
          "device_class \"toaster\" is not in the closed set {phone, laptop, server, embedded, agent, service}",
          "federation_device_class_rejected"),
      row("fed 19", FederationError::consensus_protocol_malformed("q"),
          "consensus_protocol \"q\" does not parse into a canonical shape (founder_only / unanimous / majority / "
          "quorum:m/n / weighted:rubric / custom:id)",
          "federation_consensus_protocol_malformed"),
      row("fed 20", FederationError::write_scope_refused(WriteScopeRefusal::invalid_cohort_scope("x")),
          "write-path cohort_scope refused: cohort_scope label is not in the closed ZOL vocabulary: x",
          "federation_write_scope_refused"),
      row("fed 21", FederationError::clock_skew_violation("2024-01-01T00:10:00Z", "2024-01-01T00:00:00Z"),
          "clock-skew violation: asserted_at 2024-01-01T00:10:00Z is more than 5 minutes past now "
          "2024-01-01T00:00:00Z (§0.7)",
          "federation_clock_skew_violation"),
      row("fed 22", FederationError::payment_processor_identifier("acct_"),
          "operational envelope carries a payment-processor identifier (matched prefix \"acct_\"); billing data "
          "MUST NOT federate",
          "federation_payment_processor_identifier"),
      row("fed 23", FederationError::operational_authority("none"),
          "operational-data authority not established: none", "federation_operational_authority"),
      row("fed 24", FederationError::partner_record_rollback("L1", 3, 5),
          "partner_record revision rollback for license_id \"L1\": submitted revision 3 does not exceed existing 5",
          "federation_partner_record_rollback"),
      row("fed 25", FederationError::set_semantics_unsorted("tags"),
          "partner_record set-semantics array not sorted: tags", "federation_set_semantics_unsorted"),
      row("fed 26", FederationError::withdraws_not_admitted("i1", "a1"),
          "withdraws by issuer \"i1\" against target attestation \"a1\" is not admitted: the issuer satisfies none "
          "of the four §3.2.3 admission rules (producer / subject / delegated-proxy authority)",
          "federation_withdraws_not_admitted"),
      row("fed 27", FederationError::delegated_scope_unauthorized("s1", "o1", "mod"),
          "moderation emission by signer \"s1\" over target \"o1\" is not admitted: signer is neither a \"mod\" "
          "duty-holder as-self nor reached by an owner-bound duty-holder via a live \"mod\"-scoped delegates_to "
          "chain (ZOL §11.10)",
          "federation_delegated_scope_unauthorized"),
      row("fed 28", FederationError::node_agency_forbidden("n1", {"user:read"}),
          "delegates_to to node-only key \"n1\" carries non-infra scope(s) [\"user:read\"]: a node-role delegate "
          "may carry ONLY infra:* scopes (QD 4.4.3.4.3 / QD 1.13.5 — infrastructure must not have agency)",
          "federation_node_agency_forbidden"),
      row("fed 29", FederationError::federation_tier_unverified("at1", "k6", "no pqc"),
          "federation-tier attestation \"at1\" (attesting_key_id=\"k6\") rejected at the bulk ingest gate: no pqc "
          "— a federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature verified against the "
          "attester's registered key (QD 5.3.2.4.3.1; classical-only / non-PQC producers are confined to "
          "local-tier)",
          "federation_federation_tier_unverified"),
      row("fed 30", FederationError::unowned_community_member("c1", "m1", "agent"),
          "community \"c1\" cannot admit member \"m1\": a agent key MUST be owner-bound (a live "
          "delegates_to/identity_occurrence path to a user-role identity) before admission to a non-infrastructure "
          "community (QD 3.2 / QD 3.4.7.1 — non-infra membership is an authority act)",
          "federation_unowned_community_member"),
      row("fed 31", FederationError::witness_admit(WitnessAdmitError::unsupported_version(2, 1)),
          "wholeness witness admission rejected: " + kWitnessVersion, "witness_admit_unsupported_version"),
      row("fed 32", FederationError::backend("db down"), "backend: db down", "federation_backend"),

      // Write-scope refusals.
      row("scope 0", WriteScopeRefusal::wrong_identity(),
          "caller identity does not match emitter identity for self-scoped row", "scope_wrong_identity"),
      row("scope 1", WriteScopeRefusal::no_family_membership(),
          "caller's identity is not a member of any family containing the emitter's identity",
          "scope_no_family_membership"),
      row("scope 2", WriteScopeRefusal::no_community_membership(),
          "caller's identity is not a member of any community containing the emitter's identity",
          "scope_no_community_membership"),
      row("scope 3", WriteScopeRefusal::boundary_auth_failed(),
          "occurrence_key_id could not be resolved to an admission", "scope_boundary_auth_failed"),
      row("scope 4", WriteScopeRefusal::unauthenticated_suppressed_cohort(),
          "unauthenticated caller cannot read structurally-invisible cohort scopes",
          "scope_unauthenticated_suppressed_cohort"),
      row("scope 5", WriteScopeRefusal::invalid_cohort_scope("x"),
          "cohort_scope label is not in the closed ZOL vocabulary: x", "scope_invalid_cohort_scope"),

      // Witness admission.
      row("witness 0", WitnessAdmitError::hybrid_required(),
          "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 hard cut",
          "witness_admit_hybrid_required"),
      row("witness 1", WitnessAdmitError::hybrid_verify("bad"), "wholeness witness hybrid verify failed: bad",
          "witness_admit_hybrid_verify"),
      row("witness 2", WitnessAdmitError::namespace_invalid(),
          "wholeness witness namespace invalid (empty or names self/anonymous) — WW-2",
          "witness_admit_namespace_invalid"),
      row("witness 3", WitnessAdmitError::root_mismatch(),
          "wholeness witness root mismatch (signed root != recompute over disclosed leaves)",
          "witness_admit_root_mismatch"),
      row("witness 4", WitnessAdmitError::malformed_key("k"), "wholeness witness malformed producer key: k",
          "witness_admit_malformed_key"),
      row("witness 5", WitnessAdmitError::malformed_signature("s"), "wholeness witness malformed signature: s",
          "witness_admit_malformed_signature"),
      row("witness 6", WitnessAdmitError::unsupported_version(2, 1), kWitnessVersion,
          "witness_admit_unsupported_version"),
      row("witness 7", WitnessAdmitError::malformed_root(),
          "wholeness witness malformed merkle_root (not 64 hex chars)", "witness_admit_malformed_root"),

      // Trust scoring, trust-grant reads, caller admission.
      row("scoring key", TrustScoringError::key_not_found("k9"), "key_id not found: k9", "trust_scoring_key_not_found"),
      row("scoring backend", TrustScoringError::backend("x"), "backend: x", "trust_scoring_backend"),
      row("grant not found", TrustGrantReadError::not_found("g1"), "not found: g1", "trust_grant_not_found"),
      row("grant audit", TrustGrantReadError::audit(AuditError::backend("db")), "audit: backend: db", "audit_backend"),
      row("caller admission", CallerAdmissionError(FederationError::backend("db down")),
          "admission resolution failed: backend: db down", "caller_admission_failed"),

      // Audit chain and emission.
      row("audit 0", AuditError::invalid_argument("a"), "invalid argument: a", "audit_invalid_argument"),
      row("audit 1", AuditError::chain_integrity("a"), "chain integrity: a", "audit_chain_integrity"),
      row("audit 2", AuditError::signature("a"), "signature: a", "audit_signature"),
      row("audit 3", AuditError::conflict("a"), "conflict: a", "audit_conflict"),
      row("audit 4", AuditError::not_found("a"), "not found: a", "audit_not_found"),
      row("audit 5", AuditError::backend("a"), "backend: a", "audit_backend"),
      row("audit 6", AuditError::not_implemented("a"), "not implemented: a", "audit_not_implemented"),
      row("audit 7", AuditError::internal("a"), "internal: a", "audit_internal"),
      row("audit 8", AuditError::merkle("a"), "merkle: a", "audit_merkle"),
      row("audit 9", AuditError::trust_grant("a"), "trust_grant: a", "audit_trust_grant"),
      row("emit audit", EmitError::audit(AuditError::backend("db")), "audit: backend: db", "audit_backend"),
      row("emit signing", EmitError::signing("hw"), "signing: hw", "emit_signing"),
      row("emit invalid", EmitError::invalid_argument("x"), "invalid argument: x", "emit_invalid_argument"),
      row("emit sth", EmitError::sth_missing("t1"),
          "post-emit STH missing for tenant t1 — Merkle hook may be disabled", "emit_sth_missing"),
      row("emit projection", EmitError::projection_missing("c1"),
          "post-emit projection missing for chain_event_id c1", "emit_projection_missing"),

      // Blobs.
      row("blob 0", BlobError::hash_mismatch("aa", "bb"), "blob hash mismatch: expected sha256=aa, computed=bb",
          "blob_hash_mismatch"),
      row("blob 1", BlobError::inline_size_exceeded(10, 5),
          "inline blob size 10 exceeds deployment cap 5 bytes; use BlobBody::External for larger payloads",
          "blob_inline_size_exceeded"),
      row("blob 2", BlobError::invalid_argument("attesting_key_id is empty"),
          "invalid argument: attesting_key_id is empty", "blob_invalid_argument"),
      row("blob 3", BlobError::attestation_emission_failed("fk"), "attestation emission failed: fk",
          "blob_attestation_emission_failed"),
      row("blob 4", BlobError::trust_below_threshold("k1", 0.25, 0.5),
          "trust below threshold: score=0.25 threshold=0.5 key=k1", "blob_trust_below_threshold"),
      row("blob 5", BlobError::hash_matched_known_bad("db1", 0.9, 0.8),
          "hash matched known-bad database db1 (score 0.9 >= threshold 0.8)", "blob_hash_matched_known_bad"),
      row("blob 6", BlobError::range_not_satisfiable(100, 50), "range start 100 not satisfiable for blob of size 50",
          "blob_range_not_satisfiable"),
      row("blob 7", BlobError::range_spans_external_chunk("cc"),
          "range spans an External chunk (sha256=cc); persist cannot dereference it — fetch the chunk from its "
          "external ref directly",
          "blob_range_spans_external_chunk"),
      row("blob 8", BlobError::not_granted("k1", "ee"), "viewer k1 holds no key_grant for blob ee", "blob_not_granted"),
      row("blob 9", BlobError::not_held("dd"), "blob dd is not held by this substrate", "blob_not_held"),
      row("blob 10", BlobError::disk_pressure_proxy_refused("critical", "accept"),
          "disk pressure (critical): refusing to accept federation-proxied content; local + family content is "
          "unaffected — fetch from another holder",
          "blob_disk_pressure_proxy_refused"),
      row("blob 11", BlobError::backend("io"), "backend: io", "blob_backend"),

      // Schema.
      row("schema 0", SchemaError::malformed_json("EOF at line 1"), "malformed JSON: EOF at line 1",
          "schema_malformed_json"),
      row("schema 1", SchemaError::unsupported_version("9.9"),
          "unsupported trace_schema_version: \"9.9\"; supported = [\"2.7.0\", \"2.7.9\", \"2.7.legacy\", \"3.0.0\"]",
          "schema_unsupported_version"),
      row("schema 2", SchemaError::unknown_trace_level("loud"), "unknown trace_level: \"loud\"",
          "schema_unknown_trace_level"),
      row("schema 3", SchemaError::missing_field("trace_id"), "missing required field: trace_id",
          "schema_missing_field"),
      row("schema 4", SchemaError::field_type_mismatch("f", "string", "number"),
          "field f has wrong type in component data: expected string, got number", "schema_field_type_mismatch"),
      row("schema 5", SchemaError::negative_attempt_index(-3), "attempt_index must be non-negative, got -3",
          "schema_negative_attempt_index"),
      row("schema 6", SchemaError::data_too_deep(), "component data blob exceeds max depth (32)",
          "schema_data_too_deep"),
      row("schema 7", SchemaError::attempt_index_out_of_range(7, 3), "attempt_index out of range: got 7, max 3",
          "schema_attempt_index_out_of_range"),

      // Verification and scrubbing.
      row("verify 0", VerifyError::signature_mismatch(), "signature mismatch", "verify_signature_mismatch"),
      row("verify 1", VerifyError::canonicalization("d"), "canonicalization byte-equivalence violated: d",
          "verify_canonicalization_internal"),
      row("verify 2", VerifyError::unknown_key("k"), "unknown signing key id: k", "verify_unknown_key"),
      row("verify 3", VerifyError::invalid_signature("b64"), "invalid signature encoding: b64",
          "verify_invalid_signature"),
      row("verify 4", VerifyError::internal("json"), "internal: json", "verify_internal"),
      row("verify 5", VerifyError::unsupported_schema_version("1.0"),
          "unsupported schema version for verify dispatch: 1.0", "verify_unsupported_schema_version"),
      row("verify 6", VerifyError::hybrid_required(),
          "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)",
          "verify_hybrid_required"),
      row("verify 7", VerifyError::hybrid_failed("pqc"), "hybrid verify failed: pqc", "verify_hybrid_failed"),
      row("scrub 0", ScrubError::external("boom"), "scrubber raised: boom", "scrub_external"),
      row("scrub 1", ScrubError::internal("json"), "internal: json", "scrub_internal"),

      // Ingest.
      row("ingest schema", IngestError::schema(SchemaError::missing_field("trace_id")),
          "schema: missing required field: trace_id", "schema_missing_field"),
      row("ingest verify", IngestError::verify(VerifyError::unknown_key("k")), "verify: unknown signing key id: k",
          "verify_unknown_key"),
      row("ingest scrub", IngestError::scrub(ScrubError::external("e")), "scrub: scrubber raised: e",
          "scrub_external"),
      row("ingest store", IngestError::store(StoreError::backend("db")), "store: backend: db", "store_backend"),
      row("ingest sign", IngestError::sign("hw"), "sign: hw", "sign_keyring"),
      row("ingest scope", IngestError::scope(WriteScopeRefusal::wrong_identity()),
          "scope: caller identity does not match emitter identity for self-scoped row", "write_scope_refused"),
      row("ingest invariant", IngestError::pipeline_invariant("counts", "3 != 4"), "pipeline invariant counts: 3 != 4",
          "pipeline_invariant"),

      // Reads and derived records.
      row("read 0", ReadError::invalid_argument("x"), "invalid argument: x", "read_invalid_argument"),
      row("read 1", ReadError::invalid_cursor("x"), "invalid cursor: x", "read_invalid_cursor"),
      row("read 2", ReadError::backend("x"), "backend: x", "read_backend"),
      row("read 3", ReadError::scope_refused(WriteScopeRefusal::wrong_identity()),
          "scope refused: caller identity does not match emitter identity for self-scoped row", "read_scope_refused"),
      row("derived 0", DerivedError::invalid_argument("x"), "invalid argument: x", "derived_invalid_argument"),
      row("derived 1", DerivedError::conflict("x"), "conflicts with existing row: x", "derived_conflict"),
      row("derived 2 zero", DerivedError::calibration_version_not_found(0), "calibration version not found: 0",
          "derived_calibration_version_not_found"),
      row("derived 2 negative", DerivedError::calibration_version_not_found(-2), "calibration version not found: -2",
          "derived_calibration_version_not_found"),
      row("derived 3", DerivedError::backend("x"), "backend: x", "derived_backend"),
      row("derived 4", DerivedError::not_implemented("op"), "not implemented: op", "derived_not_implemented"),

      // Aggregation metadata, fountain manifests, store errors.
      row("agg 0", AggregationMetaError::hybrid_required(),
          "aggregation_meta §19.7.1 bound-hybrid verify failed (PQC-mandatory)", "aggregation_meta_hybrid_required"),
      row("agg 1", AggregationMetaError::missing_pubkey("pqc key"),
          "aggregation_meta verify: composite manifest envelope missing aggregator pqc key",
          "aggregation_meta_missing_pubkey"),
      row("agg 2", AggregationMetaError::invalid("sig b64"),
          "aggregation_meta verify: malformed verification input (sig b64)", "aggregation_meta_invalid"),
      row("agg 3", AggregationMetaError::member_commitment(),
          "aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment",
          "aggregation_meta_member_commitment"),
      row("fountain 0", FountainManifestError::hybrid_required(),
          "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut",
          "fountain_admit_hybrid_required"),
      row("fountain 1", FountainManifestError::hybrid_verify("d"), "fountain manifest hybrid verify failed: d",
          "fountain_admit_hybrid_verify"),
      row("fountain 2", FountainManifestError::canonicalization("d"), "fountain manifest canonicalization failed: d",
          "fountain_admit_canonicalization"),
      row("fountain 3", FountainManifestError::unsupported_version(3, 1),
          "unsupported fountain manifest_version 3 (this build supports 1)", "fountain_admit_unsupported_version"),
      row("fountain 4", FountainManifestError::symbol_hashes_len(5, 6), "symbol_hashes len 5 != n_source + k_repair (6)",
          "fountain_admit_symbol_hashes_len"),
      row("fountain 5", FountainManifestError::symbol_id_range(9, 8), "symbol_id 9 out of range (total 8)",
          "fountain_admit_symbol_id_range"),
      row("fountain 6", FountainManifestError::duplicate_symbol_id(2), "duplicate symbol_id 2 in the provided set",
          "fountain_admit_duplicate_symbol_id"),
      row("fountain 7", FountainManifestError::symbol_content_id("c1", "c2"),
          "symbol content_id \"c1\" != manifest content_id \"c2\"", "fountain_admit_symbol_content_id"),
      row("fountain 8", FountainManifestError::symbol_hash(1, "ab", "cd"), "symbol 1 sha256 ab != signed hash cd",
          "fountain_admit_symbol_hash"),
      row("store 0", StoreError::schema(SchemaError::data_too_deep()),
          "schema: component data blob exceeds max depth (32)", "schema_data_too_deep"),
      row("store 1", StoreError::not_implemented("op"), "not implemented: op", "store_not_implemented"),
      row("store 2", StoreError::backend("db"), "backend: db", "store_backend"),
      row("store 3", StoreError::fountain_admission(FountainManifestError::hybrid_required()),
          "fountain admission rejected: fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 "
          "hard cut",
          "fountain_admit_hybrid_required"),
      row("store 4", StoreError::fountain_integrity("x"), "fountain integrity: x", "fountain_integrity"),
      row("store 5", StoreError::aggregation_meta(AggregationMetaError::member_commitment()),
          "aggregation meta rejected: aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment",
          "aggregation_meta_member_commitment"),
      row("store 6", StoreError::migration("V1"), "migration: V1", "store_migration"),
      row("store 7", StoreError::transient("db"), "transient: db", "store_transient"),

      // Local signer.
      row("signer 0", LocalSignerError::seed_read("/k/seed", "No such file"), "seed read (/k/seed): No such file",
          "local_signer_seed_read"),
      row("signer 1", LocalSignerError::seed_wrong_length(31, "/k/seed"),
          "seed wrong length: got 31 bytes from /k/seed, expected 32", "local_signer_seed_wrong_length"),
      row("signer 2", LocalSignerError::pqc_args_mismatch(),
          "pqc_key_id and pqc_key_path must both be provided or both omitted", "local_signer_pqc_args_mismatch"),
      row("signer 3", LocalSignerError::ml_dsa_seed_load("/p", "bad"), "ML-DSA-65 local seed load (/p): bad",
          "local_signer_ml_dsa_seed_load"),
      row("signer 4", LocalSignerError::pqc_not_configured(),
          "PQC local not configured (set pqc_key_id + pqc_key_path)", "local_signer_pqc_not_configured"),
      row("signer 5", LocalSignerError::pqc_sign("x"), "PQC sign: x", "local_signer_pqc_sign"),
      row("signer 6", LocalSignerError::classical_sign("x"), "classical (Ed25519) sign: x",
          "local_signer_classical_sign"),
      row("engine sign none", EngineSignError::no_local_signer(),
          "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
          "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().",
          "engine_sign_no_local_signer"),
      row("engine sign local", EngineSignError::local(LocalSignerError::pqc_not_configured()),
          "PQC local not configured (set pqc_key_id + pqc_key_path)", "local_signer_pqc_not_configured"),
  };
}

// Needs no members, because a row already carries both the rendered and the expected strings.
class Display : public ::testing::TestWithParam<Row> {};

// Both checks are EXPECT, so a row with a wrong text still reports whether its token is right.
TEST_P(Display, TextAndToken) {
  EXPECT_EQ(GetParam().display, GetParam().want_display);
  EXPECT_EQ(GetParam().token, GetParam().want_token);
}

// The last argument names each test from its row in place of a bare index, so a failure can be
// found in the table by its label. The row "fed 16 quote" runs as
// AllFamilies/Display.TextAndToken/fed_16_quote. gtest rejects an empty or repeated name when it
// registers the tests, before any of them runs.
INSTANTIATE_TEST_SUITE_P(AllFamilies, Display, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           // gtest allows just letters, digits and underscores in a parameter
                           // name, so spaces and punctuation are replaced. The cast matters
                           // because isalnum is undefined for a negative char, which a byte
                           // outside ASCII can be where char is signed.
                           for (char c : info.param.label) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return name;
                         });

// The plain tests from here on belong to the suite Display, while the rows above run under
// AllFamilies/Display. The instantiation prefix keeps the two apart, so a filter of Display.*
// selects these tests and leaves the table out.
TEST(Display, ToStringIsDisplay) {
  const auto e = FederationError::region_rejected("mars");
  EXPECT_EQ(to_string(e), e.display());
}

// The factory takes the required prefix, but the text must not give it away. The table's row for
// this error can't show that, since its dimension "infra:x" contains the prefix "infra:" anyway.
// Here the dimension is "d", so a match could come from nothing but the prefix argument.
TEST(Display, ReservedPrefixNeverShowsPrefix) {
  const auto text =
      FederationError::reserved_prefix_emitter_mismatch("d", "SECRET-PREFIX", {"node"}, "user").display();
  EXPECT_EQ(text.find("SECRET-PREFIX"), std::string::npos);
}

// The text gives the number of violations and leaves their contents out; the table's row with v1,
// v2 and v3 says "3 violation(s)". Both entries here share the word "hidden", so one search
// catches either of them.
TEST(Display, EnvelopeSchemaViolationNeverShowsViolations) {
  const auto text = FederationError::envelope_schema_violation("d", "a", {"hidden-1", "hidden-2"}).display();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// The factory takes no argument, so the 32 comes from the error code itself and not from the
// caller. A change of the depth limit shown there must be matched here and in the rows that repeat
// this text, one directly and one behind "schema: ".
TEST(Display, DataTooDeepAlwaysShowsLimit) {
  EXPECT_EQ(SchemaError::data_too_deep().display(), "component data blob exceeds max depth (32)");
}

// Three layers each add their part. The federation error reads "backend: db down", the admission
// error puts "admission resolution failed: " before it, and the helper for reads puts "caller
// admission resolution failed: " before that. The near repetition in the expected text is
// therefore intended, one phrase from each of the two outer layers.
TEST(Display, CallerAdmissionWrappedByReads) {
  const CallerAdmissionError e(FederationError::backend("db down"));
  EXPECT_EQ(caller_admission_failure_text(e),
            "caller admission resolution failed: admission resolution failed: backend: db down");
}

// The prefix is joined on in the test, so what is checked is that the scoring error brings none of
// its own: display() must begin directly with "key_id not found".
TEST(Display, TrustScoringWrappedByGate) {
  EXPECT_EQ("trust_scoring: " + TrustScoringError::key_not_found("k9").display(),
            "trust_scoring: key_id not found: k9");
}

// message() is the bare detail "m", without the "conflict: " that display() puts before it, and
// domain() is the plain name of the table family. Code that needs the parts can read them here
// instead of taking the text apart.
TEST(Display, TableStoreDomainAndMessage) {
  const auto e = TableStoreError::conflict(domain::kScheduledTasks, "m");
  EXPECT_EQ(e.domain(), "scheduled_tasks");
  EXPECT_EQ(e.message(), "m");
  EXPECT_EQ(e.variant(), TableStoreErrorKind::Conflict);
}

// cause() is set for a federation error that wraps a write-scope refusal or a witness admission
// error, and is null for every other error tried below. The wrapped error can be reached in two
// ways: cause() gives a general view with a text and a token, and an accessor per type gives the
// error with its variant.
TEST(Cause, OnlyTheTwoNestingFederationVariants) {
  // Held in a named variable because the pointers taken below may lead into this object, and a
  // temporary would be gone before they are read.
  const auto refused = FederationError::write_scope_refused(WriteScopeRefusal::invalid_cohort_scope("x"));
  // ASSERT and not EXPECT, as the next line dereferences the pointer; a null one must end the test
  // here instead of crashing it.
  ASSERT_NE(refused.cause(), nullptr);
  // The cause shows the inner text alone. The outer display() adds "write-path cohort_scope
  // refused: " before the same words, so printing both repeats them.
  EXPECT_EQ(refused.cause()->display(), "cohort_scope label is not in the closed ZOL vocabulary: x");
  ASSERT_NE(refused.write_scope_refusal(), nullptr);
  EXPECT_EQ(refused.write_scope_refusal()->variant(), WriteScopeRefusalKind::InvalidCohortScope);

  const auto witness = FederationError::witness_admit(WitnessAdmitError::root_mismatch());
  ASSERT_NE(witness.cause(), nullptr);
  // The cause's token is the same string that kind() gives for this witness error in the table, so
  // either route leads to one name for the failure.
  EXPECT_EQ(witness.cause()->token(), "witness_admit_root_mismatch");
  ASSERT_NE(witness.witness_admit_error(), nullptr);

  // A temporary will do from here on: it lives until the end of the full expression, and the
  // pointer is compared with null and never followed.
  EXPECT_EQ(FederationError::backend("x").cause(), nullptr);
  EXPECT_EQ(FederationError::backend("x").write_scope_refusal(), nullptr);
  // These errors do wrap another one, yet report no cause. Their display() already includes the
  // inner text, as in "audit: backend: x", so a caller that walks causes must not expect to find
  // the inner error of these families that way.
  EXPECT_EQ(CallerAdmissionError(FederationError::backend("x")).cause(), nullptr);
  EXPECT_EQ(TrustGrantReadError::audit(AuditError::backend("x")).cause(), nullptr);
  EXPECT_EQ(IngestError::scope(WriteScopeRefusal::wrong_identity()).cause(), nullptr);
  EXPECT_EQ(ReadError::scope_refused(WriteScopeRefusal::wrong_identity()).cause(), nullptr);
  EXPECT_EQ(StoreError::schema(SchemaError::data_too_deep()).cause(), nullptr);
  EXPECT_EQ(EmitError::audit(AuditError::backend("x")).cause(), nullptr);
}

// One rendered form and one expected form, with no token, which is why this is a type of its own
// beside Row.
struct DebugRow {
  // Turned into the test's name in the same manner as a Row label, so it too must be distinct and
  // not empty.
  std::string label;
  // Unlike display(), this form keeps each level of nesting. A signer error inside an engine error
  // displays as the signer's text alone but is rendered here as Local(PqcSign("x")).
  std::string got;
  std::string expected;
};

// The counterpart of row() for debug(), which is the one method it asks of the error type. It too
// copies the text out before the temporary error ends.
template <class E>
DebugRow dbg(std::string label, const E& e, std::string expected) {
  return DebugRow{std::move(label), e.debug(), std::move(expected)};
}

// One row for each shape the form can take. A variant without data is its bare name, unnamed data
// goes in parentheses, and named data in braces as "name: value". Text is quoted and escaped,
// lists stand in brackets, and a nested error is written in the same form inside its wrapper.
// Floats differ from the display text: 1.0 keeps its ".0" here, while very small and very large
// values such as 1e-5 and 1e16 use an exponent. The table store row shows that the domain does not
// appear.
std::vector<DebugRow> debug_rows() {
  // The milliseconds convert to nanoseconds without loss. The time must come out as
  // 2024-05-06T07:08:09.120Z, with a T and a Z where the display text of the same error has a
  // space and "UTC".
  const auto t = at(2024, 5, 6, 7, 8, 9, milliseconds{120});
  return {
      dbg("fieldless", WriteScopeRefusal::wrong_identity(), "WrongIdentity"),
      dbg("unnamed text", FederationError::invalid_argument("a\"b"), "InvalidArgument(\"a\\\"b\")"),
      dbg("named count", FederationError::rate_limited(5), "RateLimited { retry_after_seconds: 5 }"),
      dbg("named texts", FederationError::tovrel_dimension_requires_tovrel_holder("d", "t"),
          "TovrelDimensionRequiresTovrelHolder { dimension: \"d\", identity_type: \"t\" }"),
      dbg("list", FederationError::hardware_type_not_accepted("SoftwareOnly", {"TpmDiscrete"}),
          "HardwareTypeNotAccepted { got: \"SoftwareOnly\", accepted: [\"TpmDiscrete\"] }"),
      dbg("floats", FederationError::trust_below_threshold("k", 1.0, 1e-5),
          "TrustBelowThreshold { key_id: \"k\", score: 1.0, threshold: 1e-5 }"),
      dbg("float exponent", BlobError::trust_below_threshold("k", 1e16, 0.5),
          "TrustBelowThreshold { key_id: \"k\", score: 1e16, threshold: 0.5 }"),
      dbg("time", FederationError::attestation_evidence_stale(t, 7),
          "AttestationEvidenceStale { captured_at: 2024-05-06T07:08:09.120Z, max_age_secs: 7 }"),
      dbg("nested", FederationError::write_scope_refused(WriteScopeRefusal::invalid_cohort_scope("x")),
          "WriteScopeRefused(InvalidCohortScope(\"x\"))"),
      dbg("nested named", FederationError::witness_admit(WitnessAdmitError::unsupported_version(2, 1)),
          "WitnessAdmit(UnsupportedVersion { got: 2, supported: 1 })"),
      dbg("negative", SchemaError::negative_attempt_index(-3), "NegativeAttemptIndex(-3)"),
      dbg("tuple of two", FountainManifestError::symbol_content_id("a", "b"), "SymbolContentId(\"a\", \"b\")"),
      dbg("table store", TableStoreError::not_found(domain::kTickets, "t-1"), "NotFound(\"t-1\")"),
      dbg("engine sign", EngineSignError::local(LocalSignerError::pqc_sign("x")), "Local(PqcSign(\"x\"))"),
  };
}

// A separate fixture type, since a parameterized test has one parameter type and these rows are
// not of type Row.
class Debug : public ::testing::TestWithParam<DebugRow> {};

TEST_P(Debug, Form) { EXPECT_EQ(GetParam().got, GetParam().expected); }

// Names follow the same rule as in the first table: the row "unnamed text" runs as
// Forms/Debug.Form/unnamed_text.
INSTANTIATE_TEST_SUITE_P(Forms, Debug, ::testing::ValuesIn(debug_rows()),
                         [](const ::testing::TestParamInfo<DebugRow>& info) {
                           std::string name;
                           for (char c : info.param.label) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return name;
                         });

// Holds views and copies nothing. The expected side is a literal; the other side stays valid only
// while name() returns text that outlives the call, because the rows are compared after the whole
// vector has been built.
struct EnumRow {
  std::string_view got;
  std::string_view expected;
};

// Samples enumerators from five enums and compares their printed names. These names also reach the
// error texts: a HardwareType passed to hardware_type_not_accepted appears there as
// "SoftwareOnly". A renamed enumerator thus changes messages as well as code.
TEST(EnumNames, AllInValueOrder) {
  const std::vector<EnumRow> rows = {
      {name(HardwareType::AndroidKeystore), "AndroidKeystore"},
      {name(HardwareType::TpmDiscrete), "TpmDiscrete"},
      {name(HardwareType::SoftwareOnly), "SoftwareOnly"},
      {name(HardwareType::MacOsSecureEnclave), "MacOsSecureEnclave"},
      {name(HardwareType::ExternalSecureElement), "ExternalSecureElement"},
      {name(TraceLevel::FullTraces), "FullTraces"},
      {name(LegalBasis::Dmca512), "Dmca512"},
      {name(LegalBasis::CourtOrder), "CourtOrder"},
      {name(DiskPressureResponse::RejectProxyAll), "RejectProxyAll"},
      {name(DiskPressureResponse::All), "All"},
      {name(KeyringScope::Unknown), "Unknown"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);
  // Fixes the number behind the name, so an enumerator inserted ahead of SoftwareOnly that shifts
  // it away from 7 fails here even though every name still matches.
  EXPECT_EQ(static_cast<int>(HardwareType::SoftwareOnly), 7);
  // Compares an optional with a plain value: an empty result counts as unequal and fails the
  // check, with no need to test has_value() first.
  EXPECT_EQ(hardware_type_from_value(13), HardwareType::ExternalSecureElement);
  // The numbers just outside the range. 13 is still a hardware type, while 0 and 14 give an empty
  // optional, so a caller must check the result before using it. Adding a type numbered 14 means
  // moving this upper limit too.
  EXPECT_FALSE(hardware_type_from_value(0).has_value());
  EXPECT_FALSE(hardware_type_from_value(14).has_value());
}

}  // namespace
}  // namespace quarn::errors
