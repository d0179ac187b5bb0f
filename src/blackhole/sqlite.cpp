// The deny-list on SQLite: statements, bindings and row decoding (store.hpp). Times are stored as
// RFC 3339 text with "+00:00" and only the fraction digits needed; with every value in that one
// shape, text order is time order, which the prune's comparison relies on.
#include "blackhole/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::blackhole::rows {
namespace {

using Session = store::SqliteSession<FederationError>;
using Sql = store::SqliteDialect;

constexpr const char* kList =
    "SELECT identity_hash, until, reason, added_at, hits, dizoziz_row_hash FROM blackhole_rules "
    "ORDER BY added_at ASC, identity_hash ASC";
constexpr const char* kRemove = "DELETE FROM blackhole_rules WHERE identity_hash = ?1";
constexpr const char* kAddedAt = "SELECT added_at FROM blackhole_rules WHERE identity_hash = ?1";
constexpr const char* kRevise =
    "UPDATE blackhole_rules SET until = ?2, reason = ?3, dizoziz_row_hash = ?4 WHERE identity_hash = ?1";
constexpr const char* kInsert =
    "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, dizoziz_row_hash) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)";
constexpr const char* kHit = "UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1";
constexpr const char* kPrune = "DELETE FROM blackhole_rules WHERE until IS NOT NULL AND until < ?1";

Result<Timestamp, store::SqliteError> read_added_at(store::SqliteRow& row) {
  auto text = row.text(0);
  if (!text) return fail(std::move(text.error()));
  return store::fed::sqlite_stored_time(std::string_view(*text));
}

}  // namespace

RuleResult<std::vector<BlackholeRecord>> list(store::SqliteBackend& b) {
  auto s = Session::lock(b, "blackhole_list sqlite");
  if (!s) return fail(std::move(s.error()));
  return s->all("blackhole_list sqlite", kList, federation::rows::sqlite_row_to_blackhole_record);
}

RuleResult<void> remove(store::SqliteBackend& b, IdentityHash identity_hash) {
  auto s = Session::lock(b, "blackhole_remove sqlite");
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec("blackhole_remove sqlite", kRemove, Sql::bytes(identity_hash));
  if (!n) return fail(std::move(n.error()));
  return {};
}

RuleResult<void> upsert(store::SqliteBackend& b, IdentityHash identity_hash, const std::optional<Timestamp>& until,
                        const std::optional<std::string>& reason, Timestamp now) {
  constexpr std::string_view op = "blackhole_upsert sqlite";
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(op, [&](Session& tx) -> RuleResult<void> {
    auto stored = tx.one(op, kAddedAt, read_added_at, Sql::bytes(identity_hash));
    if (!stored) return fail(std::move(stored.error()));
    auto w = rule_write(identity_hash, until, reason, *stored, now);
    if (!w) return fail(std::move(w.error()));
    auto n = w->insert ? tx.exec(op, kInsert, Sql::bytes(identity_hash), Sql::time(until), reason,
                                 Sql::time(w->added_at), w->row_hash)
                       : tx.exec(op, kRevise, Sql::bytes(identity_hash), Sql::time(until), reason, w->row_hash);
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

RuleResult<void> record_hit(store::SqliteBackend& b, IdentityHash identity_hash) {
  auto s = Session::lock(b, "blackhole_record_hit sqlite");
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec("blackhole_record_hit sqlite", kHit, Sql::bytes(identity_hash));
  if (!n) return fail(std::move(n.error()));
  return {};
}

RuleResult<std::uint64_t> prune_expired(store::SqliteBackend& b, Timestamp now) {
  const std::string bound = Sql::time(now);
  auto s = Session::lock(b, "blackhole_prune_expired sqlite");
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec("blackhole_prune_expired sqlite", kPrune, bound);
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint64_t>(*n);
}

}  // namespace quarn::blackhole::rows
