#include "errors/audit.hpp"

namespace quarn::errors {

std::span<const VariantSpec> AuditError::table() {
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "audit_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"ChainIntegrity", "audit_chain_integrity", "chain integrity: {}", "(message)", "0p"},
      {"Signature", "audit_signature", "signature: {}", "(message)", "0p"},
      {"Conflict", "audit_conflict", "conflict: {}", "(message)", "0p"},
      {"NotFound", "audit_not_found", "not found: {}", "(message)", "0p"},
      {"Backend", "audit_backend", "backend: {}", "(message)", "0p"},
      {"NotImplemented", "audit_not_implemented", "not implemented: {}", "(what)", "0p"},
      {"Internal", "audit_internal", "internal: {}", "(message)", "0p"},
      {"Merkle", "audit_merkle", "merkle: {}", "(message)", "0p"},
      {"TrustGrant", "audit_trust_grant", "trust_grant: {}", "(message)", "0p"},
  };
  return kTable;
}

std::span<const VariantSpec> EmitError::table() {
  static constexpr VariantSpec kTable[] = {
      // The Audit variant takes the audit error's token; the mapper hands the inner error on whole.
      {"Audit", "", "audit: {}", "(error)", "0p"},
      {"Signing", "emit_signing", "signing: {}", "(message)", "0p"},
      {"InvalidArgument", "emit_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"SthMissing", "emit_sth_missing",
       "post-emit STH missing for tenant {} — Merkle hook may be disabled", "(tenant)", "0p"},
      {"ProjectionMissing", "emit_projection_missing", "post-emit projection missing for chain_event_id {}",
       "(chain_event_id)", "0p"},
  };
  return kTable;
}

std::span<const VariantSpec> BackfillError::table() {
  static constexpr VariantSpec kTable[] = {
      // Emit and Audit take the nested error's token; the mapper hands the inner error on whole.
      {"Emit", "", "emit: {}", "(error)", "0p"},
      {"Audit", "", "audit: {}", "(error)", "0p"},
      {"InvalidArgument", "backfill_invalid_argument", "invalid argument: {}", "(message)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
