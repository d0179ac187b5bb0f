/*
 * Holds the tables behind the store-path errors. AggregationMetaError and FountainManifestError
 * describe refusals on their own; StoreError can wrap either of them, or a SchemaError, as its
 * single field, so the inner display text follows the outer prefix. A wrapped duplicate symbol 7
 * reads "fountain admission rejected: duplicate symbol_id 7 in the provided set".
 */
#include "errors/store.hpp"

namespace quarn::errors {

std::span<const VariantSpec> AggregationMetaError::table() {
  // MissingPubkey and Invalid have one placeholder each; the other two texts are complete and
  // their factories pass no fields.
  static constexpr VariantSpec kTable[] = {
      {"HybridRequired", "aggregation_meta_hybrid_required",
       "aggregation_meta §19.7.1 bound-hybrid verify failed (PQC-mandatory)", "", ""},
      {"MissingPubkey", "aggregation_meta_missing_pubkey",
       "aggregation_meta verify: composite manifest envelope missing aggregator {}", "(what)", "0p"},
      {"Invalid", "aggregation_meta_invalid", "aggregation_meta verify: malformed verification input ({})", "(detail)",
       "0p"},
      {"MemberCommitment", "aggregation_meta_member_commitment",
       "aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment", "", ""},
  };
  return kTable;
}

std::span<const VariantSpec> FountainManifestError::table() {
  // Field order matters where two values share a type, since the compiler cannot catch a swap.
  // symbol_hashes_len(10, 12) reads "symbol_hashes len 10 != n_source + k_repair (12)", and
  // symbol_hash passes the computed hash before the signed one.
  static constexpr VariantSpec kTable[] = {
      {"HybridRequired", "fountain_admit_hybrid_required",
       "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut", "", ""},
      {"HybridVerify", "fountain_admit_hybrid_verify", "fountain manifest hybrid verify failed: {}", "(detail)", "0p"},
      {"Canonicalization", "fountain_admit_canonicalization", "fountain manifest canonicalization failed: {}",
       "(detail)", "0p"},
      {"UnsupportedVersion", "fountain_admit_unsupported_version",
       "unsupported fountain manifest_version {} (this build supports {})", "got,supported", "0p1p"},
      {"SymbolHashesLen", "fountain_admit_symbol_hashes_len", "symbol_hashes len {} != n_source + k_repair ({})",
       "(found,expected)", "0p1p"},
      {"SymbolIdRange", "fountain_admit_symbol_id_range", "symbol_id {} out of range (total {})", "(symbol_id,total)",
       "0p1p"},
      {"DuplicateSymbolId", "fountain_admit_duplicate_symbol_id", "duplicate symbol_id {} in the provided set",
       "(symbol_id)", "0p"},
      {"SymbolContentId", "fountain_admit_symbol_content_id", "symbol content_id {} != manifest content_id {}",
       "(symbol,manifest)", "0q1q"},
      {"SymbolHash", "fountain_admit_symbol_hash", "symbol {} sha256 {} != signed hash {}",
       "(symbol_id,computed,signed)", "0p1p2p"},
  };
  return kTable;
}

std::span<const VariantSpec> StoreError::table() {
  // Rows follow StoreErrorKind's order. Schema, FountainAdmission and AggregationMeta take a
  // nested error as their field, the others a plain string.
  static constexpr VariantSpec kTable[] = {
      {"Schema", "", "schema: {}", "(error)", "0p"},
      {"NotImplemented", "store_not_implemented", "not implemented: {}", "(what)", "0p"},
      {"Backend", "store_backend", "backend: {}", "(message)", "0p"},
      {"FountainAdmission", "", "fountain admission rejected: {}", "(error)", "0p"},
      {"FountainIntegrity", "fountain_integrity", "fountain integrity: {}", "(message)", "0p"},
      {"AggregationMeta", "", "aggregation meta rejected: {}", "(error)", "0p"},
      {"Migration", "store_migration", "migration: {}", "(message)", "0p"},
      {"Transient", "store_transient", "transient: {}", "(message)", "0p"},
  };
  // The rows have static storage, so the span stays valid after the return.
  return kTable;
}

}  // namespace quarn::errors
