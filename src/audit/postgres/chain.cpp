// The audit-chain reads on PostgreSQL. A walk keeps one pooled client for all its batches; the
// listing and the tenant enumeration take one client for their one statement.
#include <string>

#include "audit/chain.hpp"
#include "audit/rows.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::postgres_body {
namespace {

namespace pg = store::pg;

constexpr const char* kTail =
    "SELECT COALESCE(MAX(sequence_number), 0) AS tail FROM quarnvorn.audit_log WHERE tenant_id = $1";
const std::string kScan = fmt::fill(
    "SELECT {} FROM quarnvorn.audit_log WHERE tenant_id = $1 AND sequence_number BETWEEN $2 AND $3 "
    "ORDER BY sequence_number ASC LIMIT $4",
    kPgAuditEntryColumns);
// Bytewise order whatever the database's collation, as on SQLite.
constexpr const char* kTenants =
    "SELECT tenant_id FROM quarnvorn.audit_log GROUP BY tenant_id ORDER BY tenant_id COLLATE \"C\" ASC";

class PgChainRows final : public ChainRows {
 public:
  PgChainRows(pg::PooledClient client, std::string tenant) : client_(std::move(client)), tenant_(std::move(tenant)) {}

  Result<std::int64_t, AuditError> tail() override {
    auto row = client_->query_one(kTail, {pg::text(tenant_)});
    if (!row) return fail(map_pg_audit_error(row.error(), "verify_chain tail probe"));
    auto tail = row->i64("tail");
    if (!tail) return fail(AuditError::backend("decode tail: " + tail.error().display));
    return *tail;
  }

  Result<void, AuditError> batch(std::int64_t lo, std::int64_t hi, std::int64_t limit,
                                 std::vector<AuditEntry>& out) override {
    out.clear();
    auto rows = client_->query(kScan, {pg::text(tenant_), pg::int8(lo), pg::int8(hi), pg::int8(limit)});
    if (!rows) return fail(map_pg_audit_error(rows.error(), "verify_chain scan"));
    out.reserve(rows->size());
    for (const pg::PgRow& r : *rows) {
      auto e = pg_row_to_audit_entry(r);
      if (!e) return fail(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    return {};
  }

 private:
  pg::PooledClient client_;
  std::string tenant_;
};

}  // namespace

Result<std::unique_ptr<ChainRows>, AuditError> open_chain_rows(pg::PostgresBackend& b, std::string tenant_id) {
  auto client = b.checkout();
  if (!client) return fail(AuditError::backend("pool: " + client.error().display));
  return std::unique_ptr<ChainRows>(std::make_unique<PgChainRows>(std::move(*client), std::move(tenant_id)));
}

Result<std::vector<std::string>, std::string> list_audit_tenants(pg::PostgresBackend& b) {
  auto client = b.checkout();
  if (!client) return fail("pool: " + client.error().display);
  auto rows = (*client)->query(kTenants);
  if (!rows) return fail("list tenants: " + rows.error().display);
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const pg::PgRow& r : *rows) {
    auto t = r.text(0);
    if (!t) return fail("list tenants: " + t.error().display);
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<AuditEntry>, AuditError> list_entries(pg::PostgresBackend& b, const ListQuery& q) {
  const AuditFilter& f = *q.filter;
  std::vector<pg::PgParam> params;
  params.reserve(10);
  params.push_back(pg::text(f.tenant_id));
  std::string where = "tenant_id = $1";
  for (auto [column, value] : {std::pair{"action_type", &f.action_type}, std::pair{"actor_id", &f.actor_id},
                               std::pair{"subject_kind", &f.subject_kind}, std::pair{"subject_id", &f.subject_id}}) {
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
  if (q.cursor_id) {
    auto id = pg::Uuid::parse(*q.cursor_id);
    if (!id) return fail(AuditError::invalid_argument("entry_id parse: " + *q.cursor_id));
    params.push_back(pg::timestamptz(q.cursor_ts->to_sys_micros()));
    params.push_back(pg::uuid(*id));
    fmt::fill_into(where, " AND (recorded_at, entry_id) < (${}, ${})", params.size() - 1, params.size());
  }
  params.push_back(pg::int8(q.limit));
  const std::string sql =
      fmt::fill("SELECT {} FROM quarnvorn.audit_log WHERE {} ORDER BY recorded_at DESC, entry_id DESC LIMIT ${}",
                kPgAuditEntryColumns, where, params.size());

  auto client = b.checkout();
  if (!client) return fail(AuditError::backend("pool: " + client.error().display));
  auto rows = (*client)->query(sql, pg::Params(params));
  if (!rows) return fail(map_pg_audit_error(rows.error(), "list_entries"));
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (const pg::PgRow& r : *rows) {
    auto e = pg_row_to_audit_entry(r);
    if (!e) return fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace quarn::audit::postgres_body
