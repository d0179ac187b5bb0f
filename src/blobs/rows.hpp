// The rows of blob storage as the store reads them, and the pure rules over them: a stored row's
// body, a range read's plan, a sealed stream's manifest, the holder listing and the stream chunk
// refusals. Nothing here touches storage; the store's members (bodies.hpp) and the replication
// bodies (which list holders the same way) use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blobs/body.hpp"

namespace quarn::blobs {

// ---- reads ----------------------------------------------------------------------------------------

// A row as read: the columns its kind needs.
struct StoredRow {
  std::string storage_kind;
  std::optional<crypto::Bytes> bytes;  // inline bytes or manifest bytes
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;
  std::optional<std::string> media_type;
};
// The body a row holds (blob_backend for a row that breaks the table rules, or an unreadable manifest).
Result<BlobBody, BlobError> decode_stored_row(StoredRow row);

// What a range read does once it has found the row: decided once, from the kind and size.
struct RangePlan {
  enum class Step { Unsatisfiable, External, Slice, Manifest } step = Step::Unsatisfiable;
  std::uint64_t size = 0;
  std::uint64_t end = 0;  // the clamped end
};
Result<RangePlan, BlobError> plan_range(std::string_view storage_kind, std::int64_t size_bytes, std::uint64_t start,
                                        std::uint64_t end_inclusive);

// ---- stream chunks ------------------------------------------------------------------------------

// One index row as the seal reads it.
struct IndexEntry {
  crypto::Bytes chunk_sha;
  std::int64_t size_bytes = 0;
};
struct StreamSealPlan {
  Manifest manifest;
  crypto::Bytes bytes;
  BlobRow row;  // the chunk_dag row, pointing into `bytes`
};
// No entries, a size above u32, a total above i64 or a manifest over the cap are refused.
Result<StreamSealPlan, BlobError> build_stream_manifest(std::string_view stream_id, const std::vector<IndexEntry>& entries,
                                                        std::uint64_t inline_cap);

// The texts of the stream chunk refusals.
BlobError epoch_full(std::string_view stream_id, std::int64_t epoch, std::uint64_t cap);
BlobError position_taken(std::string_view stream_id, std::int64_t seq);

// ---- holders --------------------------------------------------------------------------------------

// The holder listing as both bodies build it: each key once, at its first qualifying row.
class HolderList {
 public:
  explicit HolderList(const Sha256& sha) : full_hex_(to_hex(sha)) {}
  // Whether a holds-bytes row counts, unless withdrawn: its key is not listed yet and its envelope
  // text is a JSON object whose "evidence_refs" array holds the blob's hex as a string.
  bool names_blob(const std::string& key_id, std::string_view envelope_text) const;
  void add(std::string key_id);
  std::vector<std::string> take() { return std::move(keys_); }

 private:
  std::string full_hex_;
  std::vector<std::string> keys_;
  std::unordered_set<std::string> seen_;
};

// Whether a withdraws envelope text retracts the attestation: a JSON object whose
// "references_attestation_id" is a string equal to the id.
bool envelope_withdraws(std::string_view envelope_text, std::string_view attestation_id);

}  // namespace quarn::blobs
