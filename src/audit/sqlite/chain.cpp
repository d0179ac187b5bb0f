// The audit-chain reads on SQLite. Each statement runs under the connection's lease for as long as
// its rows are read; a walk takes the lease once per batch and checks the batch after giving it back.
#include <string>

#include "audit/chain.hpp"
#include "audit/rows.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::rows {
namespace {

using store::SqliteConnection;
using store::SqliteError;
using Session = store::SqliteSession<AuditError>;

// The scan's column after the twelve of the entry.
constexpr int kLeafColumn = 12;

const std::string kTail = "SELECT COALESCE(MAX(sequence_number), 0) FROM quarnvorn_audit_log WHERE tenant_id = ?1";
// Each entry with the hash of its Merkle leaf, NULL when it has none.
const std::string kScan = fmt::fill(
    "SELECT {}, (SELECT l.leaf_hash FROM merkle_leaves AS l WHERE l.tenant_id = ?1 "
    "AND l.chain_event_id = quarnvorn_audit_log.sequence_number) AS leaf_hash "
    "FROM quarnvorn_audit_log WHERE tenant_id = ?1 AND sequence_number BETWEEN ?2 AND ?3 "
    "ORDER BY sequence_number ASC LIMIT ?4",
    kAuditEntryColumns);
constexpr const char* kHasLog = "SELECT EXISTS (SELECT 1 FROM merkle_leaves WHERE tenant_id = ?1)";
// Bytewise order: the column's default collation is BINARY.
constexpr const char* kTenants = "SELECT DISTINCT tenant_id FROM quarnvorn_audit_log ORDER BY tenant_id ASC";

class SqliteChainRows final : public ChainRows {
 public:
  SqliteChainRows(std::shared_ptr<SqliteConnection> c, std::string tenant)
      : conn_(std::move(c)), tenant_(std::move(tenant)) {}

  Result<std::int64_t, AuditError> tail() override {
    constexpr std::string_view op = "verify_chain tail probe";
    auto session = Session::lock(*conn_, op, &sqlite_audit_failure);
    if (!session) return fail(std::move(session.error()));
    return session->required(op, kTail, [](store::SqliteRow& r) { return r.i64(0); }, tenant_);
  }

  Result<bool, AuditError> has_log() override {
    constexpr std::string_view op = "verify_chain log probe";
    auto session = Session::lock(*conn_, op, &sqlite_audit_failure);
    if (!session) return fail(std::move(session.error()));
    auto any = session->required(op, kHasLog, [](store::SqliteRow& r) { return r.i64(0); }, tenant_);
    if (!any) return fail(std::move(any.error()));
    return *any != 0;
  }

  Result<void, AuditError> batch(std::int64_t lo, std::int64_t hi, std::int64_t limit, std::vector<AuditEntry>& out,
                                 std::vector<std::optional<std::vector<std::uint8_t>>>& leaves) override {
    out.clear();
    leaves.clear();
    auto session = Session::lock(*conn_, "verify_chain prepare", &sqlite_audit_failure);
    if (!session) return fail(std::move(session.error()));
    return session->each(
        "verify_chain row", kScan,
        [&](store::SqliteRow& row) -> Result<void, AuditError> {
          auto e = sqlite_row_to_audit_entry(row);
          if (!e) return fail(std::move(e.error()));
          auto leaf = row.opt_blob(kLeafColumn);
          if (!leaf) return fail(AuditError::backend("decode leaf_hash: " + leaf.error().display()));
          out.push_back(std::move(*e));
          leaves.push_back(std::move(*leaf));
          return {};
        },
        tenant_, lo, hi, limit);
  }

 private:
  std::shared_ptr<SqliteConnection> conn_;
  std::string tenant_;
};

}  // namespace

Result<std::unique_ptr<ChainRows>, AuditError> open_chain_rows(store::SqliteBackend& b, std::string tenant_id) {
  return std::unique_ptr<ChainRows>(std::make_unique<SqliteChainRows>(b.connection(), std::move(tenant_id)));
}

Result<std::vector<std::string>, std::string> list_audit_tenants(store::SqliteBackend& b) {
  // Plain texts: "list tenants: ..." when the connection cannot be had, "tenant row: ..." for the
  // statement and its rows, each with SQLite's whole display text.
  using TextSession = store::SqliteSession<std::string>;
  auto session = TextSession::lock(b, "list tenants", &sqlite_text_failure);
  if (!session) return fail(std::move(session.error()));
  return session->all("tenant row", kTenants, [](store::SqliteRow& row) { return row.text(0); });
}

Result<std::vector<AuditEntry>, AuditError> list_entries(store::SqliteBackend& b, const ListQuery& q) {
  const AuditFilter& f = *q.filter;
  std::string where = "tenant_id = ?";
  for (auto [column, value] : {std::pair{"action_type", &f.action_type}, std::pair{"actor_id", &f.actor_id},
                               std::pair{"subject_kind", &f.subject_kind}, std::pair{"subject_id", &f.subject_id}}) {
    if (*value) fmt::fill_into(where, " AND {} = ?", column);
  }
  // The stored recorded_at is text of one fixed width, so text order is time order.
  auto as_text = [](const std::optional<json::Timestamp>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return format_sqlite_time(t->to_sys_micros());
  };
  const std::optional<std::string> after = as_text(f.recorded_after);
  const std::optional<std::string> before = as_text(f.recorded_before);
  const std::optional<std::string> cursor_ts = q.cursor_id ? as_text(q.cursor_ts) : std::nullopt;
  if (after) where += " AND recorded_at >= ?";
  if (before) where += " AND recorded_at <= ?";
  if (cursor_ts) where += " AND (recorded_at, entry_id) < (?, ?)";
  const std::string sql = fmt::fill(
      "SELECT {} FROM quarnvorn_audit_log WHERE {} ORDER BY recorded_at DESC, entry_id DESC LIMIT ?",
      kAuditEntryColumns, where);

  std::vector<store::SqlValue> values{std::string(f.tenant_id)};
  for (const std::optional<std::string>* v : {&f.action_type, &f.actor_id, &f.subject_kind, &f.subject_id, &after,
                                               &before, &cursor_ts, &q.cursor_id}) {
    if (*v) values.emplace_back(**v);
  }
  values.emplace_back(q.limit);
  auto session = Session::lock(b, "list_entries prepare", &sqlite_audit_failure);
  if (!session) return fail(std::move(session.error()));
  return session->all("list_entries row", sql, sqlite_row_to_audit_entry, values);
}

}  // namespace quarn::audit::rows
