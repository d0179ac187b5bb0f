// The members of Store<Dialect> (store.hpp), written once over the dialect's BlobSql<Dialect>
// (`D` below): each makes its checks, then runs its statements. Included by the dialect files
// alone, each of which defines its BlobSql and then instantiates the Store. A BlobSql has:
//   Session, open(backend, op[, mapper])   the session of one operation (SQLite: the connection's
//                                          lock, reported as `op`; PostgreSQL: the retrying checkout)
//   Stamp, stamp()                         the time a write or an access stores (SQLite: its text,
//                                          taken before the connection is locked; PostgreSQL: none,
//                                          the server's NOW())
//   insert_row(s, op, row, stamp)          one federation_blobs row, write-once unless verified
//   count_access(s, op, sha, stamp)        the access bump after a read found a row (SQLite: a short
//                                          write of its own; PostgreSQL: none, the read's UPDATE
//                                          counted it)
//   read_scope(s, op, fn)                  the range read's snapshot (SQLite: a deferred
//                                          transaction; PostgreSQL: none)
//   slice(s, sha, start, end)              the bytes [start, end] of an inline row
//   no_external_ref()                      the failure of an external row without its reference
//   Holding, holding(prepared)             the attestation's dialect values (PostgreSQL: its UUID)
//   insert_holding(s, prepared, holding)   the holds-bytes attestation's insert
//   put_blob_failure                       the put's mapper: FK and unique failures of the
//                                          attestation are blob_attestation_emission_failed
//   lock_epoch(s, op, stream_id, epoch)    serialises appends to one (stream, epoch) (PostgreSQL;
//                                          SQLite's immediate transaction already holds the writer)
//   insert_index(s, op, stream_id, seq, row, epoch, stamp), stamp_sealed(s, op, stream_id, stamp)
//   holdings(s, sha)                       the holds-bytes rows of the blob's dimension
//   withdrawn(s, holding_row)              whether the key withdrew it (PostgreSQL: never, the
//                                          statement leaves withdrawn rows out)
//   kSql...                                the statements; kOp... the step names of their failures
//   decode_stored, decode_present, decode_meta, decode_bytes, decode_count, decode_index
#pragma once

#include <algorithm>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "blobs/matcher.hpp"
#include "blobs/store.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "federation/replication/admission_gate.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/fedcode.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs {

// A dialect's statements, binders and row decoders; specialised in its dialect file (the members
// it has are listed above).
template <class Dialect>
struct BlobSql;

// The result of a range read's first step: the plan, with the slice, the manifest bytes or the
// external reference as the plan needs.
struct RangeHead {
  RangePlan plan;
  crypto::Bytes payload;  // the slice or the manifest bytes
  std::string external_ref;
};

// A holds-bytes attestation ready for its insert.
struct PreparedHolding {
  federation::Attestation row;
  crypto::Bytes content_hash;
  std::string envelope_text;
};

namespace bodies {

inline std::span<const std::uint8_t> key(const Sha256& sha) { return std::span<const std::uint8_t>(sha); }

// What a range read needs of the row before it plans.
struct RangeMeta {
  std::string kind;
  std::int64_t size = 0;
  std::optional<std::string> ext;
};

// A holds-bytes row of the blob's dimension (the id is read where a withdrawal is checked apart).
struct HoldingRow {
  std::string attestation_id;
  std::string key_id;
  std::string envelope;
};

// Both backends refuse the same value with the same text: the column is a signed 64-bit integer on
// either.
inline BlobError size_exceeds_i64() {
  return BlobError::invalid_argument("size_bytes exceeds i64 \xE2\x80\x94 federation_blobs.size_bytes is BIGINT");
}

// Each backend fixes its inline cap when it is built; every inline row of that backend obeys it.
template <class Backend>
constexpr std::uint64_t inline_cap() {
  return static_cast<std::uint64_t>(Backend::kInlineCap);
}

inline bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Text columns cannot hold U+0000 (a bound PostgreSQL parameter would be cut there), so every text
// of a write is refused alike on both backends before any storage work.
inline Result<void, BlobError> refuse_nul(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [name, text] : texts) {
    if (holds_nul(text)) return fail(BlobError::invalid_argument(fmt::concat(name, " holds U+0000")));
  }
  return {};
}

inline Result<void, BlobError> refuse_nul_in_body(const BlobBody& body, const std::optional<std::string>& media_type) {
  if (media_type && holds_nul(*media_type)) return fail(BlobError::invalid_argument("media_type holds U+0000"));
  if (const auto* ext = std::get_if<ExternalRef>(&body)) {
    if (holds_nul(ext->uri)) return fail(BlobError::invalid_argument("uri holds U+0000"));
  }
  return {};
}

// The row of a whole body after the body rules of every whole-blob write (`op` names the write in
// the ChunkDag refusal): no ChunkDag, the inline cap before the hash, then the hash; an external
// size must fit the signed column.
inline Result<BlobRow, BlobError> whole_body_row(const Sha256& sha, const BlobBody& body,
                                                 const std::optional<std::string>& media_type, std::string_view op,
                                                 bool check_size_now, std::uint64_t cap) {
  BlobRow row;
  row.sha = sha;
  row.storage_kind = storage_kind_of(body);
  if (media_type) row.media_type = *media_type;
  if (std::holds_alternative<Manifest>(body)) {
    return fail(BlobError::invalid_argument(
        fmt::concat(op, " does not accept a ChunkDag body \xE2\x80\x94 use put_blob_chunks")));
  }
  if (const auto* in = std::get_if<InlineBytes>(&body)) {
    if (in->bytes.size() > cap) return fail(BlobError::inline_size_exceeded(in->bytes.size(), cap));
    if (auto ok = verify_blob_sha256(sha, in->bytes); !ok) return fail(std::move(ok.error()));
    row.bytes = crypto::ByteView(in->bytes);
    row.size_bytes = static_cast<std::int64_t>(in->bytes.size());
    row.verified = true;
    return row;
  }
  const auto& ext = std::get<ExternalRef>(body);
  row.external_ref = ext.uri;
  if (check_size_now && ext.size_bytes > kMaxI64) return fail(size_exceeds_i64());
  row.size_bytes = static_cast<std::int64_t>(ext.size_bytes);
  return row;
}

inline std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Assembles [start, end] of a chunk DAG from its chunks, in manifest order, reading only the chunks
// the range covers through `fetch` (the store's get). Each chunk is hashed whole and checked
// against its entry before any of its bytes are used.
template <class Fetch>
Result<std::string, BlobError> walk_chunks(const Manifest& m, std::uint64_t start, std::uint64_t end, Fetch&& fetch) {
  std::string out;
  try {
    std::uint64_t cursor = 0;
    for (const ChunkEntry& e : m.chunks) {
      const std::uint64_t n = e.size;
      if (n == 0) continue;
      const std::uint64_t last = cursor + n - 1;
      if (last < start) {
        cursor += n;
        continue;
      }
      if (cursor > end) break;
      auto chunk = fetch(e.sha);
      if (!chunk) return fail(std::move(chunk.error()));
      if (!*chunk) {
        return fail(BlobError::backend(
            fmt::fill("chunk_dag covering chunk {} is missing from federation_blobs", to_hex(e.sha))));
      }
      if (std::holds_alternative<ExternalRef>(**chunk)) return fail(BlobError::range_spans_external_chunk(to_hex(e.sha)));
      if (std::holds_alternative<Manifest>(**chunk)) {
        return fail(BlobError::backend(
            fmt::fill("chunk_dag covering chunk {} is itself a ChunkDag (nested DAG)", to_hex(e.sha))));
      }
      const crypto::Bytes& bytes = std::get<InlineBytes>(**chunk).bytes;
      if (auto ok = verify_blob_sha256(e.sha, bytes); !ok) return fail(std::move(ok.error()));
      if (bytes.size() != n) {
        return fail(BlobError::backend(
            fmt::fill("chunk_dag chunk {} is {} bytes but manifest size is {}", to_hex(e.sha), bytes.size(), n)));
      }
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

}  // namespace bodies

// ---- reads ----------------------------------------------------------------------------------------

template <class Dialect>
Result<std::optional<BlobBody>, BlobError> Store<Dialect>::get(const Sha256& sha) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  std::optional<StoredRow> row;
  {
    // The session (and the access bump) ends before the row is decoded.
    auto s = D::open(b, D::kOpGet);
    if (!s) return fail(std::move(s.error()));
    auto found = s->one(store::same_steps(D::kOpGetRead), D::kSqlGet, D::decode_stored, bodies::key(sha));
    if (!found) return fail(std::move(found.error()));
    if (*found) D::count_access(*s, D::kOpGet, sha, now);
    row = std::move(*found);
  }
  if (!row) return std::optional<BlobBody>{};
  auto body = decode_stored_row(std::move(*row));
  if (!body) return fail(std::move(body.error()));
  return std::optional<BlobBody>(std::move(*body));
}

template <class Dialect>
Result<bool, BlobError> Store<Dialect>::has(const Sha256& sha) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpHas);
  if (!s) return fail(std::move(s.error()));
  auto found = s->one(store::same_steps(D::kOpHasRead), D::kSqlHas, D::decode_present, bodies::key(sha));
  if (!found) return fail(std::move(found.error()));
  const bool present = *found && **found;
  if (present) D::count_access(*s, D::kOpHas, sha, now);
  return present;
}

template <class Dialect>
Result<std::optional<BlobRange>, BlobError> Store<Dialect>::range(const Sha256& sha, std::uint64_t start,
                                                                  std::uint64_t end_inclusive) {
  using D = BlobSql<Dialect>;
  if (start > end_inclusive) return fail(BlobError::invalid_argument("range_start > range_end"));
  RangeHead taken;
  {
    // The head's session ends before a manifest's chunks are read, each through get.
    const typename D::Stamp now = D::stamp();
    auto s = D::open(b, D::kOpRange);
    if (!s) return fail(std::move(s.error()));
    // A plan refused for a row that breaks the table rules is reported after the access is counted.
    std::optional<BlobError> bad_row;
    bool found = false;
    auto head =
        D::read_scope(*s, D::kOpRange, [&](typename D::Session& db) -> Result<std::optional<RangeHead>, BlobError> {
          auto meta = db.one(store::same_steps(D::kOpRangeHead), D::kSqlRangeHead, D::decode_meta, bodies::key(sha));
          if (!meta) return fail(std::move(meta.error()));
          if (!*meta) return std::optional<RangeHead>{};
          found = true;
          auto plan = plan_range((*meta)->kind, (*meta)->size, start, end_inclusive);
          if (!plan) {
            bad_row = std::move(plan.error());
            return std::optional<RangeHead>{};
          }
          RangeHead h;
          h.plan = *plan;
          using Step = RangePlan::Step;
          // The payload's row was found by the head within the same read.
          if (plan->step == Step::Slice) {
            auto slice = D::slice(db, sha, start, plan->end);
            if (!slice) return fail(std::move(slice.error()));
            if (!*slice) return fail(BlobError::backend(fmt::concat(D::kOpSlice, ": no row")));
            h.payload = std::move(**slice);
          } else if (plan->step == Step::Manifest) {
            auto bytes =
                db.one(store::same_steps(D::kOpManifest), D::kSqlManifestBytes, D::decode_bytes, bodies::key(sha));
            if (!bytes) return fail(std::move(bytes.error()));
            if (!*bytes) return fail(BlobError::backend(fmt::concat(D::kOpManifest, ": no row")));
            h.payload = std::move(**bytes);
          } else if (plan->step == Step::External) {
            if (!(*meta)->ext) {
              bad_row = D::no_external_ref();
              return std::optional<RangeHead>{};
            }
            h.external_ref = std::move(*(*meta)->ext);
          }
          return std::optional<RangeHead>(std::move(h));
        });
    if (!head) return fail(std::move(head.error()));
    if (found) D::count_access(*s, D::kOpRange, sha, now);
    if (bad_row) return fail(std::move(*bad_row));
    if (!*head) return std::optional<BlobRange>{};
    taken = std::move(**head);
  }
  RangeHead& h = taken;
  switch (h.plan.step) {
    case RangePlan::Step::Unsatisfiable:
      return fail(BlobError::range_not_satisfiable(start, h.plan.size));
    case RangePlan::Step::External:
      return std::optional<BlobRange>(ExternalRange{std::move(h.external_ref), start, h.plan.end});
    case RangePlan::Step::Slice:
      return std::optional<BlobRange>(std::string(h.payload.begin(), h.payload.end()));
    case RangePlan::Step::Manifest: {
      auto m = parse_chunk_manifest(
          std::string_view(reinterpret_cast<const char*>(h.payload.data()), h.payload.size()));
      if (!m) return fail(std::move(m.error()));
      auto bytes = bodies::walk_chunks(*m, start, h.plan.end, [this](const Sha256& chunk) { return get(chunk); });
      if (!bytes) return fail(std::move(bytes.error()));
      return std::optional<BlobRange>(std::move(*bytes));
    }
  }
  return fail(BlobError::backend("unreachable range plan"));
}

// ---- writes ---------------------------------------------------------------------------------------

template <class Dialect>
Result<void, BlobError> Store<Dialect>::put_blob(const PutBlobRequest& request, HolderCheck holder) {
  using D = BlobSql<Dialect>;
  const AttestationWire& a = request.attestation;
  if (a.attesting_key_id.empty()) return fail(BlobError::invalid_argument("attesting_key_id is empty"));
  if (auto ok = bodies::refuse_nul({{"attesting_key_id", a.attesting_key_id},
                                    {"attestation_id", a.attestation_id},
                                    {"original_content_hash_hex", a.original_content_hash_hex},
                                    {"scrub_signature_classical", a.scrub_signature_classical},
                                    {"scrub_signature_pqc", a.scrub_signature_pqc ? *a.scrub_signature_pqc : std::string()},
                                    {"scrub_key_id", a.scrub_key_id}});
      !ok) {
    return ok;
  }
  if (auto ok = bodies::refuse_nul_in_body(request.body, request.media_type); !ok) return ok;
  if (auto gate = b.admission_gate().get()) {
    if (auto ok = federation::replication::admission_gate_check_blob(*gate, a.attesting_key_id); !ok) return ok;
  }
  auto row = bodies::whole_body_row(request.sha, request.body, request.media_type, "put_blob",
                                    /*check_size_now=*/false, bodies::inline_cap<Backend>());
  if (!row) return fail(std::move(row.error()));

  // Rows are hashed and stored with the id in its canonical form, on both backends alike.
  auto id = federation::canonical_uuid_text(a.attestation_id);
  if (!id) return fail(BlobError::invalid_argument("attestation_id is not a valid UUID: " + a.attestation_id));
  auto content_hash = crypto::hex_decode(a.original_content_hash_hex);
  if (!content_hash) {
    return fail(BlobError::invalid_argument("original_content_hash hex decode: " + content_hash.error().message));
  }
  if (const auto* ext = std::get_if<ExternalRef>(&request.body); ext && ext->size_bytes > kMaxI64) {
    return fail(bodies::size_exceeds_i64());
  }

  PreparedHolding holding;
  federation::Attestation& r = holding.row;
  r.attestation_id = std::move(*id);
  r.attesting_key_id = a.attesting_key_id;
  r.attested_key_id = a.attesting_key_id;
  r.attestation_type = holds_bytes_dimension(request.sha);
  r.asserted_at = a.scrub_timestamp.truncated_to_micros();
  r.attestation_envelope = holds_bytes_envelope(request.sha);
  // The hash enters the row (and its row hash) as lower-case hex: recomputable from the stored bytes.
  r.original_content_hash = bodies::lower_ascii(a.original_content_hash_hex);
  r.scrub_signature_classical = a.scrub_signature_classical;
  r.scrub_signature_pqc = a.scrub_signature_pqc;
  r.scrub_key_id = a.scrub_key_id;
  r.scrub_timestamp = r.asserted_at;
  auto row_hash = federation::attestation_row_hash(r);
  if (!row_hash) return fail(BlobError::backend("dizoziz_row_hash: " + row_hash.error().display()));
  r.dizoziz_row_hash = std::move(*row_hash);
  holding.content_hash = std::move(*content_hash);
  holding.envelope_text = holds_bytes_envelope_text(request.sha);

  if (holder.directory) {
    // A holder's claim is stored only when its own key, in force, signed the blob's envelope.
    auto verified = federation::verify_federation_attestation(*holder.directory, r, json::now_utc(),
                                                              /*pqc_optional=*/true);
    if (!verified) return fail(BlobError::attestation_emission_failed(verified.error().display()));
  }

  const typename D::Stamp now = D::stamp();
  auto values = D::holding(holding);
  if (!values) return fail(std::move(values.error()));
  auto s = D::open(b, D::kOpPutBegin, &D::put_blob_failure);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpPutBegin, D::kOpPutCommit, [&](typename D::Session& db) -> Result<void, BlobError> {
    if (auto w = D::insert_row(db, D::kOpPutRow, *row, now); !w) return fail(std::move(w.error()));
    if (auto w = D::insert_holding(db, holding, *values); !w) return fail(std::move(w.error()));
    return {};
  });
}

template <class Dialect>
Result<void, BlobError> Store<Dialect>::put_blob_signing(const Sha256& sha, BlobBody body,
                                                         std::optional<std::string> media_type,
                                                         std::string_view attesting_key_id, json::Timestamp now,
                                                         std::string attestation_id,
                                                         const keyring::HardwareSigner& signer) {
  if (attesting_key_id.empty()) return fail(BlobError::invalid_argument("attesting_key_id is empty"));
  // Only inline bytes are shown to the matcher; the reference is released before it is asked.
  if (const auto* in = std::get_if<InlineBytes>(&body)) {
    if (auto matcher = b.matcher().get()) {
      if (auto ok = apply_matcher(*matcher, sha, in->bytes); !ok) return ok;
    }
  }
  // The envelope's compact sorted form is its canonical form: ASCII strings only.
  const std::string envelope = holds_bytes_envelope_text(sha);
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
  request.body = std::move(body);
  request.media_type = std::move(media_type);
  AttestationWire& a = request.attestation;
  a.attesting_key_id = std::string(attesting_key_id);
  a.attestation_id = std::move(attestation_id);
  a.original_content_hash_hex = crypto::sha256_hex(bytes);
  a.scrub_signature_classical = crypto::base64_encode(*signature);
  a.scrub_key_id = verify::derive_fedcode(signer.key_alias(), *public_key);
  a.scrub_timestamp = now;
  return put_blob(request, HolderCheck{});
}

template <class Dialect>
Result<void, BlobError> Store<Dialect>::store_local(const Sha256& sha, const BlobBody& body,
                                                    const std::optional<std::string>& media_type) {
  using D = BlobSql<Dialect>;
  if (auto ok = bodies::refuse_nul_in_body(body, media_type); !ok) return ok;
  auto row = bodies::whole_body_row(sha, body, media_type, "store_blob_local", /*check_size_now=*/true,
                                    bodies::inline_cap<Backend>());
  if (!row) return fail(std::move(row.error()));
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpStoreLocal);
  if (!s) return fail(std::move(s.error()));
  if (auto r = D::insert_row(*s, D::kOpStoreLocalRow, *row, now); !r) return fail(std::move(r.error()));
  return {};
}

template <class Dialect>
Result<void, BlobError> Store<Dialect>::put_rows(const PutChunksPayload& upload) {
  using D = BlobSql<Dialect>;
  for (const auto& c : upload.chunks) {
    if (auto ok = bodies::refuse_nul_in_body(c.body, std::nullopt); !ok) return ok;
  }
  auto rows = validate_chunked_upload(upload.manifest, upload.chunks, bodies::inline_cap<Backend>());
  if (!rows) return fail(std::move(rows.error()));
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpChunksBegin);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpChunksBegin, D::kOpChunksCommit, [&](typename D::Session& db) -> Result<void, BlobError> {
    for (const BlobRow& row : rows->rows) {
      if (auto r = D::insert_row(db, D::kOpChunksRow, row, now); !r) return fail(std::move(r.error()));
    }
    return {};
  });
}

// ---- stream chunks ------------------------------------------------------------------------------

// The epoch count and the index insert run under the transaction's writer (SQLite) or the epoch's
// lock (PostgreSQL), so racing appends (from this or another process) never pass the epoch cap. A
// refusal rolls the chunk's blob row back with the rest.
template <class Dialect>
Result<Sha256, BlobError> Store<Dialect>::put_chunk(std::string_view stream_id, std::uint64_t seq,
                                                    const BlobBody& body, std::uint64_t epoch,
                                                    std::uint64_t max_chunks_per_epoch) {
  using D = BlobSql<Dialect>;
  auto live = live_chunk_row(body, bodies::inline_cap<Backend>());
  if (!live) return fail(std::move(live.error()));
  const BlobRow& row = *live;
  if (seq > kMaxI64) {
    return fail(BlobError::invalid_argument("put_blob_chunk: seq exceeds i64 \xE2\x80\x94 federation_stream_chunks.seq is BIGINT"));
  }
  if (epoch > kMaxI64) {
    return fail(
        BlobError::invalid_argument("put_blob_chunk: epoch exceeds i64 \xE2\x80\x94 federation_stream_chunks.epoch is BIGINT"));
  }
  if (auto ok = bodies::refuse_nul({{"stream_id", stream_id}}); !ok) return fail(std::move(ok.error()));
  if (auto too_long = store::key_text_too_long("stream_id", stream_id)) {
    return fail(BlobError::invalid_argument(fmt::concat("put_blob_chunk: ", *too_long)));
  }
  const auto s_seq = static_cast<std::int64_t>(seq);
  const auto s_epoch = static_cast<std::int64_t>(epoch);
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpChunkBegin);
  if (!s) return fail(std::move(s.error()));
  auto done = s->transaction(D::kOpChunkBegin, D::kOpChunkCommit, [&](typename D::Session& db) -> Result<void, BlobError> {
    if (auto r = D::insert_row(db, D::kOpChunkRow, row, now); !r) return fail(std::move(r.error()));
    if (auto r = D::lock_epoch(db, D::kOpChunkLock, stream_id, s_epoch); !r) return fail(std::move(r.error()));
    auto count = db.one(store::same_steps(D::kOpChunkCount), D::kSqlEpochCount, D::decode_count, stream_id, s_epoch);
    if (!count) return fail(std::move(count.error()));
    if (*count && static_cast<std::uint64_t>(**count) >= max_chunks_per_epoch) {
      return fail(epoch_full(stream_id, s_epoch, max_chunks_per_epoch));
    }
    auto inserted = D::insert_index(db, D::kOpChunkIndex, stream_id, s_seq, row, s_epoch, now);
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted == 0) return fail(position_taken(stream_id, s_seq));
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return row.sha;
}

template <class Dialect>
Result<Sha256, BlobError> Store<Dialect>::seal_stream(std::string_view stream_id) {
  using D = BlobSql<Dialect>;
  if (auto ok = bodies::refuse_nul({{"stream_id", stream_id}}); !ok) return fail(std::move(ok.error()));
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpSealBegin);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpSealBegin, D::kOpSealCommit, [&](typename D::Session& db) -> Result<Sha256, BlobError> {
    auto entries = db.all(D::kOpSealIndex, D::kSqlStreamIndex, D::decode_index, stream_id);
    if (!entries) return fail(std::move(entries.error()));
    auto plan = build_stream_manifest(stream_id, *entries, bodies::inline_cap<Backend>());
    if (!plan) return fail(std::move(plan.error()));
    if (auto r = D::insert_row(db, D::kOpSealRow, plan->row, now); !r) return fail(std::move(r.error()));
    if (auto r = D::stamp_sealed(db, D::kOpSealStamp, stream_id, now); !r) return fail(std::move(r.error()));
    return plan->row.sha;
  });
}

// ---- holders and serving --------------------------------------------------------------------------

// The session is held from the probe to the last withdrawal check.
template <class Dialect>
Result<std::vector<std::string>, BlobError> Store<Dialect>::local_holders(const Sha256& sha) {
  using D = BlobSql<Dialect>;
  auto s = D::open(b, D::kOpHolders);
  if (!s) return fail(std::move(s.error()));
  auto present = s->one(store::same_steps(D::kOpHoldersProbe), D::kSqlBlobPresent, D::decode_present, bodies::key(sha));
  if (!present) return fail(std::move(present.error()));
  HolderList holders(sha);
  if (!*present) return holders.take();
  auto rows = D::holdings(*s, sha);
  if (!rows) return fail(std::move(rows.error()));
  for (bodies::HoldingRow& h : *rows) {
    if (!holders.names_blob(h.key_id, h.envelope)) continue;
    // Only a withdrawal by the holding key itself retracts its attestation.
    auto withdrawn = D::withdrawn(*s, h);
    if (!withdrawn) return fail(std::move(withdrawn.error()));
    if (!*withdrawn) holders.add(std::move(h.key_id));
  }
  return holders.take();
}

// The holders are listed in a session of their own, ended before the body is read.
template <class Dialect>
Result<BlobBody, BlobError> Store<Dialect>::serve_blob_to_peer(const Sha256& sha, const ServeGate& gate) {
  if (gate.snapshot.refuses_proxy_serves) {
    auto holders = local_holders(sha);
    if (!holders) return fail(std::move(holders.error()));
    bool own = false;
    for (const std::string& h : *holders) {
      if ((gate.is_own && gate.is_own(h)) || (gate.is_family && gate.is_family(h))) {
        own = true;
        break;
      }
    }
    if (!own) {
      return fail(BlobError::disk_pressure_proxy_refused(std::string(engine::disk_pressure_tier_name(gate.snapshot.tier)),
                                                         "serve"));
    }
  }
  auto body = get(sha);
  if (!body) return fail(std::move(body.error()));
  if (!*body) return fail(BlobError::not_held(to_hex(sha)));
  return std::move(**body);
}

}  // namespace quarn::blobs
