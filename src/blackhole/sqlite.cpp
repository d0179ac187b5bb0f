// The deny-list on SQLite: statements, step names, binders and the row decoder. Times are stored as
// RFC 3339 text with "+00:00" and only the fraction digits needed; with every value in that one
// shape, text order is time order, which the prune's comparison relies on.
#include "blackhole/bodies.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::blackhole {

template <>
struct RuleSql<engine::SqliteDialect> : store::SqliteDialect {
  using Session = store::SqliteSession<FederationError>;

  static constexpr std::string_view kOpList = "blackhole_list sqlite";
  static constexpr std::string_view kOpRemove = "blackhole_remove sqlite";
  static constexpr std::string_view kOpUpsertBegin = "blackhole_upsert sqlite";
  static constexpr std::string_view kOpUpsertRead = kOpUpsertBegin;
  static constexpr std::string_view kOpUpsertRevise = kOpUpsertBegin;
  static constexpr std::string_view kOpUpsertInsert = kOpUpsertBegin;
  static constexpr std::string_view kOpRecordHit = "blackhole_record_hit sqlite";
  static constexpr std::string_view kOpPrune = "blackhole_prune_expired sqlite";

  static constexpr std::string_view kSqlList =
      "SELECT identity_hash, until, reason, added_at, hits, dizoziz_row_hash FROM blackhole_rules "
      "ORDER BY added_at ASC, identity_hash ASC";
  static constexpr std::string_view kSqlRemove = "DELETE FROM blackhole_rules WHERE identity_hash = ?1";
  static constexpr std::string_view kSqlAddedAt = "SELECT added_at FROM blackhole_rules WHERE identity_hash = ?1";
  static constexpr std::string_view kSqlRevise =
      "UPDATE blackhole_rules SET until = ?2, reason = ?3, dizoziz_row_hash = ?4 WHERE identity_hash = ?1";
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, dizoziz_row_hash) "
      "VALUES (?1, ?2, ?3, ?4, 0, ?5)";
  static constexpr std::string_view kSqlHit = "UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1";
  static constexpr std::string_view kSqlPrune = "DELETE FROM blackhole_rules WHERE until IS NOT NULL AND until < ?1";

  static Result<Session, FederationError> open(const Backend& b, std::string_view op) { return Session::lock(b, op); }

  static Result<BlackholeRecord, store::SqliteError> decode(const store::SqliteRow& row) {
    return federation::rows::sqlite_row_to_blackhole_record(row);
  }
  static Result<Timestamp, store::SqliteError> read_added_at(store::SqliteRow& row) {
    auto text = row.text(0);
    if (!text) return fail(std::move(text.error()));
    return store::fed::sqlite_stored_time(std::string_view(*text));
  }

  // The read and the write under one BEGIN IMMEDIATE, named by the upsert's one step name.
  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsertBegin, std::forward<F>(fn));
  }
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::blackhole
