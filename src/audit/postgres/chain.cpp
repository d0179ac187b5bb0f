// The audit-chain reads on PostgreSQL. A walk keeps one pooled client for all its batches; the
// listing and the tenant enumeration take one client for their one statement.
#include <string>

#include "audit/chain.hpp"
#include "audit/rows.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::rows {
namespace {

namespace pg = store::pg;

// An aggregate without GROUP BY answers exactly one row even for a tenant with no entries, and
// COALESCE turns that row's NULL into 0. The append starts chains at 1, so 0 can only mean an
// empty chain.
constexpr const char* kTail =
    "SELECT COALESCE(MAX(sequence_number), 0) AS tail FROM quarnvorn.audit_log WHERE tenant_id = $1";
// Each entry with the hash of its Merkle leaf, NULL when it has none.
const std::string kScan = fmt::fill(
    "SELECT {}, (SELECT l.leaf_hash FROM quarnvorn.merkle_leaves AS l WHERE l.tenant_id = $1 "
    "AND l.chain_event_id = audit_log.sequence_number) AS leaf_hash "
    "FROM quarnvorn.audit_log WHERE tenant_id = $1 AND sequence_number BETWEEN $2 AND $3 "
    "ORDER BY sequence_number ASC LIMIT $4",
    kPgAuditEntryColumns);
// EXISTS yields one non-null boolean whether or not leaves are present, so the read can demand a
// row and decode a plain bool.
constexpr const char* kHasLog =
    "SELECT EXISTS (SELECT 1 FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS kept";
// Bytewise order whatever the database's collation, as on SQLite.
constexpr const char* kTenants =
    "SELECT tenant_id FROM quarnvorn.audit_log GROUP BY tenant_id ORDER BY tenant_id COLLATE \"C\" ASC";

using Session = pg::PgSession<AuditError>;
using TextSession = pg::PgSession<std::string>;

// The class opens no transaction, so the tail probe, the log probe and each batch are separate
// statements. Entries appended between them can be seen by a later one, and a walk stays bounded
// only by the hi it passes.
class PgChainRows final : public ChainRows {
 public:
  PgChainRows(Session session, std::string tenant) : session_(std::move(session)), tenant_(std::move(tenant)) {}

  Result<std::int64_t, AuditError> tail() override {
    return session_.required(
        "verify_chain tail probe", kTail,
        [](const pg::PgRow& row) -> Result<std::int64_t, AuditError> {
          auto tail = row.i64("tail");
          if (!tail) return fail(AuditError::backend("decode tail: " + tail.error().display));
          return *tail;
        },
        tenant_);
  }

  Result<bool, AuditError> has_log() override {
    return session_.required(
        "verify_chain log probe", kHasLog,
        [](const pg::PgRow& row) -> Result<bool, AuditError> {
          auto kept = row.get<bool>("kept");
          if (!kept) return fail(AuditError::backend("decode kept: " + kept.error().display));
          return *kept;
        },
        tenant_);
  }

  // Both bounds are inclusive and limit caps the rows: on a chain without gaps, lo 1, hi 2500 and
  // limit 1000 give entries 1 to 1000. A missing sequence number is not reported here; the rows
  // simply skip it. After a decode failure the buffers hold the rows read before it.
  Result<void, AuditError> batch(std::int64_t lo, std::int64_t hi, std::int64_t limit, std::vector<AuditEntry>& out,
                                 std::vector<std::optional<std::vector<std::uint8_t>>>& leaves) override {
    // Decoded into the caller's buffers, which a walk reuses from batch to batch.
    out.clear();
    leaves.clear();
    auto rows = session_.rows("verify_chain scan", kScan, tenant_, lo, hi, limit);
    if (!rows) return fail(std::move(rows.error()));
    out.reserve(rows->size());
    leaves.reserve(rows->size());
    for (const pg::PgRow& r : *rows) {
      auto e = pg_row_to_audit_entry(r);
      if (!e) return fail(std::move(e.error()));
      // The outer result is the decode, the inner optional the SQL NULL of an entry without a
      // leaf. Both vectors are pushed only once entry and leaf have decoded, so leaves[i] belongs
      // to out[i].
      auto leaf = r.get<std::optional<pg::Bytes>>("leaf_hash");
      if (!leaf) return fail(AuditError::backend("decode leaf_hash: " + leaf.error().display));
      out.push_back(std::move(*e));
      leaves.push_back(std::move(*leaf));
    }
    return {};
  }

 private:
  Session session_;
  std::string tenant_;
};

}  // namespace

Result<std::unique_ptr<ChainRows>, AuditError> open_chain_rows(pg::PostgresBackend& b, std::string tenant_id) {
  auto session = Session::checkout(b, &pg_audit_failure);
  if (!session) return fail(std::move(session.error()));
  return std::unique_ptr<ChainRows>(std::make_unique<PgChainRows>(std::move(*session), std::move(tenant_id)));
}

Result<std::vector<std::string>, std::string> list_audit_tenants(pg::PostgresBackend& b) {
  auto session = TextSession::checkout(b);
  if (!session) return fail(std::move(session.error()));
  return session->all("list tenants", kTenants, [](const pg::PgRow& r) { return r.text(0); });
}

// Values are bound as parameters and only fixed column names enter the SQL text. Each value is
// pushed before its condition is written, so params.size() is its placeholder number: with
// actor_id alone set, the tenant is $1, the actor $2 and the limit $3.
Result<std::vector<AuditEntry>, AuditError> list_entries(pg::PostgresBackend& b, const ListQuery& q) {
  const AuditFilter& f = *q.filter;
  std::vector<pg::PgParam> params;
  // Ten is the fullest case: tenant, four equality filters, two time bounds, two cursor values and
  // the limit.
  params.reserve(10);
  params.push_back(pg::text(f.tenant_id));
  std::string where = "tenant_id = $1";
  for (auto [column, value] : {std::pair{"action_type", &f.action_type}, std::pair{"actor_id", &f.actor_id},
                               std::pair{"subject_kind", &f.subject_kind}, std::pair{"subject_id", &f.subject_id}}) {
    // An unset filter adds neither condition nor parameter, so the numbering stays without gaps.
    if (!*value) continue;
    params.push_back(pg::text(**value));
    fmt::fill_into(where, " AND {} = ${}", column, params.size());
  }
  if (f.recorded_after) {
    params.push_back(pg::timestamptz(f.recorded_after->to_sys_micros()));
    fmt::fill_into(where, " AND recorded_at >= ${}", params.size());
  }
  if (f.recorded_before) {
    params.push_back(pg::timestamptz(f.recorded_before->to_sys_micros()));
    fmt::fill_into(where, " AND recorded_at <= ${}", params.size());
  }
  // A cursor needs cursor_ts set along with cursor_id, as it is dereferenced unchecked. A
  // malformed id is refused before a client is taken from the pool.
  if (q.cursor_id) {
    auto id = pg::Uuid::parse(*q.cursor_id);
    if (!id) return fail(AuditError::invalid_argument("entry_id parse: " + *q.cursor_id));
    params.push_back(pg::timestamptz(q.cursor_ts->to_sys_micros()));
    params.push_back(pg::uuid(*id));
    // The row comparison follows the descending sort on the same two columns: the next page holds
    // earlier times, or the same time with a smaller entry_id. Entries sharing a timestamp are
    // therefore neither repeated nor skipped at a page boundary.
    fmt::fill_into(where, " AND (recorded_at, entry_id) < (${}, ${})", params.size() - 1, params.size());
  }
  params.push_back(pg::int8(q.limit));
  const std::string sql =
      fmt::fill("SELECT {} FROM quarnvorn.audit_log WHERE {} ORDER BY recorded_at DESC, entry_id DESC LIMIT ${}",
                kPgAuditEntryColumns, where, params.size());

  auto session = Session::checkout(b, &pg_audit_failure);
  if (!session) return fail(std::move(session.error()));
  return session->all("list_entries", sql, pg_row_to_audit_entry, params);
}

}  // namespace quarn::audit::rows
