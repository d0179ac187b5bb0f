// The audit lineage of a trace on PostgreSQL: the locate and the walk, each on its own pooled
// client, given back before the next is taken.
#include "audit/proofs.hpp"
#include "quarn/crypto/encoding.hpp"

namespace quarn::audit::postgres_body {
namespace {

namespace pg = store::pg;

// Ties on the sequence number go to the bytewise-smaller tenant id, as on SQLite.
constexpr const char* kLocate =
    "SELECT tenant_id, sequence_number FROM quarnvorn.audit_log WHERE subject_id = $1 "
    "ORDER BY sequence_number ASC, tenant_id COLLATE \"C\" ASC LIMIT 1";
constexpr const char* kWalk =
    "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash FROM quarnvorn.audit_log "
    "WHERE tenant_id = $1 AND sequence_number BETWEEN 1 AND $2 ORDER BY sequence_number ASC";

}  // namespace

Result<AuditChainProof, std::string> walk_audit_chain(pg::PostgresBackend& b, std::string_view trace_id,
                                                      std::string& located_tenant) {
  AuditChainProof proof;
  proof.trace_id = std::string(trace_id);
  std::int64_t located_seq = 0;
  {
    auto client = b.checkout();
    if (!client) return fail("pool: " + client.error().display);
    auto row = (*client)->query_opt(kLocate, {pg::text(trace_id)});
    if (!row) return fail("locate trace: " + row.error().display);
    if (!*row) return proof;
    auto tenant = (*row)->text("tenant_id");
    if (!tenant) return fail("locate trace: " + tenant.error().display);
    auto seq = (*row)->i64("sequence_number");
    if (!seq) return fail("locate trace: " + seq.error().display);
    located_tenant = std::move(*tenant);
    located_seq = *seq;
  }
  auto client = b.checkout();
  if (!client) return fail("pool: " + client.error().display);
  auto rows = (*client)->query(kWalk, {pg::text(located_tenant), pg::int8(located_seq)});
  if (!rows) return fail("walk chain: " + rows.error().display);
  proof.entries.reserve(rows->size());
  for (const pg::PgRow& r : *rows) {
    AuditChainProofEntry e;
    auto seq = r.i64("sequence_number");
    if (!seq) return fail("walk chain: " + seq.error().display);
    auto tenant = r.text("tenant_id");
    if (!tenant) return fail("walk chain: " + tenant.error().display);
    auto action = r.text("action_type");
    if (!action) return fail("walk chain: " + action.error().display);
    auto recorded = r.timestamp("recorded_at");
    if (!recorded) return fail("walk chain: " + recorded.error().display);
    auto entry_hash = r.bytes("entry_hash");
    if (!entry_hash) return fail("walk chain: " + entry_hash.error().display);
    auto prev_hash = r.bytes("prev_hash");
    if (!prev_hash) return fail("walk chain: " + prev_hash.error().display);
    e.sequence_number = *seq;
    e.tenant_id = std::move(*tenant);
    e.action_type = std::move(*action);
    e.timestamp = json::Timestamp::from_micros(recorded->time_since_epoch().count());
    e.row_hash = crypto::hex_encode(*entry_hash);
    if (*seq != 1) e.prev_hash = crypto::hex_encode(*prev_hash);
    proof.entries.push_back(std::move(e));
  }
  return proof;
}

}  // namespace quarn::audit::postgres_body
