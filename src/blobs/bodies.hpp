// The members of Store<Dialect> (dialect.hpp), written once over the dialect's BlobSql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its BlobSql and then
// instantiates the Store. A BlobSql has:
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

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "blobs/dialect.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs {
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

}  // namespace bodies

template <class Dialect>
Result<std::optional<StoredRow>, BlobError> Store<Dialect>::get(Backend& b, const Sha256& sha) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  auto found = s->one(D::kOpGetRead, D::kSqlGet, D::decode_stored, bodies::key(sha));
  if (!found) return fail(std::move(found.error()));
  if (*found) D::count_access(*s, D::kOpGet, sha, now);
  return std::move(*found);
}

template <class Dialect>
Result<bool, BlobError> Store<Dialect>::has(Backend& b, const Sha256& sha) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpHas);
  if (!s) return fail(std::move(s.error()));
  auto found = s->one(D::kOpHasRead, D::kSqlHas, D::decode_present, bodies::key(sha));
  if (!found) return fail(std::move(found.error()));
  const bool present = *found && **found;
  if (present) D::count_access(*s, D::kOpHas, sha, now);
  return present;
}

template <class Dialect>
Result<std::optional<RangeHead>, BlobError> Store<Dialect>::range_head(Backend& b, const Sha256& sha,
                                                                       std::uint64_t start,
                                                                       std::uint64_t end_inclusive) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpRange);
  if (!s) return fail(std::move(s.error()));
  // A plan refused for a row that breaks the table rules is reported after the access is counted.
  std::optional<BlobError> bad_row;
  bool found = false;
  auto head = D::read_scope(*s, D::kOpRange, [&](typename D::Session& db) -> Result<std::optional<RangeHead>, BlobError> {
    auto meta = db.one(D::kOpRangeHead, D::kSqlRangeHead, D::decode_meta, bodies::key(sha));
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
      auto bytes = db.one(D::kOpManifest, D::kSqlManifestBytes, D::decode_bytes, bodies::key(sha));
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
  return std::move(*head);
}

template <class Dialect>
Result<void, BlobError> Store<Dialect>::put_blob(Backend& b, const BlobRow& row, const PreparedHolding& holding) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto values = D::holding(holding);
  if (!values) return fail(std::move(values.error()));
  auto s = D::open(b, D::kOpPutBegin, &D::put_blob_failure);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpPutBegin, D::kOpPutCommit, [&](typename D::Session& db) -> Result<void, BlobError> {
    if (auto r = D::insert_row(db, D::kOpPutRow, row, now); !r) return fail(std::move(r.error()));
    if (auto r = D::insert_holding(db, holding, *values); !r) return fail(std::move(r.error()));
    return {};
  });
}

template <class Dialect>
Result<void, BlobError> Store<Dialect>::store_local(Backend& b, const BlobRow& row) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpStoreLocal);
  if (!s) return fail(std::move(s.error()));
  if (auto r = D::insert_row(*s, D::kOpStoreLocalRow, row, now); !r) return fail(std::move(r.error()));
  return {};
}

template <class Dialect>
Result<void, BlobError> Store<Dialect>::put_rows(Backend& b, std::span<const BlobRow> rows) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpChunksBegin);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpChunksBegin, D::kOpChunksCommit, [&](typename D::Session& db) -> Result<void, BlobError> {
    for (const BlobRow& row : rows) {
      if (auto r = D::insert_row(db, D::kOpChunksRow, row, now); !r) return fail(std::move(r.error()));
    }
    return {};
  });
}

// The epoch count and the index insert run under the transaction's writer (SQLite) or the epoch's
// lock (PostgreSQL), so racing appends (from this or another process) never pass the epoch cap. A
// refusal rolls the chunk's blob row back with the rest.
template <class Dialect>
Result<void, BlobError> Store<Dialect>::put_chunk(Backend& b, const BlobRow& row, std::string_view stream_id,
                                                  std::int64_t seq, std::int64_t epoch,
                                                  std::uint64_t max_chunks_per_epoch) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpChunkBegin);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpChunkBegin, D::kOpChunkCommit, [&](typename D::Session& db) -> Result<void, BlobError> {
    if (auto r = D::insert_row(db, D::kOpChunkRow, row, now); !r) return fail(std::move(r.error()));
    if (auto r = D::lock_epoch(db, D::kOpChunkLock, stream_id, epoch); !r) return fail(std::move(r.error()));
    auto count = db.one(D::kOpChunkCount, D::kSqlEpochCount, D::decode_count, stream_id, epoch);
    if (!count) return fail(std::move(count.error()));
    if (*count && static_cast<std::uint64_t>(**count) >= max_chunks_per_epoch) {
      return fail(epoch_full(stream_id, epoch, max_chunks_per_epoch));
    }
    auto inserted = D::insert_index(db, D::kOpChunkIndex, stream_id, seq, row, epoch, now);
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted == 0) return fail(position_taken(stream_id, seq));
    return {};
  });
}

template <class Dialect>
Result<Sha256, BlobError> Store<Dialect>::seal_stream(Backend& b, std::string_view stream_id) {
  using D = BlobSql<Dialect>;
  const typename D::Stamp now = D::stamp();
  auto s = D::open(b, D::kOpSealBegin);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpSealBegin, D::kOpSealCommit, [&](typename D::Session& db) -> Result<Sha256, BlobError> {
    auto entries = db.all(D::kOpSealIndex, D::kSqlStreamIndex, D::decode_index, stream_id);
    if (!entries) return fail(std::move(entries.error()));
    auto plan = build_stream_manifest(stream_id, *entries, static_cast<std::uint64_t>(Backend::kInlineCap));
    if (!plan) return fail(std::move(plan.error()));
    if (auto r = D::insert_row(db, D::kOpSealRow, plan->row, now); !r) return fail(std::move(r.error()));
    if (auto r = D::stamp_sealed(db, D::kOpSealStamp, stream_id, now); !r) return fail(std::move(r.error()));
    return plan->row.sha;
  });
}

// The session is held from the probe to the last withdrawal check.
template <class Dialect>
Result<std::vector<std::string>, BlobError> Store<Dialect>::local_holders(Backend& b, const Sha256& sha) {
  using D = BlobSql<Dialect>;
  auto s = D::open(b, D::kOpHolders);
  if (!s) return fail(std::move(s.error()));
  auto present = s->one(D::kOpHoldersProbe, D::kSqlBlobPresent, D::decode_present, bodies::key(sha));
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

}  // namespace quarn::blobs
