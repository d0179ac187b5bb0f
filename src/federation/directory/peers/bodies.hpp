// The locked steps of removal and field updates, written once over the dialect's session: read the
// live row under lock, decide (peers.hpp), write. Each dialect file supplies its statements, its row
// reader and the bound value of the updated field; nothing else differs between the backends.
#pragma once

#include <array>
#include <string_view>

#include "federation/directory/peers/peers.hpp"

namespace quarn::federation::peer_rows {

// A dialect's statements of the two steps.
struct PeerStatements {
  std::string_view live_locked;         // the live row, locked; ?1/$1 the key id
  std::string_view count_attestations;  // attestations naming the key in any of three columns
  std::string_view delete_key;          // the key row (the metadata row goes by cascade)
  std::string_view soft_remove;         // removed_at = updated_at = ?2, dizoziz_row_hash = ?3
  std::array<std::string_view, 4> update_field;  // by PeerFieldUpdate::Field: ?2 value, ?3 updated_at, ?4 hash
};

// The names under which the steps fail: the transaction's ends and each statement. SQLite names
// every step after the operation; PostgreSQL names each statement.
struct RemoveSteps {
  std::string_view begin, commit, fetch, count, delete_key, update;
};
struct UpdateSteps {
  std::string_view begin, commit, fetch, update;
};

template <class Dialect, class Session, class ReadRow>
DirResult<void> remove_locked(Session& tx, const RemoveSteps& op, const PeerStatements& sql, ReadRow& read_row,
                              std::string_view key_id, bool hard, Timestamp now) {
  auto stored = tx.one(store::same_steps(op.fetch), sql.live_locked, read_row, key_id);
  if (!stored) return fail(std::move(stored.error()));
  auto live = live_peer_or_not_found(key_id, std::move(*stored));
  if (!live) return fail(std::move(live.error()));
  if (hard) {
    auto count = tx.required(
        store::same_steps(op.count), sql.count_attestations, [](const auto& row) { return row.i64(0); }, key_id);
    if (!count) return fail(std::move(count.error()));
    if (auto ok = check_hard_remove(key_id, *count); !ok) return ok;
    auto deleted = tx.exec(store::same_steps(op.delete_key), sql.delete_key, key_id);
    if (!deleted) return fail(std::move(deleted.error()));
    return {};
  }
  if (auto ok = soft_remove_row(*live, now); !ok) return ok;
  auto updated = tx.exec(store::same_steps(op.update), sql.soft_remove, key_id, Dialect::time(*live->removed_at),
                         live->dizoziz_row_hash);
  if (!updated) return fail(std::move(updated.error()));
  return {};
}

template <class Dialect, class Session, class ReadRow, class Value>
DirResult<void> update_locked(Session& tx, const UpdateSteps& op, const PeerStatements& sql, ReadRow& read_row,
                              std::string_view key_id, const PeerFieldUpdate& update, const Value& value,
                              Timestamp now) {
  auto stored = tx.one(store::same_steps(op.fetch), sql.live_locked, read_row, key_id);
  if (!stored) return fail(std::move(stored.error()));
  auto live = live_peer_or_not_found(key_id, std::move(*stored));
  if (!live) return fail(std::move(live.error()));
  if (auto ok = apply_field_update(*live, update, now); !ok) return ok;
  auto updated = tx.exec(store::same_steps(op.update), sql.update_field[static_cast<std::size_t>(update.field)], key_id,
                         value, Dialect::time(live->updated_at), live->dizoziz_row_hash);
  if (!updated) return fail(std::move(updated.error()));
  return {};
}

}  // namespace quarn::federation::peer_rows
