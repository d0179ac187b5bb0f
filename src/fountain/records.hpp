// The records of fountain-coded content and of aggregation tiers, their JSON readers and writers,
// and the narrowing of stored columns back to the records' widths.
//
//   FountainManifestV1     the signed manifest of one content unit (13 members, object or array form)
//   FountainSymbolV1       one coded symbol (4 members, object or array form)
//   AggregationMetaV1      put_aggregated_tier's agg_json, with its AggregationMetaVerifyInputsV1
//   AggregationRecordV1    one stored content_aggregation row
//   FountainHeldMeta       one entry of list_held_fountain_content
//
// Numbers inside a manifest's envelope keep the exact text the producer wrote ("-0", "1.50", "1e2"),
// because the envelope is covered by the producer's signature byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/store.hpp"
#include "json/base64_bytes.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::fountain {

using errors::StoreError;

// A JSON value read with every number literal kept character for character (json::Value itself
// normalises "-0" to "0").
struct ExactJson {
  json::Value value;
  bool operator==(const ExactJson&) const = default;
};
// Parses one whole JSON text into an ExactJson.
Result<ExactJson, json::Error> parse_exact(std::string_view text);

// Bytes that travel as a standard, padded Base64 string.
using Base64Bytes = json::Base64Bytes;

struct FountainManifestV1 {
  std::string content_id;
  std::string corpus_kind;
  std::uint16_t manifest_version = 0;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t symbol_size = 0;
  std::uint64_t original_content_length = 0;
  std::uint32_t min_viable_symbols = 0;
  std::vector<std::string> symbol_hashes;
  ExactJson envelope;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
};

struct FountainSymbolV1 {
  std::string content_id;
  std::uint32_t symbol_id = 0;
  std::uint8_t retention_priority = 0;
  std::vector<std::uint8_t> symbol_bytes;
};

struct AggregationMetaVerifyInputsV1 {
  std::uint32_t version = 0;
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t tier = 0;
  std::string aggregation_algorithm_id;
  std::uint32_t source_count = 0;
  std::string member_commitment_hex;
  std::string noise_floor_descriptor;
  std::string sig_ed25519_b64;
  std::string sig_ml_dsa_65_b64;
};

struct AggregationMetaV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  Base64Bytes aggregation_meta;
  AggregationMetaVerifyInputsV1 verification;
};

struct AggregationRecordV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  Base64Bytes aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;
};

struct FountainHeldMeta {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;
  std::uint64_t original_content_length = 0;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t min_viable_symbols = 0;
  std::uint32_t symbol_size = 0;
  std::uint32_t held_symbols = 0;
  bool recoverable = false;
  std::string admitted_at;
};

// The answer of a content read that found a manifest.
enum class ContentState : std::uint8_t { Full, Partial, EnvelopeOnly };
struct FountainContentRead {
  ContentState state = ContentState::EnvelopeOnly;
  FountainManifestV1 manifest;
  std::vector<FountainSymbolV1> symbols;  // empty for EnvelopeOnly
  std::uint32_t present = 0;              // 0 for EnvelopeOnly
};

// The five fountain tiers, "full" (code 0) to "t5" (code 4).
enum class FountainTier : std::uint8_t { Full, T2, T3, T4, T5 };
std::optional<FountainTier> parse_tier(std::string_view word);
// How many of a content's symbols a tier keeps (64-bit arithmetic: nothing wraps).
std::uint64_t tier_keep_count(FountainTier tier, std::uint32_t n_source, std::uint32_t k_repair,
                              std::uint32_t min_viable_symbols);

// The consent a descent of an aggregation's sources acts on: "active", "withdrawn" or "unknown".
enum class DescentConsent : std::uint8_t { Active, Withdrawn, Unknown };
std::optional<DescentConsent> parse_consent(std::string_view word);

// ---- stored columns --------------------------------------------------------------------------

// A manifest row as both dialects read it, before narrowing.
struct RawManifestRow {
  std::string content_id;
  std::string corpus_kind;
  std::int64_t manifest_version = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t symbol_size = 0;
  std::int64_t original_content_length = 0;
  std::int64_t min_viable_symbols = 0;
  std::string symbol_hashes;  // JSON text
  std::string envelope;       // JSON text
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
};
// A stored symbol_hashes text: a JSON array of strings ("parse symbol_hashes: ...",
// "symbol_hashes not a JSON array", "symbol_hashes element not a string").
Result<std::vector<std::string>, StoreError> parse_hash_list(std::string_view text);
// A stored time as RFC 3339 in UTC with the offset "+00:00" and 0, 3 or 6 fraction digits.
std::string stored_time_text(json::Timestamp t);

// Parses the JSON columns and narrows every number, in column order; the first failure is the
// backend error of that column ("n_source out of u32 range", "parse envelope: ...").
Result<FountainManifestV1, StoreError> narrow_manifest(RawManifestRow raw);

struct RawSymbolRow {
  std::string content_id;
  std::int64_t symbol_id = 0;
  std::int64_t retention_priority = 0;
  std::vector<std::uint8_t> symbol_bytes;
};
Result<FountainSymbolV1, StoreError> narrow_symbol(RawSymbolRow raw);

struct RawHeldRow {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;
  std::int64_t original_content_length = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t min_viable_symbols = 0;
  std::int64_t symbol_size = 0;
  std::int64_t held = 0;
  std::string admitted_at;
};
// A stored value out of its range fails the listing (the range text), as the manifest read fails on it.
Result<FountainHeldMeta, std::string> narrow_held(RawHeldRow raw);

struct RawAggregationRow {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::int64_t aggregation_level = 0;
  std::int64_t fan_in = 0;
  std::string member_commitment;
  std::vector<std::uint8_t> aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;
};
// A negative level fails first ("aggregation_level out of u64 range"), then a negative fan-in.
Result<AggregationRecordV1, StoreError> narrow_aggregation(RawAggregationRow raw);

// ---- JSON texts ------------------------------------------------------------------------------

// The compact JSON array of the manifest's hashes, as stored.
std::string symbol_hashes_json(const std::vector<std::string>& hashes);
// The compact JSON of the envelope (members in bytewise order, numbers as the producer wrote them).
std::string envelope_json(const ExactJson& envelope);
// The get_fountain_content answer: members in bytewise order, "symbols" only for full and partial.
std::string content_read_json(const FountainContentRead& read);
std::string held_list_json(const std::vector<FountainHeldMeta>& items);
std::string aggregation_record_json(const AggregationRecordV1& r);
std::string aggregation_records_json(const std::vector<AggregationRecordV1>& rs);

// The first string (member names included) holding U+0000, for the refusal of the argument that carries it.
bool has_nul(const FountainManifestV1& m);
bool has_nul(const std::vector<FountainSymbolV1>& symbols);
bool has_nul(const AggregationMetaV1& a);

}  // namespace quarn::fountain

template <>
struct quarn::json::Codec<quarn::fountain::ExactJson> {
  static bool read(Reader& r, quarn::fountain::ExactJson& out);
  static void write(std::string& out, const quarn::fountain::ExactJson& v);
};

template <>
struct quarn::json::Describe<quarn::fountain::FountainManifestV1> {
  using T = quarn::fountain::FountainManifestV1;
  static constexpr auto def = json::record<T>(
      "FountainManifestV1", json::field("content_id", &T::content_id), json::field("corpus_kind", &T::corpus_kind),
      json::field("manifest_version", &T::manifest_version), json::field("n_source", &T::n_source),
      json::field("k_repair", &T::k_repair), json::field("symbol_size", &T::symbol_size),
      json::field("original_content_length", &T::original_content_length),
      json::field("min_viable_symbols", &T::min_viable_symbols), json::field("symbol_hashes", &T::symbol_hashes),
      json::field("envelope", &T::envelope), json::field("signature", &T::signature),
      json::field("signature_ml_dsa_65", &T::signature_ml_dsa_65), json::field("pqc_key_id", &T::pqc_key_id));
};

template <>
struct quarn::json::Describe<quarn::fountain::FountainSymbolV1> {
  using T = quarn::fountain::FountainSymbolV1;
  static constexpr auto def = json::record<T>(
      "FountainSymbolV1", json::field("content_id", &T::content_id), json::field("symbol_id", &T::symbol_id),
      json::field("retention_priority", &T::retention_priority), json::field("symbol_bytes", &T::symbol_bytes));
};

template <>
struct quarn::json::Describe<quarn::fountain::AggregationMetaVerifyInputsV1> {
  using T = quarn::fountain::AggregationMetaVerifyInputsV1;
  static constexpr auto def = json::record<T>(
      "AggregationMetaVerifyInputsV1", json::field("version", &T::version), json::field("content_id", &T::content_id),
      json::field("corpus_kind", &T::corpus_kind), json::field("tier", &T::tier),
      json::field("aggregation_algorithm_id", &T::aggregation_algorithm_id),
      json::field("source_count", &T::source_count), json::field("member_commitment_hex", &T::member_commitment_hex),
      json::field("noise_floor_descriptor", &T::noise_floor_descriptor),
      json::field("sig_ed25519_b64", &T::sig_ed25519_b64), json::field("sig_ml_dsa_65_b64", &T::sig_ml_dsa_65_b64));
};

template <>
struct quarn::json::Describe<quarn::fountain::AggregationMetaV1> {
  using T = quarn::fountain::AggregationMetaV1;
  static constexpr auto def = json::record<T>(
      "AggregationMetaV1", json::field("aggregate_content_id", &T::aggregate_content_id),
      json::field("source_corpus_kind", &T::source_corpus_kind),
      json::field("aggregation_level", &T::aggregation_level), json::field("fan_in", &T::fan_in),
      json::field("member_commitment", &T::member_commitment), json::field("aggregation_meta", &T::aggregation_meta),
      json::field("verification", &T::verification));
};

template <>
struct quarn::json::Describe<quarn::fountain::AggregationRecordV1> {
  using T = quarn::fountain::AggregationRecordV1;
  static constexpr auto def = json::record<T>(
      "AggregationRecordV1", json::field("aggregate_content_id", &T::aggregate_content_id),
      json::field("source_corpus_kind", &T::source_corpus_kind),
      json::field("aggregation_level", &T::aggregation_level), json::field("fan_in", &T::fan_in),
      json::field("member_commitment", &T::member_commitment), json::field("aggregation_meta", &T::aggregation_meta),
      json::field("aggregated_at_unix_ms", &T::aggregated_at_unix_ms));
};

template <>
struct quarn::json::Describe<quarn::fountain::FountainHeldMeta> {
  using T = quarn::fountain::FountainHeldMeta;
  static constexpr auto def = json::record<T>(
      "FountainHeldMeta", json::field("content_id", &T::content_id), json::field("corpus_kind", &T::corpus_kind),
      json::field("pqc_key_id", &T::pqc_key_id), json::field("original_content_length", &T::original_content_length),
      json::field("n_source", &T::n_source), json::field("k_repair", &T::k_repair),
      json::field("min_viable_symbols", &T::min_viable_symbols), json::field("symbol_size", &T::symbol_size),
      json::field("held_symbols", &T::held_symbols), json::field("recoverable", &T::recoverable),
      json::field("admitted_at", &T::admitted_at));
};
