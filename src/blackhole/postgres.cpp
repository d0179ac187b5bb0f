// The deny-list on PostgreSQL, in the order and with the names of sqlite.cpp: one pooled client per
// operation; the upsert locks the rule it reads.
#include "blackhole/bodies.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::blackhole {

template <>
struct RuleSql<engine::PostgresDialect> : store::pg::PgDialect {
  using Session = store::pg::PgSession<FederationError>;

  static constexpr std::string_view kOpList = "blackhole_list";
  static constexpr std::string_view kOpRemove = "blackhole_remove";
  static constexpr std::string_view kOpUpsertBegin = "blackhole_upsert begin tx";
  static constexpr std::string_view kOpUpsertCommit = "blackhole_upsert commit";
  static constexpr std::string_view kOpUpsertRead = "blackhole_upsert existence";
  static constexpr std::string_view kOpUpsertRevise = "blackhole_upsert update";
  static constexpr std::string_view kOpUpsertInsert = "blackhole_upsert insert";
  static constexpr std::string_view kOpRecordHit = "blackhole_record_hit";
  static constexpr std::string_view kOpPrune = "blackhole_prune_expired";

  static constexpr std::string_view kSqlList =
      "SELECT identity_hash, until, reason, added_at, hits, dizoziz_row_hash FROM quarnvorn.blackhole_rules "
      "ORDER BY added_at ASC, identity_hash ASC";
  static constexpr std::string_view kSqlRemove = "DELETE FROM quarnvorn.blackhole_rules WHERE identity_hash = $1";
  static constexpr std::string_view kSqlAddedAt =
      "SELECT added_at FROM quarnvorn.blackhole_rules WHERE identity_hash = $1 FOR UPDATE";
  static constexpr std::string_view kSqlRevise =
      "UPDATE quarnvorn.blackhole_rules SET until = $2, reason = $3, dizoziz_row_hash = $4 WHERE identity_hash = $1";
  // A rule inserted meanwhile by another first upsert is left alone here and revised on the next read.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnvorn.blackhole_rules (identity_hash, until, reason, added_at, hits, dizoziz_row_hash) "
      "VALUES ($1, $2, $3, $4, 0, $5) ON CONFLICT (identity_hash) DO NOTHING";
  static constexpr std::string_view kSqlHit =
      "UPDATE quarnvorn.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1";
  static constexpr std::string_view kSqlPrune =
      "DELETE FROM quarnvorn.blackhole_rules WHERE until IS NOT NULL AND until < $1";

  // A pooled client; its checkout failure carries its own complete text, so no step name is used.
  static Result<Session, FederationError> open(Backend& b, std::string_view) { return Session::checkout_with_retry(b); }

  static Result<BlackholeRecord, FederationError> decode(const store::pg::PgRow& row) {
    return federation::rows::pg_row_to_blackhole_record(row);
  }
  static RuleResult<Timestamp> read_added_at(const store::pg::PgRow& row) {
    return store::fed::pg_fed_col_datetime(row, "added_at");
  }

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::blackhole
