// The pure rules over the blob store's rows (rows.hpp).
#include "blobs/rows.hpp"

#include <algorithm>

#include "json/object_scan.hpp"
#include "json/reader.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs {

// ---- reads ----------------------------------------------------------------------------------------

Result<BlobBody, BlobError> decode_stored_row(StoredRow row) {
  const std::string& kind = row.storage_kind;
  if (kind == "inline") {
    if (!row.bytes) return fail(BlobError::backend("inline row without bytes_inline"));
    return BlobBody{InlineBytes{std::move(*row.bytes)}};
  }
  if (kind == "chunk_dag") {
    const std::string_view stored =
        row.bytes ? std::string_view(reinterpret_cast<const char*>(row.bytes->data()), row.bytes->size())
                  : std::string_view();
    auto m = parse_chunk_manifest(stored);
    if (!m) return fail(std::move(m.error()));
    return BlobBody{std::move(*m)};
  }
  if (kind == "s3" || kind == "external_url") {
    if (row.size_bytes < 0) return fail(BlobError::backend("size_bytes column went negative \xE2\x80\x94 schema CHECK violated"));
    if (!row.external_ref) return fail(BlobError::backend("external row without external_ref"));
    return BlobBody{ExternalRef{std::move(*row.external_ref), static_cast<std::uint64_t>(row.size_bytes),
                                std::move(row.media_type)}};
  }
  return fail(BlobError::backend("unknown storage_kind: " + kind));
}

Result<RangePlan, BlobError> plan_range(std::string_view storage_kind, std::int64_t size_bytes, std::uint64_t start,
                                        std::uint64_t end_inclusive) {
  if (size_bytes < 0) return fail(BlobError::backend("size_bytes column went negative \xE2\x80\x94 schema CHECK violated"));
  RangePlan plan;
  plan.size = static_cast<std::uint64_t>(size_bytes);
  if (start >= plan.size) return plan;  // Unsatisfiable
  plan.end = std::min(end_inclusive, plan.size - 1);
  if (storage_kind == "inline") {
    plan.step = RangePlan::Step::Slice;
  } else if (storage_kind == "chunk_dag") {
    plan.step = RangePlan::Step::Manifest;
  } else if (storage_kind == "s3" || storage_kind == "external_url") {
    plan.step = RangePlan::Step::External;
  } else {
    return fail(BlobError::backend(fmt::concat("unknown storage_kind: ", storage_kind)));
  }
  return plan;
}

// ---- stream chunks ------------------------------------------------------------------------------

BlobError epoch_full(std::string_view stream_id, std::int64_t epoch, std::uint64_t cap) {
  return BlobError::invalid_argument(
      fmt::fill("put_blob_chunk: (stream_id={}, epoch={}) is at MAX_CHUNKS_PER_EPOCH ({}) \xE2\x80\x94 roll the epoch "
                "(STREAM-nonce counter exhaustion, ZOL \xC2\xA7" "10.5.3)",
                stream_id, epoch, cap));
}

BlobError position_taken(std::string_view stream_id, std::int64_t seq) {
  return BlobError::invalid_argument(fmt::fill("stream {} seq {} already exists", stream_id, seq));
}

Result<StreamSealPlan, BlobError> build_stream_manifest(std::string_view stream_id, const std::vector<IndexEntry>& entries,
                                                        std::uint64_t inline_cap) {
  if (entries.empty()) return fail(BlobError::invalid_argument(fmt::fill("stream {} has no chunks", stream_id)));
  StreamSealPlan plan;
  plan.manifest.v = 1;
  plan.manifest.chunks.reserve(entries.size());
  std::uint64_t total = 0;
  for (const IndexEntry& e : entries) {
    if (e.chunk_sha.size() != 32) {
      return fail(BlobError::backend(fmt::fill("seal_stream: chunk_sha is {} bytes, expected 32", e.chunk_sha.size())));
    }
    if (e.size_bytes < 0 || static_cast<std::uint64_t>(e.size_bytes) > 4294967295ULL) {
      return fail(BlobError::invalid_argument(
          fmt::fill("seal_stream: chunk size {} does not fit u32 (one-chunk cap)", e.size_bytes)));
    }
    const auto n = static_cast<std::uint64_t>(e.size_bytes);
    if (total + n < total) return fail(BlobError::invalid_argument("seal_stream: total_size overflow"));
    total += n;
    ChunkEntry c;
    std::copy(e.chunk_sha.begin(), e.chunk_sha.end(), c.sha.begin());
    c.size = static_cast<std::uint32_t>(n);
    plan.manifest.chunks.push_back(c);
  }
  plan.manifest.total_size = total;
  const std::string text = canonical_manifest_bytes(plan.manifest);
  if (text.size() > inline_cap) return fail(BlobError::inline_size_exceeded(text.size(), inline_cap));
  plan.bytes.assign(text.begin(), text.end());
  if (total > kMaxI64) return fail(BlobError::invalid_argument("seal_stream: total_size exceeds i64"));
  plan.row.sha = sha256_of(plan.bytes);
  plan.row.storage_kind = "chunk_dag";
  plan.row.bytes = crypto::ByteView(plan.bytes);
  plan.row.size_bytes = static_cast<std::int64_t>(total);
  plan.row.verified = true;
  return plan;
}

// ---- holders --------------------------------------------------------------------------------------

bool HolderList::names_blob(const std::string& key_id, std::string_view envelope_text) const {
  if (seen_.contains(key_id)) return false;
  // Read without building the envelope; the answer is the parsed envelope's (its last
  // "evidence_refs" when the key repeats).
  bool named = false;
  const bool object = json::scan_object_members(envelope_text, [&](std::string_view key, json::Reader& r) {
    if (key != "evidence_refs") return r.skip_value();
    named = false;
    bool is_array = false;
    return json::scan_array_strings(r, is_array, [&](std::size_t, std::string_view text) {
      if (text == full_hex_) named = true;
    });
  });
  return object && named;
}

void HolderList::add(std::string key_id) {
  if (seen_.insert(key_id).second) keys_.push_back(std::move(key_id));
}

bool envelope_withdraws(std::string_view envelope_text, std::string_view attestation_id) {
  std::string named;
  return json::object_string_member(envelope_text, "references_attestation_id", named) && named == attestation_id;
}

}  // namespace quarn::blobs
