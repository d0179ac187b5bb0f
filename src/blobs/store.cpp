// The blob operations: every check and decision, written once; one Store<Dialect> member, run
// through engine::with_dialect, runs the SQL.
#include "blobs/store.hpp"

#include <chrono>
#include <new>

#include "blobs/dialect.hpp"
#include "blobs/matcher.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "federation/replication/admission_gate.hpp"
#include "json/object_scan.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/fedcode.hpp"
#include "quarn/crypto/encoding.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::blobs {
namespace {

// Both backends refuse the same value with the same text: the column is a signed 64-bit integer on
// either.
BlobError size_exceeds_i64() {
  return BlobError::invalid_argument("size_bytes exceeds i64 \xE2\x80\x94 federation_blobs.size_bytes is BIGINT");
}

// Each backend fixes its inline cap when it is built; every inline row of that backend obeys it.
std::uint64_t inline_cap(const engine::BackendDispatch& backend) {
  // with_dialect calls the lambda with the dialect of the backend in use; only the type D matters,
  // since the cap is a constant of that dialect's backend class. Converting to uint64_t gives each
  // dialect's instance the same return type.
  return engine::with_dialect(backend, []<class D>(D, auto&) {
    return static_cast<std::uint64_t>(D::Backend::kInlineCap);
  });
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Text columns cannot hold U+0000 (a bound PostgreSQL parameter would be cut there), so every text
// of a write is refused alike on both backends before any storage work.
Result<void, BlobError> refuse_nul(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  // Texts are tested in the order given and the first bad one is named in the refusal. The pairs
  // hold views, so each text must live until this call returns.
  for (const auto& [name, text] : texts) {
    if (holds_nul(text)) return fail(BlobError::invalid_argument(fmt::concat(name, " holds U+0000")));
  }
  return {};
}

Result<void, BlobError> refuse_nul_in_body(const BlobBody& body, const std::optional<std::string>& media_type) {
  // Inline bytes may hold zero bytes and are not examined; only the text columns a body can fill
  // are.
  if (media_type && holds_nul(*media_type)) return fail(BlobError::invalid_argument("media_type holds U+0000"));
  if (const auto* ext = std::get_if<ExternalRef>(&body)) {
    if (holds_nul(ext->uri)) return fail(BlobError::invalid_argument("uri holds U+0000"));
  }
  return {};
}

// The row of a whole body after the body rules of every whole-blob write (`op` names the write in
// the ChunkDag refusal): no ChunkDag, the inline cap before the hash, then the hash; an external
// size must fit the signed column.
Result<BlobRow, BlobError> whole_body_row(const Sha256& sha, const BlobBody& body,
                                          const std::optional<std::string>& media_type, std::string_view op,
                                          bool check_size_now, std::uint64_t cap) {
  BlobRow row;
  row.sha = sha;
  row.storage_kind = storage_kind_of(body);
  if (media_type) row.media_type = *media_type;
  // Refusing the manifest here and returning from the inline branch below leaves ExternalRef as
  // the one alternative left, which is why the std::get further down cannot throw.
  if (std::holds_alternative<Manifest>(body)) {
    return fail(BlobError::invalid_argument(
        fmt::concat(op, " does not accept a ChunkDag body \xE2\x80\x94 use put_blob_chunks")));
  }
  if (const auto* in = std::get_if<InlineBytes>(&body)) {
    // A body of exactly cap bytes passes. Testing the length first means an oversized body is
    // refused without the cost of hashing it.
    if (in->bytes.size() > cap) return fail(BlobError::inline_size_exceeded(in->bytes.size(), cap));
    if (auto ok = verify_blob_sha256(sha, in->bytes); !ok) return fail(std::move(ok.error()));
    // The row only views the caller's bytes, so body must outlive the row and stay unchanged until
    // the row is stored.
    row.bytes = crypto::ByteView(in->bytes);
    row.size_bytes = static_cast<std::int64_t>(in->bytes.size());
    // This flag picks the insert statement: on SQLite, verified bytes may replace an external
    // reference already stored under the hash, while an unverified row leaves any existing row
    // alone.
    row.verified = true;
    return row;
  }
  const auto& ext = std::get<ExternalRef>(body);
  row.external_ref = ext.uri;
  // put_blob passes false and makes the same test later, so that a bad attestation id or content
  // hash is reported before a bad size. A caller passing false must do that test itself: a size of
  // 2^63 turns negative in the cast below.
  if (check_size_now && ext.size_bytes > kMaxI64) return fail(size_exceeds_i64());
  row.size_bytes = static_cast<std::int64_t>(ext.size_bytes);
  return row;
}

}  // namespace

// ---- reads ----------------------------------------------------------------------------------------

Result<BlobBody, BlobError> decode_stored_row(StoredRow row) {
  // This reference points into row, so storage_kind must not be moved from below; the branches
  // move only the other columns.
  const std::string& kind = row.storage_kind;
  if (kind == "inline") {
    if (!row.bytes) return fail(BlobError::backend("inline row without bytes_inline"));
    return BlobBody{InlineBytes{std::move(*row.bytes)}};
  }
  if (kind == "chunk_dag") {
    // A NULL column is handed to the parser as empty text, so the outcome for a manifest row
    // without bytes is the parser's and not a separate refusal here.
    const std::string_view stored =
        row.bytes ? std::string_view(reinterpret_cast<const char*>(row.bytes->data()), row.bytes->size())
                  : std::string_view();
    auto m = parse_chunk_manifest(stored);
    if (!m) return fail(std::move(m.error()));
    return BlobBody{std::move(*m)};
  }
  if (kind == "s3" || kind == "external_url") {
    // The sign is tested before the cast to unsigned, which would turn -1 into
    // 18446744073709551615.
    if (row.size_bytes < 0) return fail(BlobError::backend("size_bytes column went negative \xE2\x80\x94 schema CHECK violated"));
    if (!row.external_ref) return fail(BlobError::backend("external row without external_ref"));
    return BlobBody{ExternalRef{std::move(*row.external_ref), static_cast<std::uint64_t>(row.size_bytes),
                                std::move(row.media_type)}};
  }
  return fail(BlobError::backend("unknown storage_kind: " + kind));
}

// There are three outcomes: an error, an empty optional when no row has this hash, and the decoded
// body. A row that exists but breaks the table rules is an error, never an empty optional.
Result<std::optional<BlobBody>, BlobError> get_blob(const engine::BackendDispatch& backend, const Sha256& sha) {
  auto row = engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::get(b, sha); });
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<BlobBody>{};
  auto body = decode_stored_row(std::move(**row));
  if (!body) return fail(std::move(body.error()));
  return std::optional<BlobBody>(std::move(*body));
}

Result<bool, BlobError> has_blob(const engine::BackendDispatch& backend, const Sha256& sha) {
  return engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::has(b, sha); });
}

// The end is clamped but the start is not. For a blob of 100 bytes, 90 to 500 becomes 90 to 99,
// while a start of 100 is unsatisfiable.
Result<RangePlan, BlobError> plan_range(std::string_view storage_kind, std::int64_t size_bytes, std::uint64_t start,
                                        std::uint64_t end_inclusive) {
  if (size_bytes < 0) return fail(BlobError::backend("size_bytes column went negative \xE2\x80\x94 schema CHECK violated"));
  RangePlan plan;
  plan.size = static_cast<std::uint64_t>(size_bytes);
  // The step still has its default here, and size is already set because the caller reports it. An
  // empty blob stops here for every start, which keeps size - 1 below from wrapping. The kind has
  // not been looked at yet, so an unknown kind with a start past the end is also reported as
  // unsatisfiable.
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

namespace {

// Assembles [start, end] of a chunk DAG from its chunks, in manifest order, reading only the chunks
// the range covers. Each chunk is hashed whole and checked against its entry before any of its
// bytes are used.
Result<std::string, BlobError> walk_chunks(const engine::BackendDispatch& backend, const Manifest& m,
                                           std::uint64_t start, std::uint64_t end) {
  std::string out;
  // Copying chunks and growing the answer can exhaust memory or pass the string's maximum length.
  // Both exceptions become a backend error so that the caller sees a Result.
  try {
    // The cursor is the offset, within the whole blob, of the current chunk's first byte. Each
    // path that goes on to another chunk must advance it by exactly the chunk's size, or later
    // chunks would be cut at the wrong place.
    std::uint64_t cursor = 0;
    for (const ChunkEntry& e : m.chunks) {
      const std::uint64_t n = e.size;
      // An empty chunk covers no byte, and at cursor 0 the subtraction below would wrap.
      if (n == 0) continue;
      const std::uint64_t last = cursor + n - 1;
      // A chunk that ends before the range only moves the cursor and is never fetched.
      if (last < start) {
        cursor += n;
        continue;
      }
      // Offsets only grow in manifest order, so the first chunk that begins past the end finishes
      // the walk.
      if (cursor > end) break;
      // Each chunk is looked up by its own get_blob call after the manifest was read. A chunk that
      // is not there is an error, since an empty answer would say that the whole blob is absent.
      auto chunk = get_blob(backend, e.sha);
      if (!chunk) return fail(std::move(chunk.error()));
      if (!*chunk) {
        return fail(BlobError::backend(
            fmt::fill("chunk_dag covering chunk {} is missing from federation_blobs", to_hex(e.sha))));
      }
      if (std::holds_alternative<ExternalRef>(**chunk)) return fail(BlobError::range_spans_external_chunk(to_hex(e.sha)));
      // With references and nested manifests both refused, the std::get below always finds inline
      // bytes, and the walk never recurses.
      if (std::holds_alternative<Manifest>(**chunk)) {
        return fail(BlobError::backend(
            fmt::fill("chunk_dag covering chunk {} is itself a ChunkDag (nested DAG)", to_hex(e.sha))));
      }
      const crypto::Bytes& bytes = std::get<InlineBytes>(**chunk).bytes;
      if (auto ok = verify_blob_sha256(e.sha, bytes); !ok) return fail(std::move(ok.error()));
      // The offsets below come from the manifest's size, not from the buffer. A shorter chunk
      // would make the append read past its end.
      if (bytes.size() != n) {
        return fail(BlobError::backend(
            fmt::fill("chunk_dag chunk {} is {} bytes but manifest size is {}", to_hex(e.sha), bytes.size(), n)));
      }
      // Both offsets are within the chunk and inclusive. For three chunks of 10 bytes and the
      // range 5 to 24, the chunks give 5 to 9, 0 to 9 and 0 to 4: 5 + 10 + 5 = 20 bytes, which is
      // 24 - 5 + 1.
      const std::uint64_t from = start > cursor ? start - cursor : 0;
      const std::uint64_t to = end < last ? end - cursor : n - 1;
      out.append(reinterpret_cast<const char*>(bytes.data()) + from, static_cast<std::size_t>(to - from + 1));
      cursor = last + 1;
    }
  } catch (const std::bad_alloc&) {
    return fail(BlobError::backend("range answer allocation failed"));
  } catch (const std::length_error&) {
    return fail(BlobError::backend("range answer allocation failed"));
  }
  return out;
}

}  // namespace

Result<std::optional<BlobRange>, BlobError> get_blob_range(const engine::BackendDispatch& backend, const Sha256& sha,
                                                           std::uint64_t start, std::uint64_t end_inclusive) {
  // An inverted range is refused before storage is asked, whether or not the blob exists. Equal
  // ends are valid and ask for one byte.
  if (start > end_inclusive) return fail(BlobError::invalid_argument("range_start > range_end"));
  // One store call finds the row, plans the range and brings back what the plan needs; the switch
  // below reads payload as the slice itself or as manifest text, depending on the step.
  auto head = engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::range_head(b, sha, start, end_inclusive); });
  if (!head) return fail(std::move(head.error()));
  if (!*head) return std::optional<BlobRange>{};
  RangeHead& h = **head;
  switch (h.plan.step) {
    case RangePlan::Step::Unsatisfiable:
      return fail(BlobError::range_not_satisfiable(start, h.plan.size));
    case RangePlan::Step::External:
      // No bytes are fetched for an external blob: the caller gets the reference with the
      // requested start and the clamped end.
      return std::optional<BlobRange>(ExternalRange{std::move(h.external_ref), start, h.plan.end});
    case RangePlan::Step::Slice:
      return std::optional<BlobRange>(std::string(h.payload.begin(), h.payload.end()));
    case RangePlan::Step::Manifest: {
      auto m = parse_chunk_manifest(
          std::string_view(reinterpret_cast<const char*>(h.payload.data()), h.payload.size()));
      if (!m) return fail(std::move(m.error()));
      // The chunks are read only now, after range_head has returned, so they do not share the
      // snapshot in which the manifest was found.
      auto bytes = walk_chunks(backend, *m, start, h.plan.end);
      if (!bytes) return fail(std::move(bytes.error()));
      return std::optional<BlobRange>(std::move(*bytes));
    }
  }
  // Each step above returns, so only a value outside the enumeration gets here.
  return fail(BlobError::backend("unreachable range plan"));
}

// ---- writes ---------------------------------------------------------------------------------------

namespace {

// Only A to Z change, whatever the locale; other bytes pass through as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}


}  // namespace

Result<void, BlobError> put_blob(const engine::BackendDispatch& backend, const PutBlobRequest& request,
                                 HolderCheck holder) {
  // All checks come before the single store call, so a refused request writes nothing. Their order
  // decides which error a request with several faults gets: key, U+0000, admission gate, body,
  // attestation id, content hash, external size, row hash, then the holder's signature.
  const AttestationWire& a = request.attestation;
  if (a.attesting_key_id.empty()) return fail(BlobError::invalid_argument("attesting_key_id is empty"));
  // An absent post-quantum signature is checked as an empty string. That temporary lives until the
  // end of this initialiser, long enough for the view taken of it.
  if (auto ok = refuse_nul({{"attesting_key_id", a.attesting_key_id},
                            {"attestation_id", a.attestation_id},
                            {"original_content_hash_hex", a.original_content_hash_hex},
                            {"scrub_signature_classical", a.scrub_signature_classical},
                            {"scrub_signature_pqc", a.scrub_signature_pqc ? *a.scrub_signature_pqc : std::string()},
                            {"scrub_key_id", a.scrub_key_id}});
      !ok) {
    return ok;
  }
  if (auto ok = refuse_nul_in_body(request.body, request.media_type); !ok) return ok;
  // With no gate installed the write goes on without this check.
  if (auto gate = backend.admission_gate().get()) {
    if (auto ok = federation::replication::admission_gate_check_blob(*gate, a.attesting_key_id); !ok) return ok;
  }
  auto row = whole_body_row(request.sha, request.body, request.media_type, "put_blob", /*check_size_now=*/false,
                            inline_cap(backend));
  if (!row) return fail(std::move(row.error()));

  // Rows are hashed and stored with the id in its canonical form, on both backends alike.
  auto id = federation::canonical_uuid_text(a.attestation_id);
  if (!id) return fail(BlobError::invalid_argument("attestation_id is not a valid UUID: " + a.attestation_id));
  // The decoded bytes are what the insert binds, while the hex text goes into the row and its
  // hash, so both forms are kept.
  auto content_hash = crypto::hex_decode(a.original_content_hash_hex);
  if (!content_hash) {
    return fail(BlobError::invalid_argument("original_content_hash hex decode: " + content_hash.error().message));
  }
  // This is the size test postponed from whole_body_row. The row already holds the converted
  // value, so this return is what keeps a wrapped size out of storage.
  if (const auto* ext = std::get_if<ExternalRef>(&request.body); ext && ext->size_bytes > kMaxI64) {
    return fail(size_exceeds_i64());
  }

  PreparedHolding holding;
  federation::Attestation& r = holding.row;
  r.attestation_id = std::move(*id);
  r.attesting_key_id = a.attesting_key_id;
  // The holder attests to its own possession, so the attesting and the attested key are the same.
  r.attested_key_id = a.attesting_key_id;
  r.attestation_type = holds_bytes_dimension(request.sha);
  // The time is cut to microseconds before the row is hashed, because the stored text is built
  // from microseconds too. A finer value would give a hash that could not be recomputed from the
  // stored row.
  r.asserted_at = a.scrub_timestamp.truncated_to_micros();
  // The row carries the envelope as a value, and envelope_text below carries the text that is
  // stored. Both are built from the same blob hash and have to describe the same envelope.
  r.attestation_envelope = holds_bytes_envelope(request.sha);
  // The hash enters the row (and its row hash) as lower-case hex: recomputable from the stored bytes.
  r.original_content_hash = lower_ascii(a.original_content_hash_hex);
  r.scrub_signature_classical = a.scrub_signature_classical;
  r.scrub_signature_pqc = a.scrub_signature_pqc;
  r.scrub_key_id = a.scrub_key_id;
  // The SQLite insert writes asserted_at into both time columns, so these two fields must stay
  // equal or the row hash would cover a time that is not stored.
  r.scrub_timestamp = r.asserted_at;
  // The row hash is taken once the fields above are final. Any field it covers that changed after
  // this point would leave the hash stale.
  auto row_hash = federation::attestation_row_hash(r);
  if (!row_hash) return fail(BlobError::backend("dizoziz_row_hash: " + row_hash.error().display()));
  r.dizoziz_row_hash = std::move(*row_hash);
  holding.content_hash = std::move(*content_hash);
  holding.envelope_text = holds_bytes_envelope_text(request.sha);

  // Without a directory the signature is not checked here. put_blob_signing passes an empty
  // HolderCheck, having made the signature itself just before.
  if (holder.directory) {
    // A holder's claim is stored only when its own key, in force, signed the blob's envelope.
    auto verified = federation::verify_federation_attestation(*holder.directory, r, json::now_utc(),
                                                              /*pqc_optional=*/true);
    if (!verified) return fail(BlobError::attestation_emission_failed(verified.error().display()));
  }

  // The blob row and the attestation go to the store in one call. The blob row still views
  // request.body, so the request must stay alive until the call returns.
  return engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::put_blob(b, *row, holding); });
}

Result<void, BlobError> put_blob_signing(const engine::BackendDispatch& backend, const Sha256& sha, BlobBody body,
                                         std::optional<std::string> media_type, std::string_view attesting_key_id,
                                         json::Timestamp now, std::string attestation_id,
                                         const keyring::HardwareSigner& signer) {
  // put_blob tests this as well, but testing it first avoids asking the matcher and the signer
  // about a request that would be refused anyway.
  if (attesting_key_id.empty()) return fail(BlobError::invalid_argument("attesting_key_id is empty"));
  // Only inline bytes are shown to the matcher; the reference is released before it is asked.
  if (const auto* in = std::get_if<InlineBytes>(&body)) {
    if (auto matcher = backend.matcher().get()) {
      // The matcher runs before signing, so no attestation is signed for a body it refuses.
      if (auto ok = apply_matcher(*matcher, sha, in->bytes); !ok) return ok;
    }
  }
  // The envelope's compact sorted form is its canonical form: ASCII strings only.
  const std::string envelope = holds_bytes_envelope_text(sha);
  // The signature and the content hash below are both taken over this view, so they cover
  // identical bytes. The envelope string must stay unchanged until the hash is computed.
  const crypto::ByteView bytes = crypto::as_bytes(envelope);
  auto signature = signer.sign(bytes);
  if (!signature) return fail(BlobError::attestation_emission_failed("signer.sign: " + signature.error().display()));
  auto public_key = signer.public_key();
  if (!public_key) {
    return fail(BlobError::attestation_emission_failed("holds_bytes derive scrub_key_id (signer public_key): " +
                                                       public_key.error().display()));
  }
  PutBlobRequest request;
  request.sha = sha;
  // The body may be moved only now: the matcher step above used a pointer into it.
  request.body = std::move(body);
  request.media_type = std::move(media_type);
  AttestationWire& a = request.attestation;
  a.attesting_key_id = std::string(attesting_key_id);
  a.attestation_id = std::move(attestation_id);
  a.original_content_hash_hex = crypto::sha256_hex(bytes);
  a.scrub_signature_classical = crypto::base64_encode(*signature);
  // The signing key's id is derived from the signer's alias and public key, separately from
  // attesting_key_id, which the caller supplies.
  a.scrub_key_id = verify::derive_fedcode(signer.key_alias(), *public_key);
  a.scrub_timestamp = now;
  return put_blob(backend, request, HolderCheck{});
}

Result<void, BlobError> store_blob_local(const engine::BackendDispatch& backend, const Sha256& sha,
                                         const BlobBody& body, const std::optional<std::string>& media_type) {
  // This write stores the blob row alone: no attestation is built, and neither the admission gate
  // nor the matcher is asked.
  if (auto ok = refuse_nul_in_body(body, media_type); !ok) return ok;
  // The size is checked at once because, unlike in put_blob, no later step would do it.
  auto row = whole_body_row(sha, body, media_type, "store_blob_local", /*check_size_now=*/true,
                            inline_cap(backend));
  if (!row) return fail(std::move(row.error()));
  return engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::store_local(b, *row); });
}

Result<void, BlobError> put_blob_chunks(const engine::BackendDispatch& backend, const PutChunksPayload& upload) {
  for (const auto& c : upload.chunks) {
    if (auto ok = refuse_nul_in_body(c.body, std::nullopt); !ok) return ok;
  }
  // The whole upload is checked and turned into rows before the one store call, so a bad chunk
  // anywhere in it means none of them is written.
  auto rows = validate_chunked_upload(upload.manifest, upload.chunks, inline_cap(backend));
  if (!rows) return fail(std::move(rows.error()));
  return engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::put_rows(b, rows->rows); });
}

// ---- stream chunks ------------------------------------------------------------------------------

BlobError epoch_full(std::string_view stream_id, std::int64_t epoch, std::uint64_t cap) {
  // The section number is a separate literal because a hex escape takes in every hex digit that
  // follows it: joined up, the 10 would be read as part of the \xA7 escape.
  return BlobError::invalid_argument(
      fmt::fill("put_blob_chunk: (stream_id={}, epoch={}) is at MAX_CHUNKS_PER_EPOCH ({}) \xE2\x80\x94 roll the epoch "
                "(STREAM-nonce counter exhaustion, ZOL \xC2\xA7" "10.5.3)",
                stream_id, epoch, cap));
}

BlobError position_taken(std::string_view stream_id, std::int64_t seq) {
  // The SQLite index insert does nothing when the stream already has this seq, so the clash raises
  // no SQL error and needs this text of its own.
  return BlobError::invalid_argument(fmt::fill("stream {} seq {} already exists", stream_id, seq));
}

Result<Sha256, BlobError> put_blob_chunk(const engine::BackendDispatch& backend, std::string_view stream_id,
                                         std::uint64_t seq, const BlobBody& body, std::uint64_t epoch,
                                         std::uint64_t max_chunks_per_epoch) {
  // The caller gives no hash for a live chunk. The hash comes with the row built here and is
  // returned at the end, so the caller learns the chunk's name.
  auto live = live_chunk_row(body, inline_cap(backend));
  if (!live) return fail(std::move(live.error()));
  const BlobRow& row = *live;
  // Both numbers are tested before the signed casts below, where 2^63 would become a negative
  // position.
  if (seq > kMaxI64) {
    return fail(BlobError::invalid_argument("put_blob_chunk: seq exceeds i64 \xE2\x80\x94 federation_stream_chunks.seq is BIGINT"));
  }
  if (epoch > kMaxI64) {
    return fail(
        BlobError::invalid_argument("put_blob_chunk: epoch exceeds i64 \xE2\x80\x94 federation_stream_chunks.epoch is BIGINT"));
  }
  if (auto ok = refuse_nul({{"stream_id", stream_id}}); !ok) return fail(std::move(ok.error()));
  if (auto too_long = store::key_text_too_long("stream_id", stream_id)) {
    return fail(BlobError::invalid_argument(fmt::concat("put_blob_chunk: ", *too_long)));
  }
  const auto s = static_cast<std::int64_t>(seq);
  const auto ep = static_cast<std::int64_t>(epoch);
  // The epoch's count and the insert must not be separated by another writer, so the cap is handed
  // to the store and not tested here. On SQLite an immediate transaction holds the write lock
  // across both.
  auto done = engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::put_chunk(b, row, stream_id, s, ep, max_chunks_per_epoch); });
  if (!done) return fail(std::move(done.error()));
  return row.sha;
}

Result<StreamSealPlan, BlobError> build_stream_manifest(std::string_view stream_id, const std::vector<IndexEntry>& entries,
                                                        std::uint64_t inline_cap) {
  // A stream id that was never used has no index rows either, so it gets this same refusal.
  if (entries.empty()) return fail(BlobError::invalid_argument(fmt::fill("stream {} has no chunks", stream_id)));
  StreamSealPlan plan;
  plan.manifest.v = 1;
  plan.manifest.chunks.reserve(entries.size());
  std::uint64_t total = 0;
  for (const IndexEntry& e : entries) {
    // The length is checked because the copy below writes into a fixed-size hash. A wrong length
    // is a fault in stored data, hence a backend error and not an invalid argument.
    if (e.chunk_sha.size() != 32) {
      return fail(BlobError::backend(fmt::fill("seal_stream: chunk_sha is {} bytes, expected 32", e.chunk_sha.size())));
    }
    // The negative test comes first so that the cast compares a true size. 4294967295 is the
    // largest size accepted; 4294967296 would become 0 in the 32-bit field.
    if (e.size_bytes < 0 || static_cast<std::uint64_t>(e.size_bytes) > 4294967295ULL) {
      return fail(BlobError::invalid_argument(
          fmt::fill("seal_stream: chunk size {} does not fit u32 (one-chunk cap)", e.size_bytes)));
    }
    const auto n = static_cast<std::uint64_t>(e.size_bytes);
    // Unsigned addition wraps, so a sum smaller than the old total means overflow. As each size is
    // below 2^32, that takes more than 2^32 entries.
    if (total + n < total) return fail(BlobError::invalid_argument("seal_stream: total_size overflow"));
    total += n;
    ChunkEntry c;
    std::copy(e.chunk_sha.begin(), e.chunk_sha.end(), c.sha.begin());
    c.size = static_cast<std::uint32_t>(n);
    plan.manifest.chunks.push_back(c);
  }
  plan.manifest.total_size = total;
  const std::string text = canonical_manifest_bytes(plan.manifest);
  // The cap applies to the manifest's own text, since that is what is stored inline, and not to
  // the length of the stream it describes.
  if (text.size() > inline_cap) return fail(BlobError::inline_size_exceeded(text.size(), inline_cap));
  plan.bytes.assign(text.begin(), text.end());
  if (total > kMaxI64) return fail(BlobError::invalid_argument("seal_stream: total_size exceeds i64"));
  // The sealed stream is named by the hash of its manifest text, so the order of the entries
  // matters: the same chunks in another order give another hash.
  plan.row.sha = sha256_of(plan.bytes);
  plan.row.storage_kind = "chunk_dag";
  // The view is taken after the last change to plan.bytes. A copy of the plan would still point
  // into the original's buffer.
  plan.row.bytes = crypto::ByteView(plan.bytes);
  // The stored size is the length of the stream, not of the manifest, so plan_range measures a
  // range against the content.
  plan.row.size_bytes = static_cast<std::int64_t>(total);
  plan.row.verified = true;
  return plan;
}

Result<Sha256, BlobError> seal_stream(const engine::BackendDispatch& backend, std::string_view stream_id) {
  if (auto ok = refuse_nul({{"stream_id", stream_id}}); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::seal_stream(b, stream_id); });
}

// ---- the content matcher ------------------------------------------------------------------------

Result<void, BlobError> apply_matcher(const PerceptualHashMatcher& matcher, const Sha256& sha, crypto::ByteView bytes) {
  constexpr std::string_view kTarget = "quarn_dizoziz::federation::blobs";
  auto answer = matcher.check(sha, bytes);
  if (!answer) {
    MatcherError& e = answer.error();
    // A rejection is an answer about the body, so it refuses the write even when the matcher is
    // set to fail open. That setting covers the other errors only.
    if (e.kind == MatcherError::Kind::Rejected) {
      return fail(BlobError::invalid_argument("perceptual_hash matcher rejected body: " + e.message));
    }
    if (!matcher.fail_open()) {
      return fail(BlobError::backend("perceptual_hash matcher unreachable (fail-closed): " + e.message));
    }
    log::warn(kTarget, "quarn-persist v3.6.0 perceptual_hash matcher unreachable (fail-open)",
              {log::Field("detail", e.message), log::Field("sha256_prefix", to_hex(sha).substr(0, 16))});
    return {};
  }
  if (!*answer) return {};
  PerceptualHashMatch& m = **answer;
  // Any mode other than alert-only blocks the write, including a value this code does not know.
  if (matcher.enforcement_mode() != kMatcherAlertOnly) {
    return fail(BlobError::hash_matched_known_bad(std::move(m.database), m.score, m.threshold));
  }
  // In alert-only mode the hit is logged with the first 16 hex digits of the hash, and the write
  // goes on.
  log::warn(kTarget, "quarn-persist v3.6.0 perceptual_hash matcher hit (alert-only)",
            {log::Field("database", m.database), log::Field("score", m.score), log::Field("threshold", m.threshold),
             log::Field("sha256_prefix", to_hex(sha).substr(0, 16))});
  return {};
}

// ---- holders and serving --------------------------------------------------------------------------

bool HolderList::names_blob(const std::string& key_id, std::string_view envelope_text) const {
  // A key already listed is answered without scanning its envelope again.
  if (seen_.contains(key_id)) return false;
  // Read without building the envelope; the answer is the parsed envelope's (its last
  // "evidence_refs" when the key repeats).
  bool named = false;
  const bool object = json::scan_object_members(envelope_text, [&](std::string_view key, json::Reader& r) {
    if (key != "evidence_refs") return r.skip_value();
    // Clearing the flag at each "evidence_refs" makes the last one decide: if the first holds the
    // hash and a second is empty, the answer is no.
    named = false;
    bool is_array = false;
    return json::scan_array_strings(r, is_array, [&](std::size_t, std::string_view text) {
      if (text == full_hex_) named = true;
    });
  });
  // A match seen part way is not enough: if the scan as a whole fails, the row does not count.
  return object && named;
}

void HolderList::add(std::string key_id) {
  // The insert copies the key into the set and tells whether it was new; only then may the
  // original be moved into the list. Adding a, b, a gives a, b.
  if (seen_.insert(key_id).second) keys_.push_back(std::move(key_id));
}

bool envelope_withdraws(std::string_view envelope_text, std::string_view attestation_id) {
  std::string named;
  // The extracted text is compared only when the member was found as a string, and the whole id
  // must match.
  return json::object_string_member(envelope_text, "references_attestation_id", named) && named == attestation_id;
}

Result<std::vector<std::string>, BlobError> list_local_holders(const engine::BackendDispatch& backend,
                                                               const Sha256& sha) {
  return engine::with_dialect(backend, [&]<class D>(D, auto& b) { return Store<D>::local_holders(b, sha); });
}

Result<BlobBody, BlobError> serve_blob_to_peer(const engine::BackendDispatch& backend, const Sha256& sha,
                                               const ServeGate& gate) {
  // The holder listing is read only while proxy serving is refused; otherwise the blob is served
  // without asking who holds it.
  if (gate.snapshot.refuses_proxy_serves) {
    auto holders = list_local_holders(backend, sha);
    if (!holders) return fail(std::move(holders.error()));
    bool own = false;
    for (const std::string& h : *holders) {
      // An unset predicate counts as no match, so with neither set every serve is refused in this
      // state.
      if ((gate.is_own && gate.is_own(h)) || (gate.is_family && gate.is_family(h))) {
        own = true;
        break;
      }
    }
    // This comes before the blob is looked up, so a blob that is neither listed nor stored here
    // gets the disk-pressure refusal and not not_held.
    if (!own) {
      return fail(BlobError::disk_pressure_proxy_refused(std::string(engine::disk_pressure_tier_name(gate.snapshot.tier)),
                                                         "serve"));
    }
  }
  auto body = get_blob(backend, sha);
  if (!body) return fail(std::move(body.error()));
  // get_blob reports absence as an empty optional; a peer's request needs a body, so absence
  // becomes an error here.
  if (!*body) return fail(BlobError::not_held(to_hex(sha)));
  return std::move(**body);
}

}  // namespace quarn::blobs
