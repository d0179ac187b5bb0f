// The deny-list on PostgreSQL (store.hpp), in the order and with the names of sqlite.cpp: one pooled
// client per operation; the upsert locks the rule it reads.
#include "blackhole/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::blackhole::rows {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;
using Sql = pg::PgDialect;

constexpr std::string_view kList =
    "SELECT identity_hash, until, reason, added_at, hits, dizoziz_row_hash FROM quarnvorn.blackhole_rules "
    "ORDER BY added_at ASC, identity_hash ASC";
constexpr std::string_view kRemove = "DELETE FROM quarnvorn.blackhole_rules WHERE identity_hash = $1";
constexpr std::string_view kAddedAt =
    "SELECT added_at FROM quarnvorn.blackhole_rules WHERE identity_hash = $1 FOR UPDATE";
constexpr std::string_view kRevise =
    "UPDATE quarnvorn.blackhole_rules SET until = $2, reason = $3, dizoziz_row_hash = $4 WHERE identity_hash = $1";
// A rule inserted meanwhile by another first upsert is left alone here and revised on the next read.
constexpr std::string_view kInsert =
    "INSERT INTO quarnvorn.blackhole_rules (identity_hash, until, reason, added_at, hits, dizoziz_row_hash) "
    "VALUES ($1, $2, $3, $4, 0, $5) ON CONFLICT (identity_hash) DO NOTHING";
constexpr std::string_view kHit = "UPDATE quarnvorn.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1";
constexpr std::string_view kPrune = "DELETE FROM quarnvorn.blackhole_rules WHERE until IS NOT NULL AND until < $1";

RuleResult<Timestamp> read_added_at(const pg::PgRow& row) { return store::fed::pg_fed_col_datetime(row, "added_at"); }

}  // namespace

RuleResult<std::vector<BlackholeRecord>> list(pg::PostgresBackend& b) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  return s->all("blackhole_list", kList, federation::rows::pg_row_to_blackhole_record);
}

RuleResult<void> remove(pg::PostgresBackend& b, IdentityHash identity_hash) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec("blackhole_remove", kRemove, Sql::bytes(identity_hash));
  if (!n) return fail(std::move(n.error()));
  return {};
}

RuleResult<void> upsert(pg::PostgresBackend& b, IdentityHash identity_hash, const std::optional<Timestamp>& until,
                        const std::optional<std::string>& reason, Timestamp now) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  return s->transaction("blackhole_upsert begin tx", "blackhole_upsert commit", [&](Session& tx) -> RuleResult<void> {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto stored = tx.one("blackhole_upsert existence", kAddedAt, read_added_at, Sql::bytes(identity_hash));
      if (!stored) return fail(std::move(stored.error()));
      auto w = rule_write(identity_hash, until, reason, *stored, now);
      if (!w) return fail(std::move(w.error()));
      if (!w->insert) {
        auto n = tx.exec("blackhole_upsert update", kRevise, Sql::bytes(identity_hash), Sql::time(until), reason,
                         w->row_hash);
        if (!n) return fail(std::move(n.error()));
        return {};
      }
      auto n = tx.exec("blackhole_upsert insert", kInsert, Sql::bytes(identity_hash), Sql::time(until), reason,
                       w->added_at, w->row_hash);
      if (!n) return fail(std::move(n.error()));
      if (*n > 0) return {};
    }
    return fail(FederationError::backend("blackhole_upsert: the rule kept changing under the upsert"));
  });
}

RuleResult<void> record_hit(pg::PostgresBackend& b, IdentityHash identity_hash) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec("blackhole_record_hit", kHit, Sql::bytes(identity_hash));
  if (!n) return fail(std::move(n.error()));
  return {};
}

RuleResult<std::uint64_t> prune_expired(pg::PostgresBackend& b, Timestamp now) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec("blackhole_prune_expired", kPrune, now);
  if (!n) return fail(std::move(n.error()));
  return *n;
}

}  // namespace quarn::blackhole::rows
