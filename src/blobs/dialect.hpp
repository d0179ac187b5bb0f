// The blob store over one dialect: `Store<Dialect>` holds every operation's body, written once in
// bodies.hpp over the dialect's `BlobSql<Dialect>` (its statements, binders and row decoders), and
// is instantiated in each dialect file (sqlite.cpp, postgres.cpp). store.cpp makes every check and
// decision and runs one member through engine::with_dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/store.hpp"
#include "engine/backend.hpp"

namespace quarn::blobs {

// A dialect's statements, binders and row decoders; specialised in its dialect file (the members
// bodies.hpp reads are listed there).
template <class Dialect>
struct BlobSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  // The row stored under `sha`, its access counted; none when there is no row.
  static Result<std::optional<StoredRow>, BlobError> get(Backend& b, const Sha256& sha);
  static Result<bool, BlobError> has(Backend& b, const Sha256& sha);
  static Result<std::optional<RangeHead>, BlobError> range_head(Backend& b, const Sha256& sha, std::uint64_t start,
                                                                std::uint64_t end_inclusive);
  // The blob row and its holds-bytes attestation in one transaction.
  static Result<void, BlobError> put_blob(Backend& b, const BlobRow& row, const PreparedHolding& holding);
  static Result<void, BlobError> store_local(Backend& b, const BlobRow& row);
  // Every row in one transaction.
  static Result<void, BlobError> put_rows(Backend& b, std::span<const BlobRow> rows);
  static Result<void, BlobError> put_chunk(Backend& b, const BlobRow& row, std::string_view stream_id,
                                           std::int64_t seq, std::int64_t epoch, std::uint64_t max_chunks_per_epoch);
  static Result<Sha256, BlobError> seal_stream(Backend& b, std::string_view stream_id);
  static Result<std::vector<std::string>, BlobError> local_holders(Backend& b, const Sha256& sha);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::blobs
