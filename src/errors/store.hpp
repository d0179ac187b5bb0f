// StoreError: the store error of the fountain, aggregation and trace-ingest store paths, with the
// fountain-manifest and aggregation-metadata refusals it carries.
#pragma once

#include "errors/error_value.hpp"
#include "errors/schema.hpp"

namespace quarn::errors {

enum class AggregationMetaErrorKind : std::uint8_t { HybridRequired, MissingPubkey, Invalid, MemberCommitment };

// Tokens "aggregation_meta_...".
class AggregationMetaError : public ErrorFamily<AggregationMetaError, AggregationMetaErrorKind> {
 public:
  static AggregationMetaError hybrid_required() { return {Kind::HybridRequired, {}}; }
  // `what`: a fixed text naming the missing key.
  static AggregationMetaError missing_pubkey(std::string what) { return {Kind::MissingPubkey, {Value{std::move(what)}}}; }
  // `detail`: a fixed text naming the malformed input.
  static AggregationMetaError invalid(std::string detail) { return {Kind::Invalid, {Value{std::move(detail)}}}; }
  static AggregationMetaError member_commitment() { return {Kind::MemberCommitment, {}}; }
  static std::span<const VariantSpec> table();

 private:
  AggregationMetaError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class FountainManifestErrorKind : std::uint8_t {
  HybridRequired,
  HybridVerify,
  Canonicalization,
  UnsupportedVersion,
  SymbolHashesLen,
  SymbolIdRange,
  DuplicateSymbolId,
  SymbolContentId,
  SymbolHash,
};

// Tokens "fountain_admit_...".
class FountainManifestError : public ErrorFamily<FountainManifestError, FountainManifestErrorKind> {
  using S = std::string;

 public:
  static FountainManifestError hybrid_required() { return {Kind::HybridRequired, {}}; }
  static FountainManifestError hybrid_verify(S detail) { return {Kind::HybridVerify, {Value{std::move(detail)}}}; }
  static FountainManifestError canonicalization(S detail) {
    return {Kind::Canonicalization, {Value{std::move(detail)}}};
  }
  static FountainManifestError unsupported_version(std::uint16_t got, std::uint16_t supported) {
    return {Kind::UnsupportedVersion, {u64(got), u64(supported)}};
  }
  static FountainManifestError symbol_hashes_len(std::uint64_t found, std::uint64_t expected) {
    return {Kind::SymbolHashesLen, {u64(found), u64(expected)}};
  }
  static FountainManifestError symbol_id_range(std::uint32_t symbol_id, std::uint64_t total) {
    return {Kind::SymbolIdRange, {u64(symbol_id), u64(total)}};
  }
  static FountainManifestError duplicate_symbol_id(std::uint32_t symbol_id) {
    return {Kind::DuplicateSymbolId, {u64(symbol_id)}};
  }
  static FountainManifestError symbol_content_id(S symbol_content_id, S manifest_content_id) {
    return {Kind::SymbolContentId, {Value{std::move(symbol_content_id)}, Value{std::move(manifest_content_id)}}};
  }
  static FountainManifestError symbol_hash(std::uint32_t symbol_id, S computed, S signed_hash) {
    return {Kind::SymbolHash, {u64(symbol_id), Value{std::move(computed)}, Value{std::move(signed_hash)}}};
  }
  static std::span<const VariantSpec> table();

 private:
  FountainManifestError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class StoreErrorKind : std::uint8_t {
  Schema,
  NotImplemented,
  Backend,
  FountainAdmission,
  FountainIntegrity,
  AggregationMeta,
  Migration,
  Transient,
};

// Tokens: the nested error's token for Schema, FountainAdmission and AggregationMeta;
// "store_not_implemented", "store_backend", "fountain_integrity", "store_migration",
// "store_transient" otherwise.
class StoreError : public ErrorFamily<StoreError, StoreErrorKind> {
 public:
  static StoreError schema(SchemaError e) { return {Kind::Schema, {Value{nest(std::move(e))}}}; }
  static StoreError not_implemented(std::string what) { return {Kind::NotImplemented, {Value{std::move(what)}}}; }
  static StoreError backend(std::string message) { return {Kind::Backend, {Value{std::move(message)}}}; }
  static StoreError fountain_admission(FountainManifestError e) {
    return {Kind::FountainAdmission, {Value{nest(std::move(e))}}};
  }
  static StoreError fountain_integrity(std::string message) {
    return {Kind::FountainIntegrity, {Value{std::move(message)}}};
  }
  static StoreError aggregation_meta(AggregationMetaError e) {
    return {Kind::AggregationMeta, {Value{nest(std::move(e))}}};
  }
  static StoreError migration(std::string message) { return {Kind::Migration, {Value{std::move(message)}}}; }
  // The database gave up the write for a lock fault (on PostgreSQL a deadlock, a serialization
  // failure, after the engine had run it again; on SQLite a file another connection kept locked past
  // the busy wait): nothing of it is stored, and the same call sent again can succeed.
  static StoreError transient(std::string message) { return {Kind::Transient, {Value{std::move(message)}}}; }
  static std::span<const VariantSpec> table();

 private:
  StoreError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
