// The audit lineage of a trace on SQLite: the locate and the walk, each under the connection's
// lease for its one statement.
#include "audit/proofs.hpp"
#include "audit/time.hpp"
#include "quarn/crypto/encoding.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::sqlite_body {
namespace {

using store::SqliteError;

// Ties on the sequence number go to the bytewise-smaller tenant id, as on PostgreSQL.
constexpr const char* kLocate =
    "SELECT tenant_id, sequence_number FROM quarnvorn_audit_log WHERE subject_id = ?1 "
    "ORDER BY sequence_number ASC, tenant_id ASC LIMIT 1";
constexpr const char* kWalk =
    "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash FROM quarnvorn_audit_log "
    "WHERE tenant_id = ?1 AND sequence_number BETWEEN 1 AND ?2 ORDER BY sequence_number ASC";

}  // namespace

Result<AuditChainProof, std::string> walk_audit_chain(store::SqliteConnection& c, std::string_view trace_id,
                                                      std::string& located_tenant) {
  AuditChainProof proof;
  proof.trace_id = std::string(trace_id);
  std::int64_t located_seq = 0;
  {
    auto lease = c.lock();
    if (!lease) return fail("prepare locate: " + lease.error().display());
    auto stmt = lease->prepare(kLocate);
    if (!stmt) return fail("prepare locate: " + stmt.error().display());
    if (auto b = stmt->bind_all(trace_id); !b) return fail("locate trace: " + b.error().display());
    auto more = stmt->step();
    if (!more) return fail("locate trace: " + more.error().display());
    if (!*more) return proof;
    auto tenant = stmt->text(0);
    if (!tenant) return fail("locate trace: " + tenant.error().display());
    auto seq = stmt->i64(1);
    if (!seq) return fail("locate trace: " + seq.error().display());
    located_tenant = std::move(*tenant);
    located_seq = *seq;
  }
  auto lease = c.lock();
  if (!lease) return fail("prepare walk: " + lease.error().display());
  auto stmt = lease->prepare(kWalk);
  if (!stmt) return fail("prepare walk: " + stmt.error().display());
  if (auto b = stmt->bind_all(located_tenant, located_seq); !b) return fail("walk query: " + b.error().display());
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail("walk row: " + more.error().display());
    if (!*more) break;
    AuditChainProofEntry e;
    auto seq = stmt->i64(0);
    if (!seq) return fail("walk row: " + seq.error().display());
    auto tenant = stmt->text(1);
    if (!tenant) return fail("walk row: " + tenant.error().display());
    auto action = stmt->text(2);
    if (!action) return fail("walk row: " + action.error().display());
    auto recorded = stmt->text(3);
    if (!recorded) return fail("walk row: " + recorded.error().display());
    auto entry_hash = stmt->blob_view(4);
    if (!entry_hash) return fail("walk row: " + entry_hash.error().display());
    auto prev_hash = stmt->blob_view(5);
    if (!prev_hash) return fail("walk row: " + prev_hash.error().display());
    auto ts = parse_db_time(*recorded);
    if (!ts) return fail("recorded_at parse: " + ts.error());
    e.sequence_number = *seq;
    e.tenant_id = std::move(*tenant);
    e.action_type = std::move(*action);
    e.timestamp = *ts;
    e.row_hash = crypto::hex_encode(*entry_hash);
    if (*seq != 1) e.prev_hash = crypto::hex_encode(*prev_hash);
    proof.entries.push_back(std::move(e));
  }
  return proof;
}

}  // namespace quarn::audit::sqlite_body
