// The audit lineage of a trace on SQLite: the locate and the walk, each under the connection's
// lease for its one statement.
#include "audit/proofs.hpp"
#include "audit/time.hpp"
#include "quarn/crypto/encoding.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::rows {
namespace {

using store::SqliteError;

// Ties on the sequence number go to the bytewise-smaller tenant id, as on PostgreSQL.
constexpr const char* kLocate =
    "SELECT tenant_id, sequence_number FROM quarnvorn_audit_log WHERE subject_id = ?1 "
    "ORDER BY sequence_number ASC, tenant_id ASC LIMIT 1";
// The bounds take in the tenant's chain from its first entry up to the located one, entries about
// other subjects included. A trace located at sequence 5 yields rows 1 to 5, oldest first, and the
// proof keeps that order.
constexpr const char* kWalk =
    "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash FROM quarnvorn_audit_log "
    "WHERE tenant_id = ?1 AND sequence_number BETWEEN 1 AND ?2 ORDER BY sequence_number ASC";

}  // namespace

// The locate picks the tenant and the upper sequence number, then the walk reads that tenant's
// rows up to it. The tenant goes out through `located_tenant`, which is also the walk's bound
// value. A trace with no entry is a success with an empty proof, and `located_tenant` then stays
// as the caller passed it.
Result<AuditChainProof, std::string> walk_audit_chain(store::SqliteBackend& b, std::string_view trace_id,
                                                      std::string& located_tenant) {
  AuditChainProof proof;
  proof.trace_id = std::string(trace_id);
  using Session = store::SqliteSession<std::string>;
  using Located = std::pair<std::string, std::int64_t>;
  std::int64_t located_seq = 0;
  {
    auto session = Session::lock(b, "prepare locate", &sqlite_text_failure);
    if (!session) return fail(std::move(session.error()));
    auto located = session->one(
        "locate trace", kLocate,
        [](store::SqliteRow& row) -> Result<Located, store::SqliteError> {
          auto tenant = row.text(0);
          if (!tenant) return fail(std::move(tenant.error()));
          auto seq = row.i64(1);
          if (!seq) return fail(std::move(seq.error()));
          return Located{std::move(*tenant), *seq};
        },
        trace_id);
    if (!located) return fail(std::move(located.error()));
    if (!*located) return proof;
    located_tenant = std::move((*located)->first);
    located_seq = (*located)->second;
  }
  // The locate's session ended with its block, so the lease is taken again here.
  auto session = Session::lock(b, "prepare walk", &sqlite_text_failure);
  if (!session) return fail(std::move(session.error()));
  constexpr std::string_view op = "walk row";
  auto walked = session->each(
      op, kWalk,
      [&](store::SqliteRow& row) -> Result<void, std::string> {
        auto seq = row.i64(0);
        auto tenant = row.text(1);
        auto action = row.text(2);
        auto recorded = row.text(3);
        // Both hashes are views into the row's memory, good only until the statement steps on; the
        // hex encoding below copies them within this callback.
        auto entry_hash = row.blob_view(4);
        auto prev_hash = row.blob_view(5);
        if (!seq) return fail(session->failure(op, seq.error()));
        if (!tenant) return fail(session->failure(op, tenant.error()));
        if (!action) return fail(session->failure(op, action.error()));
        if (!recorded) return fail(session->failure(op, recorded.error()));
        if (!entry_hash) return fail(session->failure(op, entry_hash.error()));
        if (!prev_hash) return fail(session->failure(op, prev_hash.error()));
        auto ts = parse_db_time(*recorded);
        if (!ts) return fail("recorded_at parse: " + ts.error());
        AuditChainProofEntry e;
        e.sequence_number = *seq;
        e.tenant_id = std::move(*tenant);
        e.action_type = std::move(*action);
        e.timestamp = *ts;
        e.row_hash = crypto::hex_encode(*entry_hash);
        // Entry 1 has no predecessor, so its `prev_hash` stays unset whatever the column holds;
        // entries 2 and up carry theirs. The column must still read as a blob on entry 1.
        if (*seq != 1) e.prev_hash = crypto::hex_encode(*prev_hash);
        proof.entries.push_back(std::move(e));
        return {};
      },
      located_tenant, located_seq);
  if (!walked) return fail(std::move(walked.error()));
  return proof;
}

}  // namespace quarn::audit::rows
