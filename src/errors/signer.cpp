/*
 * Holds the token and template tables of the two signing errors. EngineSignError can wrap a
 * LocalSignerError, and its Local template is the bare placeholder, so the wrapped text appears
 * without an added prefix.
 */
#include "errors/signer.hpp"

namespace quarn::errors {

std::span<const VariantSpec> LocalSignerError::table() {
  // The 32 is fixed text, not a field: a length of 31 read from "k" gives "seed wrong length: got
  // 31 bytes from k, expected 32". PqcArgsMismatch and PqcNotConfigured have no placeholder,
  // matching factories that pass no fields.
  static constexpr VariantSpec kTable[] = {
      {"SeedRead", "local_signer_seed_read", "seed read ({}): {}", "(path,error)", "0p1p"},
      {"SeedWrongLength", "local_signer_seed_wrong_length", "seed wrong length: got {} bytes from {}, expected 32",
       "(length,path)", "0p1p"},
      {"PqcArgsMismatch", "local_signer_pqc_args_mismatch",
       "pqc_key_id and pqc_key_path must both be provided or both omitted", "", ""},
      {"MlDsaSeedLoad", "local_signer_ml_dsa_seed_load", "ML-DSA-65 local seed load ({}): {}", "(path,error)", "0p1p"},
      {"PqcNotConfigured", "local_signer_pqc_not_configured",
       "PQC local not configured (set pqc_key_id + pqc_key_path)", "", ""},
      {"PqcSign", "local_signer_pqc_sign", "PQC sign: {}", "(message)", "0p"},
      {"ClassicalSign", "local_signer_classical_sign", "classical (Ed25519) sign: {}", "(message)", "0p"},
  };
  return kTable;
}

std::span<const VariantSpec> EngineSignError::table() {
  static constexpr VariantSpec kTable[] = {
      {"NoLocalSigner", "engine_sign_no_local_signer",
       "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
       "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().",
       "", ""},
      {"Local", "", "{}", "(error)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
