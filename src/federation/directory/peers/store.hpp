// The dialect steps of the peer operations. Each backend's file (sqlite.cpp, postgres.cpp) defines
// one overload of every step over its own backend; the directory members in store.cpp check the
// arguments once and run one step. A step reads under lock, hands what it read to the shared
// decisions of peers.hpp, and writes in the same transaction.
#pragma once

#include <optional>
#include <string_view>

#include "federation/directory/peers/peers.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::peer_rows {

// The key row unless its key_id is taken, then the metadata row as peer_add_action decides.
DirResult<void> add(store::SqliteBackend& backend, const PreparedPeerAdd& add);
DirResult<void> add(store::pg::PostgresBackend& backend, const PreparedPeerAdd& add);

// Soft removal stamps the live row at `now`; hard removal deletes the key row (the metadata row goes
// by cascade) unless an attestation names the key.
DirResult<void> remove(store::SqliteBackend& backend, std::string_view key_id, bool hard, Timestamp now);
DirResult<void> remove(store::pg::PostgresBackend& backend, std::string_view key_id, bool hard, Timestamp now);

// One operator field of the live row, with updated_at = `now` and a new row hash.
DirResult<void> update_field(store::SqliteBackend& backend, std::string_view key_id, const PeerFieldUpdate& update,
                             Timestamp now);
DirResult<void> update_field(store::pg::PostgresBackend& backend, std::string_view key_id,
                             const PeerFieldUpdate& update, Timestamp now);

// The live row with its stored hash; none for an unknown or soft-removed key id.
DirResult<std::optional<PeerMetadataRow>> lookup(store::SqliteBackend& backend, std::string_view key_id);
DirResult<std::optional<PeerMetadataRow>> lookup(store::pg::PostgresBackend& backend, std::string_view key_id);

}  // namespace quarn::federation::peer_rows
