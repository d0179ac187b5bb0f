// The SQLite peer row as the peer operations read it: the live row's ten columns in the order of
// their SELECT (key_id, alias, trust, notes, policy_blob, transport_identity, removed_at,
// inserted_at, updated_at, dizoziz_row_hash), read by position.
#pragma once

#include <string_view>

#include "federation/directory/peers/peers.hpp"
#include "store/sqlite/statement.hpp"

namespace quarn::federation::peer_rows {

// The live row of a key id (?1); a soft-removed row is absent to every operation but the add.
inline constexpr std::string_view kSqliteLivePeer =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
    "dizoziz_row_hash FROM federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL";

// The row with its stored hash. The reads, the checks and their failures (and which failure comes
// first) are those of the by-name decoder of the peer columns, store::fed::sqlite_row_to_peer_metadata,
// followed by a read of the hash text failing as "peer_metadata_for query: <SQLite's message>".
DirResult<PeerMetadataRow> sqlite_live_peer_row(store::SqliteRow& row);

}  // namespace quarn::federation::peer_rows
