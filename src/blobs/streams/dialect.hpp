// The stream store over one dialect: `Store<Dialect>` holds every operation's body, written once in
// bodies.hpp over the dialect's `StreamSql<Dialect>` (its statements, binders and row decoders), and
// is instantiated in each dialect file (sqlite.cpp, postgres.cpp). store.cpp checks the arguments
// and runs one member through engine::with_dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "blobs/streams/store.hpp"
#include "engine/backend.hpp"

namespace quarn::blobs::streams {

// A dialect's statements, binders and row decoders; specialised in its dialect file (the members
// bodies.hpp reads are listed there).
template <class Dialect>
struct StreamSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<std::vector<Hash32>, BlobError> load_chunk_hashes(Backend& b, std::string_view stream_id);
  // The existing row's root when one is stored for (stream_id, tree_size); none when inserted.
  static Result<std::optional<crypto::Bytes>, BlobError> write_sth(Backend& b, const SthRow& row);
  static Result<std::optional<StoredSth>, BlobError> latest_sth(Backend& b, std::string_view stream_id);
  static Result<ReceiptWrite, BlobError> write_receipt(Backend& b, const ReceiptRow& row);
  static Result<std::vector<StoredReceipt>, BlobError> list_receipts(Backend& b, std::string_view stream_id,
                                                                     std::int64_t limit);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::blobs::streams
