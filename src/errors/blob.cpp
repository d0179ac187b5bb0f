#include "errors/blob.hpp"

namespace quarn::errors {

std::span<const VariantSpec> BlobError::table() {
  static constexpr VariantSpec kTable[] = {
      {"HashMismatch", "blob_hash_mismatch", "blob hash mismatch: expected sha256={}, computed={}",
       "expected,computed", "0p1p"},
      {"InlineSizeExceeded", "blob_inline_size_exceeded",
       "inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger payloads", "size,cap",
       "0p1p"},
      {"InvalidArgument", "blob_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"AttestationEmissionFailed", "blob_attestation_emission_failed", "attestation emission failed: {}",
       "(message)", "0p"},
      {"TrustBelowThreshold", "blob_trust_below_threshold", "trust below threshold: score={} threshold={} key={}",
       "key_id,score,threshold", "1p2p0p"},
      {"HashMatchedKnownBad", "blob_hash_matched_known_bad",
       "hash matched known-bad database {} (score {} >= threshold {})", "database,score,threshold", "0p1p2p"},
      {"RangeNotSatisfiable", "blob_range_not_satisfiable", "range start {} not satisfiable for blob of size {}",
       "start,size", "0p1p"},
      {"RangeSpansExternalChunk", "blob_range_spans_external_chunk",
       "range spans an External chunk (sha256={}); persist cannot dereference it — fetch the chunk from its "
       "external ref directly",
       "sha256", "0p"},
      {"NotGranted", "blob_not_granted", "viewer {} holds no key_grant for blob {}", "viewer,blob", "0p1p"},
      {"NotHeld", "blob_not_held", "blob {} is not held by this substrate", "sha256", "0p"},
      {"DiskPressureProxyRefused", "blob_disk_pressure_proxy_refused",
       "disk pressure ({}): refusing to {} federation-proxied content; local + family content is unaffected — fetch "
       "from another holder",
       "tier,operation", "0p1p"},
      {"Backend", "blob_backend", "backend: {}", "(message)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
