// The ledgers on SQLite: quarnnode_credits_ledger and quarnnode_expertise_ledger. Contribution ids
// are lower-case hyphenated text; the write time is the engine's clock as RFC 3339 text with six
// fraction digits and "Z", read before the connection is locked. Stored times may also be SQLite's
// own "YYYY-MM-DD HH:MM:SS.SSS" (the column defaults), read as UTC.
#include <string>
#include <utility>

#include "quarnnode/ledgers/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::quarnnode::ledgers {
namespace {

using Session = store::SqliteSession<NodeStoreError>;
using store::SqliteRow;

// Gives the session one mapper for locking and statements alike, so the methods below see only
// NodeStoreError from it.
NodeStoreError map_failure(const store::SqliteFailure& f) {
  return NodeStoreError::from_graph(graph_sqlite_error(f.cause, f.op));
}

// The returned session holds the connection's lock for as long as it lives, so the scope of the
// variable that receives it decides how long other users of the connection wait.
Result<Session, NodeStoreError> open(store::SqliteBackend& b, std::string_view op) {
  return Session::lock(b, op, &map_failure);
}

// A stored time column; an unreadable one fails the read ("datetime parse: {} (raw={})").
Result<json::Timestamp, NodeStoreError> stored_time(std::string_view raw) {
  // A time that cannot be parsed is a backend error, so a damaged row is never reported as a
  // missing one.
  auto t = parse_db_datetime(raw);
  if (!t) return fail(NodeStoreError::backend(std::move(t.error())));
  return json::Timestamp::from_sys_micros(*t);
}

// The columns a row read gives, before its times are parsed.
struct RawRow {
  // `subject` stays empty when the row comes from the expertise table, which has no such column.
  std::string contributor_id, domain, language, subject;
  // Holds the balance of a credits row or the expertise of an expertise row, depending on which
  // reader filled it.
  double value = 0;
  // Filled by `expertise_columns` only; a credits row leaves it false.
  bool active = false;
  std::optional<std::string> contribution;
  // Kept as the stored text, so that no parsing happens while the connection is locked.
  std::string updated_at, created_at;
};

// The row's (last_updated_at, created_at), read after the connection is released.
Result<std::pair<json::Timestamp, json::Timestamp>, NodeStoreError> row_times(const RawRow& row) {
  // The update time is parsed first, so if both are unreadable the error speaks of that one. The
  // two halves of the pair have the same type, and the compiler would not catch them being
  // swapped.
  auto updated = stored_time(row.updated_at);
  if (!updated) return fail(std::move(updated.error()));
  auto created = stored_time(row.created_at);
  if (!created) return fail(std::move(created.error()));
  return std::pair<json::Timestamp, json::Timestamp>{*updated, *created};
}

// The indexes follow the select list of `kSqlCredits`, and a change to either must be made in
// both.
Result<RawRow, store::SqliteError> credits_columns(SqliteRow& r) {
  RawRow row;
  QUARN_LEDGER_TRY(row.contributor_id, r.text(0));
  QUARN_LEDGER_TRY(row.domain, r.text(1));
  QUARN_LEDGER_TRY(row.language, r.text(2));
  QUARN_LEDGER_TRY(row.subject, r.text(3));
  QUARN_LEDGER_TRY(row.value, r.f64(4));
  QUARN_LEDGER_TRY(row.contribution, r.opt_text(5));
  QUARN_LEDGER_TRY(row.updated_at, r.text(6));
  QUARN_LEDGER_TRY(row.created_at, r.text(7));
  return row;
}

Result<RawRow, store::SqliteError> expertise_columns(SqliteRow& r) {
  RawRow row;
  // SQLite has no boolean storage class, so the flag is read as an integer. Zero is false and any
  // other value is true: 1 and 2 both give an active row.
  std::int64_t active = 0;
  QUARN_LEDGER_TRY(row.contributor_id, r.text(0));
  QUARN_LEDGER_TRY(row.domain, r.text(1));
  QUARN_LEDGER_TRY(row.language, r.text(2));
  QUARN_LEDGER_TRY(row.value, r.f64(3));
  QUARN_LEDGER_TRY(active, r.i64(4));
  row.active = active != 0;
  // Here the update time comes before the contribution, the reverse of the credits columns, as
  // `kSqlExpertise` selects them.
  QUARN_LEDGER_TRY(row.updated_at, r.text(5));
  QUARN_LEDGER_TRY(row.contribution, r.opt_text(6));
  QUARN_LEDGER_TRY(row.created_at, r.text(7));
  return row;
}

}  // namespace

// The same members as the PostgreSQL specialisation, so `Store` can be instantiated over either;
// the table names carry a prefix where PostgreSQL has a schema, and parameters are numbered ?1
// onwards.
template <>
struct LedgerSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;

  static constexpr std::string_view kSqlCredits =
      "SELECT contributor_id, domain, language, subject, balance, last_update_contribution, last_updated_at, "
      "created_at FROM quarnnode_credits_ledger WHERE contributor_id = ?1 AND domain = ?2 AND language = ?3 AND "
      "subject = ?4";
  static constexpr std::string_view kSqlExpertise =
      "SELECT contributor_id, domain, language, expertise, is_active, last_updated_at, last_update_contribution, "
      "created_at FROM quarnnode_expertise_ledger WHERE contributor_id = ?1 AND domain = ?2 AND language = ?3";
  // ?7 is bound once and used twice, so a new row has equal update and creation times. On a
  // conflict `created_at` is not in the SET list: a row written at T1 and again at T2 keeps T1 as
  // its creation time and has T2 as its update time.
  static constexpr std::string_view kSqlUpsertCredits =
      "INSERT INTO quarnnode_credits_ledger (contributor_id, domain, language, subject, balance, "
      "last_update_contribution, last_updated_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT "
      "(contributor_id, domain, language, subject) DO UPDATE SET balance = excluded.balance, last_update_contribution "
      "= excluded.last_update_contribution, last_updated_at = excluded.last_updated_at";
  // Both the score and the active flag are replaced by each write. The conflict target must match
  // a unique key on these three columns, or SQLite refuses the statement.
  static constexpr std::string_view kSqlUpsertExpertise =
      "INSERT INTO quarnnode_expertise_ledger (contributor_id, domain, language, expertise, is_active, "
      "last_update_contribution, last_updated_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT "
      "(contributor_id, domain, language) DO UPDATE SET expertise = excluded.expertise, "
      "is_active = excluded.is_active, last_update_contribution = excluded.last_update_contribution, "
      "last_updated_at = excluded.last_updated_at";

  // The row read under the connection's lock, its times parsed once the lock is given back.
  static Result<std::optional<CreditsLedgerEntry>, NodeStoreError> read_credits(Backend& b, const CreditsKey& key) {
    // Declared outside the inner block so that the row outlives the session; the closing brace of
    // that block is what gives the lock back.
    std::optional<RawRow> raw;
    {
      auto s = open(b, "get_credits_ledger");
      if (!s) return fail(std::move(s.error()));
      auto row = s->one(store::StepNames::same("get_credits_ledger"), kSqlCredits, credits_columns, key.contributor_id,
                        key.domain, key.language, key.subject);
      if (!row) return fail(std::move(row.error()));
      // Moves the optional whole, so a lookup that found nothing stays empty and is told apart
      // below.
      raw = std::move(*row);
    }
    // A missing row returns before `row_times`, which needs a row to dereference.
    if (!raw) return std::optional<CreditsLedgerEntry>{};
    auto times = row_times(*raw);
    if (!times) return fail(std::move(times.error()));
    // Positional initialisation: the values must stand in the member order of CreditsLedgerEntry.
    // `raw` is spent afterwards.
    return std::optional<CreditsLedgerEntry>(CreditsLedgerEntry{
        std::move(raw->contributor_id), std::move(raw->domain), std::move(raw->language), std::move(raw->subject),
        raw->value, std::move(raw->contribution), times->first, times->second});
  }

  static Result<std::optional<ExpertiseLedgerEntry>, NodeStoreError> read_expertise(Backend& b,
                                                                                     std::string_view contributor_id,
                                                                                     std::string_view domain,
                                                                                     std::string_view language) {
    // The same two stages as `read_credits`: copy the columns out under the lock, then parse the
    // times without it.
    std::optional<RawRow> raw;
    {
      auto s = open(b, "get_expertise_ledger");
      if (!s) return fail(std::move(s.error()));
      auto row = s->one(store::StepNames::same("get_expertise_ledger"), kSqlExpertise, expertise_columns,
                        contributor_id, domain, language);
      if (!row) return fail(std::move(row.error()));
      raw = std::move(*row);
    }
    if (!raw) return std::optional<ExpertiseLedgerEntry>{};
    auto times = row_times(*raw);
    if (!times) return fail(std::move(times.error()));
    // The member order is not that of the credits entry: the update time comes before the
    // contribution, and the creation time is last.
    return std::optional<ExpertiseLedgerEntry>(ExpertiseLedgerEntry{
        std::move(raw->contributor_id), std::move(raw->domain), std::move(raw->language), raw->value, raw->active,
        times->first, std::move(raw->contribution), times->second});
  }

  // The write time is the engine's clock, read before the connection is locked.
  static Result<void, NodeStoreError> write_credits(Backend& b, const CreditsUpdate& u, const util::Uuid16& source) {
    // Any wait for the lock happens after this reading, so the stored time is when the write was
    // asked for, not when it ran.
    const std::string stamped = format_sqlite_time(store::now_utc().to_sys_micros());
    auto s = open(b, "update_credits_ledger");
    if (!s) return fail(std::move(s.error()));
    // The id is bound as `uuid_text` spells the parsed value, not as the caller wrote it. SQLite
    // compares text byte by byte by default, so a different spelling would not match the stored
    // contribution's id.
    auto n = s->exec(store::StepNames::same("update_credits_ledger"), kSqlUpsertCredits, u.contributor_id, u.domain,
                     u.language, u.subject, u.new_balance, util::uuid_text(source), stamped);
    if (!n) return fail(std::move(n.error()));
    return {};
  }

  static Result<void, NodeStoreError> write_expertise(Backend& b, const ExpertiseUpdate& u,
                                                      const util::Uuid16& source) {
    const std::string stamped = format_sqlite_time(store::now_utc().to_sys_micros());
    auto s = open(b, "update_expertise_ledger");
    if (!s) return fail(std::move(s.error()));
    // The flag is written as 1 or 0, the form that `expertise_columns` turns back into a boolean.
    auto n =
        s->exec(store::StepNames::same("update_expertise_ledger"), kSqlUpsertExpertise, u.contributor_id, u.domain,
                u.language, u.new_expertise, std::int64_t{u.new_active_tier ? 1 : 0}, util::uuid_text(source), stamped);
    if (!n) return fail(std::move(n.error()));
    return {};
  }
};

// The one place where the SQLite member bodies are emitted; store.hpp's extern declaration keeps
// other users from instantiating them.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::quarnnode::ledgers
