// The replication store over one dialect: `Store<Dialect>` holds every operation's body, written
// once in bodies.hpp over the dialect's `ReplicationSql<Dialect>` (its statements, binders, row
// decoders and the steps each dialect takes its own way), and is instantiated in each dialect file
// (sqlite.cpp, postgres.cpp). store.cpp makes every check and decision and runs one member through
// engine::with_dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "federation/directory/directory.hpp"
#include "replication/store.hpp"

namespace quarn::replication {

// A dialect's statements, binders, row decoders and steps; specialised in its dialect file (the
// members bodies.hpp reads are listed there).
template <class Dialect>
struct ReplicationSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<std::uint64_t, BlobError> blob_bytes(Backend& b);
  // The key's federation-tier attestations whose type is one of `dimensions` (a JSON array of
  // strings); a stored time that does not read fails the read.
  static Result<std::vector<OwnHold>, BlobError> holds_of(Backend& b, std::string_view key,
                                                          const std::string& dimensions);
  // At most kEvictionCandidateLimit rows in the dialect's order (PostgreSQL ranks them by their
  // decay under `half_life_days`, SQLite by the last access); none for a stored hash that is not
  // 32 bytes.
  static Result<std::vector<std::optional<EvictionCandidate>>, BlobError> sweep_candidates(Backend& b,
                                                                                           double half_life_days);
  static Result<bool, BlobError> delete_blob(Backend& b, const Sha256& sha);
  // In one transaction of `directory` (a directory over this backend; one round trip on
  // PostgreSQL), in order: each item's prepared withdrawal through the directory's write step (none
  // for an item without a row), then the deletion of the blob its key names. Whether each blob was
  // removed; on any failure nothing is stored ("withdraw_and_delete: <message>").
  static Result<std::vector<bool>, BlobError> withdraw_and_delete(
      federation::FederationDirectory& directory, std::span<const federation::AttestationBatchItem> items);
  static Result<std::vector<std::string>, BlobError> list_holders(Backend& b, const Sha256& sha, UtcTime now);
  static Result<std::vector<Sha256>, BlobError> list_held_by(Backend& b, std::string_view key, UtcTime now);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::replication
