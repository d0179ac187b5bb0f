// The SQLite peer row as the peer operations read it: the live row's ten columns in the order of
// their SELECT (key_id, alias, trust, notes, policy_blob, transport_identity, removed_at,
// inserted_at, updated_at, dizoziz_row_hash), read by position.
#pragma once

#include <optional>
#include <string_view>

#include "federation/directory/peers/peers.hpp"
#include "store/sqlite/statement.hpp"

namespace quarn::federation::peer_rows {

// The live row of a key id (?1); a soft-removed row is absent to every operation but the add.
inline constexpr std::string_view kSqliteLivePeer =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
    "dizoziz_row_hash FROM federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL";

// A stored time in the form the peer writes put down ("YYYY-MM-DDTHH:MM:SS", then no fraction or
// "." and 1 to 9 digits, then "+00:00"), read by hand: its instant cut to whole microseconds, as
// the general readers read it; none for every other text (years before 1000, dates not in the
// calendar, hour 24, minute or second 60 included), which the general readers then take.
std::optional<Timestamp> read_peer_time_form(std::string_view text);

// The row with its stored hash. The reads, the checks and their failures (and which failure comes
// first) are those of the by-name decoder of the peer columns, store::fed::sqlite_row_to_peer_metadata,
// followed by a read of the hash text failing as "peer_metadata_for query: <SQLite's message>".
DirResult<PeerMetadataRow> sqlite_live_peer_row(store::SqliteRow& row);

}  // namespace quarn::federation::peer_rows
