// Blob bodies and chunk manifests: the records the blob store keeps, the strict readers of the
// blob methods' JSON payloads, the one writer of a manifest's canonical bytes (whose SHA-256 is a
// chunked blob's address), the JSON text of a stored body, and the pure rules that turn an upload
// into rows. Nothing here touches storage.
//
// Canonical manifest bytes, built directly (never by a general JSON writer):
//   {"chunks":[{"sha":"<64 lower-case hex>","size":S},...],"total_size":T,"v":V}
// with plain decimal numbers and no whitespace: the compact sorted-key form, and its RFC 8785 form
// while every number stays below 2^53. The manifest with no entries is the 34 bytes
// {"chunks":[],"total_size":0,"v":1}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/blob.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

namespace quarn::blobs {

using errors::BlobError;
using Sha256 = std::array<std::uint8_t, 32>;

// The inline cap both backends are built with (SqliteBackend::kInlineCap, PostgresBackend::kInlineCap):
// every inline row obeys its backend's cap, a body exactly as long as the cap passing.
inline constexpr std::uint64_t kInlineCap = 1'048'576;
// The largest value a signed 64-bit column holds.
inline constexpr std::uint64_t kMaxI64 = 9'223'372'036'854'775'807ULL;

struct ExternalRef {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> media_type;
};

struct ChunkEntry {
  Sha256 sha{};
  std::uint32_t size = 0;
};

struct Manifest {
  std::uint32_t v = 1;
  std::uint64_t total_size = 0;
  std::vector<ChunkEntry> chunks;
};

// One blob's body: its bytes, a reference to bytes held elsewhere, or a chunk manifest.
struct InlineBytes {
  crypto::Bytes bytes;
};
using BlobBody = std::variant<InlineBytes, ExternalRef, Manifest>;

// "inline", "s3" (a uri beginning with exactly "s3://"), "external_url" or "chunk_dag".
std::string_view storage_kind_of(const BlobBody& body);
std::string_view external_storage_kind(std::string_view uri);

// ---- hashes and helpers -----------------------------------------------------------------------

std::string to_hex(const Sha256& sha);
Sha256 sha256_of(crypto::ByteView bytes);
// Nothing, or blob_hash_mismatch (expected, computed) in lower-case hex.
Result<void, BlobError> verify_blob_sha256(const Sha256& expected, crypto::ByteView bytes);

// "holds_bytes:sha256:" and the first 8 lower-case hex digits of the address.
std::string holds_bytes_dimension(const Sha256& sha);
// {"evidence_refs":["<64 hex>"],"kind":"holds_bytes"}: compact, sorted keys, 107 bytes. Its JSON
// value and its exact text (the text is also its canonical form, the bytes a holder signs).
json::Value holds_bytes_envelope(const Sha256& sha);
std::string holds_bytes_envelope_text(const Sha256& sha);

// ---- manifests --------------------------------------------------------------------------------

std::string canonical_manifest_bytes(const Manifest& m);
Sha256 manifest_address(const Manifest& m);
// Reads the stored bytes of a "chunk_dag" row; blob_backend with "chunk_dag manifest JSON parse: {}",
// "chunk_dag manifest chunk sha hex: {}" or "chunk_dag manifest chunk sha is {} bytes, expected 32".
Result<Manifest, BlobError> parse_chunk_manifest(std::string_view stored);

// ---- JSON text of a stored body -----------------------------------------------------------------

// {"inline":"<base64>"}, {"external":{"media_type":..,"size_bytes":..,"uri":..}} (media_type left
// out when absent) or {"chunk_dag":{...canonical manifest...}}.
std::string blob_body_to_json(const BlobBody& body);

// ---- rows ---------------------------------------------------------------------------------------

// One federation_blobs row to insert. `bytes` points into memory its producer keeps alive.
// `verified`: the bytes were checked against `sha` (inline and chunk_dag rows), so they may take
// the place of an external reference stored under the same address.
struct BlobRow {
  Sha256 sha{};
  std::string_view storage_kind;
  std::optional<crypto::ByteView> bytes;
  std::optional<std::string_view> external_ref;
  std::int64_t size_bytes = 0;
  std::optional<std::string_view> media_type;
  bool verified = false;
};

// A chunk body as a chunked upload names it: the claimed SHA-256 and the body.
struct ChunkBody {
  Sha256 sha{};
  BlobBody body;
};

// The rows of a chunked upload: one per chunk in manifest order, then the manifest row. The rows
// point into `bodies` (the caller's) and `manifest_bytes` (kept here).
struct ChunkedUpload {
  std::vector<BlobRow> rows;
  crypto::Bytes manifest_bytes;
  Sha256 address{};
};

Result<ChunkedUpload, BlobError> validate_chunked_upload(const Manifest& manifest, const std::vector<ChunkBody>& bodies,
                                                         std::uint64_t inline_cap);

// The row of a chunk appended live to a stream: the SHA-256 computed from the bytes.
Result<BlobRow, BlobError> live_chunk_row(const BlobBody& body, std::uint64_t inline_cap);

// ---- payload readers ------------------------------------------------------------------------------

// The attestation of a whole-blob write, as read.
struct AttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  json::Timestamp scrub_timestamp;
};

// A payload refusal: the method's prefix and the reader's or decoder's description, or a hash-rule
// text without a prefix. Raised as ValueError.
struct PayloadError {
  std::string message;
};

struct PutBlobPayload {
  Sha256 sha{};
  BlobBody body;
  std::optional<std::string> media_type;
  AttestationWire attestation;
};
struct StoreLocalPayload {
  Sha256 sha{};
  BlobBody body;
  std::optional<std::string> media_type;
};
struct PutChunksPayload {
  Manifest manifest;
  std::vector<ChunkBody> chunks;
};

Result<PutBlobPayload, PayloadError> read_put_blob_payload(std::string_view text);
Result<StoreLocalPayload, PayloadError> read_store_local_payload(std::string_view text);
Result<PutChunksPayload, PayloadError> read_put_chunks_payload(std::string_view text);
// `external_ref_json` of put_blob_signing: "put_blob_signing external_ref_json decode: {}".
Result<ExternalRef, PayloadError> read_external_ref(std::string_view text, std::string_view prefix);

// The hash rule: 64 hex digits of either case. "sha256 hex decode: {}" or
// "sha256 must be 32 bytes (64 hex chars), got {} bytes".
Result<Sha256, PayloadError> parse_sha256_text(std::string_view text);
// Strict standard Base64 (padding required, zero trailing bits, no whitespace).
Result<crypto::Bytes, PayloadError> decode_base64_body(std::string_view b64, std::string_view prefix);

}  // namespace quarn::blobs
