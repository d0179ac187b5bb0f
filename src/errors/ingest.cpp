/*
 * Holds the descriptive tables of three error families used by trace ingest: verification,
 * scrubbing and the ingest rejection that can wrap either.
 */
#include "errors/ingest.hpp"

namespace quarn::errors {

// SignatureMismatch and HybridRequired have no placeholder because their factories pass no fields.
// Tokens cannot be derived from kind names: Canonicalization uses
// "verify_canonicalization_internal".
std::span<const VariantSpec> VerifyError::table() {
  static constexpr VariantSpec kTable[] = {
      {"SignatureMismatch", "verify_signature_mismatch", "signature mismatch", "", ""},
      {"Canonicalization", "verify_canonicalization_internal", "canonicalization byte-equivalence violated: {}",
       "(detail)", "0p"},
      {"UnknownKey", "verify_unknown_key", "unknown signing key id: {}", "(key_id)", "0p"},
      {"InvalidSignature", "verify_invalid_signature", "invalid signature encoding: {}", "(detail)", "0p"},
      {"Internal", "verify_internal", "internal: {}", "(error)", "0p"},
      {"UnsupportedSchemaVersion", "verify_unsupported_schema_version",
       "unsupported schema version for verify dispatch: {}", "(version)", "0p"},
      {"HybridRequired", "verify_hybrid_required",
       "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)", "", ""},
      {"HybridFailed", "verify_hybrid_failed", "hybrid verify failed: {}", "(detail)", "0p"},
  };
  return kTable;
}

// The External prefix marks text raised by the caller's scrubber, which keeps it distinct from an
// Internal failure in the display text.
std::span<const VariantSpec> ScrubError::table() {
  static constexpr VariantSpec kTable[] = {
      {"External", "scrub_external", "scrubber raised: {}", "(message)", "0p"},
      {"Internal", "scrub_internal", "internal: {}", "(error)", "0p"},
  };
  return kTable;
}

// Each template adds a stage prefix to its error. PipelineInvariant alone takes two fields, name
// then detail: ("order", "gap") reads "pipeline invariant order: gap".
std::span<const VariantSpec> IngestError::table() {
  static constexpr VariantSpec kTable[] = {
      {"Schema", "", "schema: {}", "(error)", "0p"},
      {"Verify", "", "verify: {}", "(error)", "0p"},
      {"Scrub", "", "scrub: {}", "(error)", "0p"},
      {"Store", "", "store: {}", "(error)", "0p"},
      {"Sign", "sign_keyring", "sign: {}", "(detail)", "0p"},
      {"Scope", "write_scope_refused", "scope: {}", "(refusal)", "0p"},
      {"PipelineInvariant", "pipeline_invariant", "pipeline invariant {}: {}", "(name,detail)", "0p1p"},
  };
  return kTable;
}

}  // namespace quarn::errors
