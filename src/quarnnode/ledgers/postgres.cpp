// The ledgers on PostgreSQL: quarnnode.credits_ledger and quarnnode.expertise_ledger, contribution
// ids as uuid (read back as their lower-case hyphenated text), times timestamptz; the write time is
// the server's NOW(). One pooled client per call, taken once.
#include <string>

#include "quarnnode/ledgers/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"

namespace quarn::quarnnode::ledgers {
namespace {

namespace pg = store::pg;
using pg::PgRow;
using Session = pg::PgSession<NodeStoreError>;

// Passed to the session at checkout, so a failed checkout or statement already arrives as a
// NodeStoreError and the methods below hand it on without translating it.
NodeStoreError map_failure(const pg::PgFailure& f) { return NodeStoreError::from_graph(graph_pg_error(f.cause, f.op)); }

// The label is the fixed text "pool", whichever ledger operation asked for the client; the
// statements carry their own operation names.
Result<Session, NodeStoreError> open(pg::PostgresBackend& b) { return Session::checkout(b, &map_failure, "pool"); }

// Times arrive as a microsecond count, so there is no text to parse here, unlike in the SQLite
// rows.
json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

// Columns are read by position, so the indexes must follow the select list of `kSqlCredits`. A
// column added in the middle of that list shifts each index after it.
Result<CreditsLedgerEntry, pg::PgError> credits_row(const PgRow& r) {
  CreditsLedgerEntry e;
  // One scratch value serves both times. It has to be converted into `last_updated_at` before the
  // second read overwrites it, or both fields would hold `created_at`.
  pg::Timestamp t{};
  QUARN_LEDGER_TRY(e.contributor_id, r.text(0));
  QUARN_LEDGER_TRY(e.domain, r.text(1));
  QUARN_LEDGER_TRY(e.language, r.text(2));
  QUARN_LEDGER_TRY(e.subject, r.text(3));
  QUARN_LEDGER_TRY(e.balance, r.f64(4));
  // The contribution may be null in the table, hence the optional read; the `::text` cast in the
  // query is what makes the uuid readable as text.
  QUARN_LEDGER_TRY(e.last_update_contribution, r.opt_text(5));
  QUARN_LEDGER_TRY(t, r.timestamp(6));
  e.last_updated_at = from_pg(t);
  QUARN_LEDGER_TRY(t, r.timestamp(7));
  e.created_at = from_pg(t);
  return e;
}

// The order differs from the credits row: here the update time is column 5 and the contribution
// column 6, as `kSqlExpertise` selects them.
Result<ExpertiseLedgerEntry, pg::PgError> expertise_row(const PgRow& r) {
  ExpertiseLedgerEntry e;
  pg::Timestamp t{};
  QUARN_LEDGER_TRY(e.contributor_id, r.text(0));
  QUARN_LEDGER_TRY(e.domain, r.text(1));
  QUARN_LEDGER_TRY(e.language, r.text(2));
  QUARN_LEDGER_TRY(e.expertise, r.f64(3));
  QUARN_LEDGER_TRY(e.is_active, r.boolean(4));
  QUARN_LEDGER_TRY(t, r.timestamp(5));
  e.last_updated_at = from_pg(t);
  QUARN_LEDGER_TRY(e.last_update_contribution, r.opt_text(6));
  QUARN_LEDGER_TRY(t, r.timestamp(7));
  e.created_at = from_pg(t);
  return e;
}

}  // namespace

// Supplies the PostgreSQL statements under the same member names as the SQLite specialisation. It
// must be declared before the `Store` instantiation at the end, which would otherwise not see it.
template <>
struct LedgerSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;

  static constexpr std::string_view kSqlCredits =
      "SELECT contributor_id, domain, language, subject, balance, last_update_contribution::text, last_updated_at, "
      "created_at FROM quarnnode.credits_ledger WHERE contributor_id = $1 AND domain = $2 AND language = $3 AND "
      "subject = $4";
  static constexpr std::string_view kSqlExpertise =
      "SELECT contributor_id, domain, language, expertise, is_active, last_updated_at, last_update_contribution::text, "
      "created_at FROM quarnnode.expertise_ledger WHERE contributor_id = $1 AND domain = $2 AND language = $3";
  // Replaces the balance and does not add to it: a row at 5 upserted with 3 ends at 3.
  // `created_at` is absent from both the column list and the SET list, so a new row takes the
  // column's default and an existing row keeps its first time.
  static constexpr std::string_view kSqlUpsertCredits =
      "INSERT INTO quarnnode.credits_ledger (contributor_id, domain, language, subject, balance, "
      "last_update_contribution, last_updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW()) ON CONFLICT (contributor_id, "
      "domain, language, subject) DO UPDATE SET balance = EXCLUDED.balance, last_update_contribution = "
      "EXCLUDED.last_update_contribution, last_updated_at = NOW()";
  // The conflict target needs a unique index or key on exactly these three columns, or PostgreSQL
  // rejects the statement.
  static constexpr std::string_view kSqlUpsertExpertise =
      "INSERT INTO quarnnode.expertise_ledger (contributor_id, domain, language, expertise, is_active, "
      "last_update_contribution, last_updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW()) ON CONFLICT (contributor_id, "
      "domain, language) DO UPDATE SET expertise = EXCLUDED.expertise, is_active = EXCLUDED.is_active, "
      "last_update_contribution = EXCLUDED.last_update_contribution, last_updated_at = NOW()";

  static Result<std::optional<CreditsLedgerEntry>, NodeStoreError> read_credits(Backend& b, const CreditsKey& key) {
    auto s = open(b);
    if (!s) return fail(std::move(s.error()));
    // The arguments after the row reader bind to $1 to $4 in order. No matching row is an empty
    // optional, not an error.
    return s->one("get_credits_ledger", kSqlCredits, credits_row, key.contributor_id, key.domain, key.language,
                  key.subject);
  }

  static Result<std::optional<ExpertiseLedgerEntry>, NodeStoreError> read_expertise(Backend& b,
                                                                                     std::string_view contributor_id,
                                                                                     std::string_view domain,
                                                                                     std::string_view language) {
    auto s = open(b);
    if (!s) return fail(std::move(s.error()));
    return s->one("get_expertise_ledger", kSqlExpertise, expertise_row, contributor_id, domain, language);
  }

  // The write time is the server's NOW().
  static Result<void, NodeStoreError> write_credits(Backend& b, const CreditsUpdate& u, const util::Uuid16& source) {
    auto s = open(b);
    if (!s) return fail(std::move(s.error()));
    // The id is bound as a uuid to suit its column, not as the caller's text. The result in `n` is
    // tested for failure only, so inserting and updating count equally as success.
    auto n = s->exec("update_credits_ledger", kSqlUpsertCredits, u.contributor_id, u.domain, u.language, u.subject,
                     u.new_balance, pg::Uuid{source});
    if (!n) return fail(std::move(n.error()));
    return {};
  }

  static Result<void, NodeStoreError> write_expertise(Backend& b, const ExpertiseUpdate& u,
                                                      const util::Uuid16& source) {
    auto s = open(b);
    if (!s) return fail(std::move(s.error()));
    // The tier flag binds directly as a boolean for $5, where SQLite needs an integer.
    auto n = s->exec("update_expertise_ledger", kSqlUpsertExpertise, u.contributor_id, u.domain, u.language,
                     u.new_expertise, u.new_active_tier, pg::Uuid{source});
    if (!n) return fail(std::move(n.error()));
    return {};
  }
};

// Emits the member bodies that store.hpp declares as an extern template; without this line their
// users would fail to link.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::quarnnode::ledgers
