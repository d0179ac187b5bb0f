// BlobError: the error of blob storage and replication. Twelve kinds; the Python exception carries
// only the kind token, the display text goes to the log.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

enum class BlobErrorKind : std::uint8_t {
  HashMismatch,
  InlineSizeExceeded,
  InvalidArgument,
  AttestationEmissionFailed,
  TrustBelowThreshold,
  HashMatchedKnownBad,
  RangeNotSatisfiable,
  RangeSpansExternalChunk,
  NotGranted,
  NotHeld,
  DiskPressureProxyRefused,
  Backend,
};

class BlobError : public ErrorFamily<BlobError, BlobErrorKind> {
  using S = std::string;

 public:
  // Hashes as lower-case hexadecimal text.
  static BlobError hash_mismatch(S expected, S computed) {
    return {Kind::HashMismatch, {Value{std::move(expected)}, Value{std::move(computed)}}};
  }
  static BlobError inline_size_exceeded(std::uint64_t size, std::uint64_t cap) {
    return {Kind::InlineSizeExceeded, {u64(size), u64(cap)}};
  }
  static BlobError invalid_argument(S message) { return {Kind::InvalidArgument, {Value{std::move(message)}}}; }
  static BlobError attestation_emission_failed(S message) {
    return {Kind::AttestationEmissionFailed, {Value{std::move(message)}}};
  }
  static BlobError trust_below_threshold(S key_id, double score, double threshold) {
    return {Kind::TrustBelowThreshold, {Value{std::move(key_id)}, Value{score}, Value{threshold}}};
  }
  static BlobError hash_matched_known_bad(S database, double score, double threshold) {
    return {Kind::HashMatchedKnownBad, {Value{std::move(database)}, Value{score}, Value{threshold}}};
  }
  static BlobError range_not_satisfiable(std::uint64_t start, std::uint64_t size) {
    return {Kind::RangeNotSatisfiable, {u64(start), u64(size)}};
  }
  static BlobError range_spans_external_chunk(S sha256_hex) {
    return {Kind::RangeSpansExternalChunk, {Value{std::move(sha256_hex)}}};
  }
  // `viewer` is the key id that asked, `blob` the blob's SHA-256 (hex).
  static BlobError not_granted(S viewer, S blob) {
    return {Kind::NotGranted, {Value{std::move(viewer)}, Value{std::move(blob)}}};
  }
  static BlobError not_held(S sha256_hex) { return {Kind::NotHeld, {Value{std::move(sha256_hex)}}}; }
  // `tier` is the disk-pressure tier's name, `operation` the refused operation ("accept", ...).
  static BlobError disk_pressure_proxy_refused(S tier, S operation) {
    return {Kind::DiskPressureProxyRefused, {Value{std::move(tier)}, Value{std::move(operation)}}};
  }
  static BlobError backend(S message) { return {Kind::Backend, {Value{std::move(message)}}}; }

  static std::span<const VariantSpec> table();

 private:
  BlobError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
