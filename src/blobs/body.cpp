/*
 * Turns blob payload text into typed bodies, checks bodies against their SHA-256, and builds the
 * rows under which inline bytes, external references and chunk manifests are recorded. The readers
 * at the end decode JSON, hex and Base64 but do not compare a digest with its bytes; that happens
 * in verify_blob_sha256, which validate_chunked_upload calls for inline chunks. A manifest is
 * addressed by the hash of its canonical JSON, so the same writer feeds the address, the stored
 * bytes and the JSON form. Rows hold views into bodies or manifest bytes, whose owners must
 * outlive them.
 */
#include "blobs/body.hpp"
#include "blobs/payload_wire.hpp"

#include <charconv>

#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs {
namespace {

void append_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here. It writes no
  // terminator, hence the append up to the returned end pointer.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, const Sha256& sha) {
  for (std::uint8_t b : sha) {
    // High half first, so byte 0xa7 becomes "a7". Digits are lowercase, and since this text goes
    // into the hashed manifest, changing the case would change manifest addresses.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

PayloadError prefixed(std::string_view prefix, std::string_view description) {
  return PayloadError{fmt::concat(prefix, description)};
}

// A body as read: the Base64 of an inline body decoded, an external reference as it came.
Result<BlobBody, PayloadError> decode_body(wire::Body& b, std::string_view b64_prefix) {
  // The prefix names the calling reader, so a Base64 failure tells which payload it came from.
  if (auto* text = std::get_if<std::string>(&b.v)) {
    auto bytes = decode_base64_body(*text, b64_prefix);
    if (!bytes) return fail(std::move(bytes.error()));
    return BlobBody{InlineBytes{std::move(*bytes)}};
  }
  // Moves the reference out of b, so the caller must not read that body again.
  return BlobBody{std::move(std::get<ExternalRef>(b.v))};
}

}  // namespace

std::string_view external_storage_kind(std::string_view uri) { return uri.starts_with("s3://") ? "s3" : "external_url"; }

std::string_view storage_kind_of(const BlobBody& body) {
  if (std::holds_alternative<InlineBytes>(body)) return "inline";
  if (const auto* ext = std::get_if<ExternalRef>(&body)) return external_storage_kind(ext->uri);
  return "chunk_dag";
}

std::string to_hex(const Sha256& sha) {
  std::string out;
  out.reserve(64);
  append_hex(out, sha);
  return out;
}

Sha256 sha256_of(crypto::ByteView bytes) {
  const auto d = crypto::sha256(bytes);
  Sha256 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Recomputes the digest from the bytes and puts both digests into the error as hex. Size is not
// looked at, so callers that also have a declared size compare it themselves.
Result<void, BlobError> verify_blob_sha256(const Sha256& expected, crypto::ByteView bytes) {
  const Sha256 computed = sha256_of(bytes);
  if (computed != expected) return fail(BlobError::hash_mismatch(to_hex(expected), to_hex(computed)));
  return {};
}

// Keeps the first 8 hex characters, that is 4 bytes of the digest. Two blobs sharing those bytes
// get the same dimension; the full digest is carried by the envelope.
std::string holds_bytes_dimension(const Sha256& sha) { return "holds_bytes:sha256:" + to_hex(sha).substr(0, 8); }

json::Value holds_bytes_envelope(const Sha256& sha) {
  std::vector<json::Member> members;
  // Members are handed over as already sorted, so "evidence_refs" must stay ahead of "kind", and a
  // new key has to go in at its sorted place.
  members.push_back({"evidence_refs", json::Value(json::Array{json::Value(to_hex(sha))})});
  members.push_back({"kind", json::Value("holds_bytes")});
  return json::Value(json::Object::adopt_sorted(std::move(members)));
}

// Writes the same object as holds_bytes_envelope straight to text. The two must change together.
// Hex digits need no JSON escaping, so the digest is appended raw.
std::string holds_bytes_envelope_text(const Sha256& sha) {
  std::string out = R"({"evidence_refs":[")";
  append_hex(out, sha);
  out += R"("],"kind":"holds_bytes"})";
  return out;
}

// ---- manifests --------------------------------------------------------------------------------

std::string canonical_manifest_bytes(const Manifest& m) {
  std::string out;
  // An estimate, not a limit. An entry takes 82 characters besides its size digits, plus a comma,
  // which leaves 10 digits for the size; longer numbers merely make the string grow.
  out.reserve(34 + m.chunks.size() * 93);
  // Keys are in sorted order with no whitespace, and chunks keep their manifest order. These exact
  // bytes are hashed, so any change of spacing, key order or number format gives existing
  // manifests a different address. One chunk of size 5 with total_size 5 and v 1 comes to 117
  // bytes.
  out += R"({"chunks":[)";
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    if (i) out.push_back(',');
    out += R"({"sha":")";
    append_hex(out, m.chunks[i].sha);
    out += R"(","size":)";
    append_u64(out, m.chunks[i].size);
    out.push_back('}');
  }
  out += R"(],"total_size":)";
  append_u64(out, m.total_size);
  out += R"(,"v":)";
  append_u64(out, m.v);
  out.push_back('}');
  return out;
}

Sha256 manifest_address(const Manifest& m) {
  const std::string bytes = canonical_manifest_bytes(m);
  return sha256_of(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Reads stored manifest text back into binary digests, stopping at the first bad chunk. It does
// not compare total_size with the chunk sizes; validate_chunked_upload does that for uploads.
Result<Manifest, BlobError> parse_chunk_manifest(std::string_view stored) {
  auto wire = json::decode<wire::ManifestIn>(stored);
  if (!wire) return fail(BlobError::backend("chunk_dag manifest JSON parse: " + wire.error().message()));
  Manifest m;
  m.v = wire->v;
  m.total_size = wire->total_size;
  m.chunks.reserve(wire->chunks.size());
  for (const auto& c : wire->chunks) {
    auto bytes = crypto::hex_decode(c.sha);
    if (!bytes) return fail(BlobError::backend("chunk_dag manifest chunk sha hex: " + bytes.error().message));
    // Must come before the copy, since e.sha has a fixed size. For example, 62 hex characters
    // decode cleanly but give 31 bytes and are refused here.
    if (bytes->size() != 32) {
      return fail(BlobError::backend(fmt::fill("chunk_dag manifest chunk sha is {} bytes, expected 32", bytes->size())));
    }
    ChunkEntry e;
    std::copy(bytes->begin(), bytes->end(), e.sha.begin());
    e.size = c.size;
    m.chunks.push_back(e);
  }
  return m;
}

// ---- JSON text of a stored body -----------------------------------------------------------------

std::string blob_body_to_json(const BlobBody& body) {
  std::string out;
  if (const auto* in = std::get_if<InlineBytes>(&body)) {
    out += R"({"inline":")";
    // The Base64 alphabet has no character that JSON must escape, unlike the media type and URI
    // below, which go through write_string.
    out += crypto::base64_encode(in->bytes);
    out += "\"}";
  } else if (const auto* ext = std::get_if<ExternalRef>(&body)) {
    out += R"({"external":{)";
    // An absent media type leaves the key out instead of writing null. Keys stay in sorted order
    // either way.
    if (ext->media_type) {
      out += R"("media_type":)";
      json::write_string(out, *ext->media_type);
      out.push_back(',');
    }
    out += R"("size_bytes":)";
    append_u64(out, ext->size_bytes);
    out += R"(,"uri":)";
    json::write_string(out, ext->uri);
    out += "}}";
  } else {
    out += R"({"chunk_dag":)";
    // Embeds the canonical text unchanged, so the nested object is byte for byte what
    // manifest_address hashes.
    out += canonical_manifest_bytes(std::get<Manifest>(body));
    out.push_back('}');
  }
  return out;
}

// ---- rows ---------------------------------------------------------------------------------------

Result<ChunkedUpload, BlobError> validate_chunked_upload(const Manifest& manifest, const std::vector<ChunkBody>& bodies,
                                                         std::uint64_t inline_cap) {
  // The total must agree with the entries before any body is examined: sizes 4 and 6 need a
  // total_size of 10.
  std::uint64_t sum = 0;
  for (const auto& e : manifest.chunks) sum += e.size;
  if (sum != manifest.total_size) {
    return fail(BlobError::invalid_argument(
        fmt::fill("chunk_dag manifest total_size {} != sum of chunk sizes {}", manifest.total_size, sum)));
  }
  // Bodies are matched to entries by position, so the counts must agree before the loop indexes
  // both. Zero chunks with zero bodies and a zero total passes and yields just the manifest row.
  if (bodies.size() != manifest.chunks.size()) {
    return fail(BlobError::invalid_argument(fmt::fill("put_blob_chunks: {} chunk bodies supplied but manifest names {} chunks",
                                                      bodies.size(), manifest.chunks.size())));
  }
  ChunkedUpload out;
  // One extra slot for the manifest row, which goes in last, after the rows of the chunks it
  // names.
  out.rows.reserve(bodies.size() + 1);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const ChunkEntry& entry = manifest.chunks[i];
    const ChunkBody& c = bodies[i];
    if (c.sha != entry.sha) {
      return fail(BlobError::invalid_argument(fmt::fill("put_blob_chunks: chunk[{}] sha {} does not match manifest entry {}",
                                                        i, to_hex(c.sha), to_hex(entry.sha))));
    }
    BlobRow row;
    row.sha = entry.sha;
    if (const auto* in = std::get_if<InlineBytes>(&c.body)) {
      // The cap is inclusive, and testing it first avoids hashing an oversized body.
      if (in->bytes.size() > inline_cap) return fail(BlobError::inline_size_exceeded(in->bytes.size(), inline_cap));
      if (auto ok = verify_blob_sha256(entry.sha, in->bytes); !ok) return fail(std::move(ok.error()));
      if (in->bytes.size() != entry.size) {
        return fail(BlobError::invalid_argument(fmt::fill("put_blob_chunks: chunk[{}] is {} bytes but manifest size is {}",
                                                          i, in->bytes.size(), entry.size)));
      }
      row.storage_kind = "inline";
      // A view, not a copy: the caller's bodies must stay alive and unchanged while the returned
      // rows are in use.
      row.bytes = crypto::ByteView(in->bytes);
      row.size_bytes = static_cast<std::int64_t>(in->bytes.size());
      row.verified = true;
    } else if (const auto* ext = std::get_if<ExternalRef>(&c.body)) {
      // Checked before the cast below, because the row stores a signed size. The bytes of an
      // external chunk are not at hand to hash, so this branch does not set verified.
      if (ext->size_bytes > kMaxI64) {
        return fail(BlobError::invalid_argument("put_blob_chunks: chunk size_bytes exceeds i64"));
      }
      row.storage_kind = external_storage_kind(ext->uri);
      row.external_ref = ext->uri;
      row.size_bytes = static_cast<std::int64_t>(ext->size_bytes);
    } else {
      return fail(BlobError::invalid_argument(
          fmt::fill("put_blob_chunks: chunk[{}] is itself a ChunkDag \xE2\x80\x94 one-level DAG only (no nesting)", i)));
    }
    out.rows.push_back(row);
  }
  const std::string bytes = canonical_manifest_bytes(manifest);
  // The manifest is itself stored as bytes under the same cap, which therefore also bounds how
  // many chunks one upload can name.
  if (bytes.size() > inline_cap) return fail(BlobError::inline_size_exceeded(bytes.size(), inline_cap));
  out.manifest_bytes.assign(bytes.begin(), bytes.end());
  out.address = sha256_of(out.manifest_bytes);
  if (sum > kMaxI64) return fail(BlobError::invalid_argument("put_blob_chunks: total_size exceeds i64"));
  BlobRow m;
  m.sha = out.address;
  m.storage_kind = "chunk_dag";
  // Views the buffer owned by out, so manifest_bytes must be filled before this and left alone
  // afterwards. A copied ChunkedUpload would have a row still pointing into the original's buffer.
  m.bytes = crypto::ByteView(out.manifest_bytes);
  // Records the size of the data the chunks add up to, not the length of the manifest text.
  m.size_bytes = static_cast<std::int64_t>(sum);
  m.verified = true;
  out.rows.push_back(m);
  return out;
}

// Builds the row for a chunk sent on its own, with no manifest to check against. The digest is
// computed from the bytes instead of being supplied, which is why an inline body is required. The
// row views body, so body must outlive it.
Result<BlobRow, BlobError> live_chunk_row(const BlobBody& body, std::uint64_t inline_cap) {
  if (std::holds_alternative<ExternalRef>(body)) {
    return fail(BlobError::invalid_argument(
        "put_blob_chunk: External chunk body not supported in this cut \xE2\x80\x94 a live chunk's SHA is computed from "
        "its inline bytes (Cut C1a)"));
  }
  if (std::holds_alternative<Manifest>(body)) {
    return fail(BlobError::invalid_argument(
        "put_blob_chunk: chunk body is itself a ChunkDag \xE2\x80\x94 you cannot chunk a chunk"));
  }
  const auto& bytes = std::get<InlineBytes>(body).bytes;
  if (bytes.size() > inline_cap) return fail(BlobError::inline_size_exceeded(bytes.size(), inline_cap));
  BlobRow row;
  row.sha = sha256_of(bytes);
  row.storage_kind = "inline";
  row.bytes = crypto::ByteView(bytes);
  row.size_bytes = static_cast<std::int64_t>(bytes.size());
  row.verified = true;
  return row;
}

// ---- payload readers ------------------------------------------------------------------------------

Result<Sha256, PayloadError> parse_sha256_text(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return fail(PayloadError{"sha256 hex decode: " + bytes.error().message});
  // Valid hex of the wrong length gets past the decoder, so the length is tested before copying
  // into the fixed-size digest.
  if (bytes->size() != 32) {
    return fail(PayloadError{fmt::fill("sha256 must be 32 bytes (64 hex chars), got {} bytes", bytes->size())});
  }
  Sha256 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<crypto::Bytes, PayloadError> decode_base64_body(std::string_view b64, std::string_view prefix) {
  auto bytes = crypto::base64_decode(b64);
  if (!bytes) return fail(prefixed(prefix, bytes.error().message));
  return std::move(*bytes);
}

// Decodes the JSON, then the digest, then the body, and returns the first failure. The digest is
// the sender's claim and is not compared with the body here.
Result<PutBlobPayload, PayloadError> read_put_blob_payload(std::string_view text) {
  auto w = json::decode<wire::PutBlob>(text);
  if (!w) return fail(prefixed("put_blob_json decode: ", w.error().message()));
  auto sha = parse_sha256_text(w->sha256);
  if (!sha) return fail(std::move(sha.error()));
  auto body = decode_body(w->body, "put_blob_json inline base64 decode: ");
  if (!body) return fail(std::move(body.error()));
  return PutBlobPayload{*sha, std::move(*body), std::move(w->media_type), std::move(w->attestation)};
}

Result<StoreLocalPayload, PayloadError> read_store_local_payload(std::string_view text) {
  auto w = json::decode<wire::StoreLocal>(text);
  if (!w) return fail(prefixed("store_blob_local_json decode: ", w.error().message()));
  auto sha = parse_sha256_text(w->sha256);
  if (!sha) return fail(std::move(sha.error()));
  auto body = decode_body(w->body, "store_blob_local_json inline base64 decode: ");
  if (!body) return fail(std::move(body.error()));
  return StoreLocalPayload{*sha, std::move(*body), std::move(w->media_type)};
}

// Converts manifest and bodies separately. Whether counts, order, sizes and digests agree is left
// to validate_chunked_upload.
Result<PutChunksPayload, PayloadError> read_put_chunks_payload(std::string_view text) {
  auto w = json::decode<wire::PutChunks>(text);
  if (!w) return fail(prefixed("put_blob_chunks_json decode: ", w.error().message()));
  PutChunksPayload out;
  out.manifest.v = w->manifest.v;
  out.manifest.total_size = w->manifest.total_size;
  out.manifest.chunks.reserve(w->manifest.chunks.size());
  for (const auto& c : w->manifest.chunks) {
    auto sha = parse_sha256_text(c.sha);
    if (!sha) return fail(std::move(sha.error()));
    out.manifest.chunks.push_back(ChunkEntry{*sha, c.size});
  }
  out.chunks.reserve(w->chunks.size());
  // Not const, unlike the loop above, because decode_body moves external references out of the
  // element.
  for (auto& c : w->chunks) {
    auto sha = parse_sha256_text(c.sha);
    if (!sha) return fail(std::move(sha.error()));
    auto body = decode_body(c.body, "put_blob_chunks_json inline base64 decode: ");
    if (!body) return fail(std::move(body.error()));
    out.chunks.push_back(ChunkBody{*sha, std::move(*body)});
  }
  return out;
}

Result<ExternalRef, PayloadError> read_external_ref(std::string_view text, std::string_view prefix) {
  auto r = json::decode<ExternalRef>(text);
  if (!r) return fail(prefixed(prefix, r.error().message()));
  return std::move(*r);
}

}  // namespace quarn::blobs
