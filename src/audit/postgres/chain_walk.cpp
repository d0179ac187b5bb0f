// The audit lineage of a trace on PostgreSQL: the locate and the walk, each on its own pooled
// client, given back before the next is taken.
#include "audit/proofs.hpp"
#include "quarn/crypto/encoding.hpp"
#include "store/postgres/session.hpp"

namespace quarn::audit::rows {
namespace {

namespace pg = store::pg;

// Ties on the sequence number go to the bytewise-smaller tenant id, as on SQLite.
constexpr const char* kLocate =
    "SELECT tenant_id, sequence_number FROM quarnvorn.audit_log WHERE subject_id = $1 "
    "ORDER BY sequence_number ASC, tenant_id COLLATE \"C\" ASC LIMIT 1";
// The bounds are inclusive, so a trace located at sequence 5 yields rows 1 to 5 in ascending order
// with the located entry last.
constexpr const char* kWalk =
    "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash FROM quarnvorn.audit_log "
    "WHERE tenant_id = $1 AND sequence_number BETWEEN 1 AND $2 ORDER BY sequence_number ASC";

using Session = pg::PgSession<std::string>;

// One step of the walk: an entry as the proof lists it.
Result<AuditChainProofEntry, pg::PgError> read_walk_entry(const pg::PgRow& r) {
  // Each column is decoded before anything is stored in the entry, and the first that fails ends
  // the read with its own error.
  AuditChainProofEntry e;
  auto seq = r.i64("sequence_number");
  if (!seq) return fail(std::move(seq.error()));
  auto tenant = r.text("tenant_id");
  if (!tenant) return fail(std::move(tenant.error()));
  auto action = r.text("action_type");
  if (!action) return fail(std::move(action.error()));
  auto recorded = r.timestamp("recorded_at");
  if (!recorded) return fail(std::move(recorded.error()));
  auto entry_hash = r.bytes("entry_hash");
  if (!entry_hash) return fail(std::move(entry_hash.error()));
  auto prev_hash = r.bytes("prev_hash");
  if (!prev_hash) return fail(std::move(prev_hash.error()));
  e.sequence_number = *seq;
  e.tenant_id = std::move(*tenant);
  e.action_type = std::move(*action);
  e.timestamp = json::Timestamp::from_sys_micros(*recorded);
  e.row_hash = crypto::hex_encode(*entry_hash);
  // The entry at sequence 1 has no predecessor, so its prev_hash stays unset and the JSON leaves
  // the member out. The column is still decoded above, so an unreadable prev_hash fails the walk
  // even on that row.
  if (*seq != 1) e.prev_hash = crypto::hex_encode(*prev_hash);
  return e;
}

}  // namespace

Result<AuditChainProof, std::string> walk_audit_chain(pg::PostgresBackend& b, std::string_view trace_id,
                                                      std::string& located_tenant) {
  AuditChainProof proof;
  proof.trace_id = std::string(trace_id);
  std::int64_t located_seq = 0;
  {
    // The braces end this session before the second checkout; without them one call would hold two
    // clients at once.
    auto session = Session::checkout(b);
    if (!session) return fail(std::move(session.error()));
    struct Located {
      std::string tenant;
      std::int64_t seq;
    };
    auto located = session->one("locate trace", kLocate, [](const pg::PgRow& r) -> Result<Located, pg::PgError> {
      auto tenant = r.text("tenant_id");
      if (!tenant) return fail(std::move(tenant.error()));
      auto seq = r.i64("sequence_number");
      if (!seq) return fail(std::move(seq.error()));
      return Located{std::move(*tenant), *seq};
    }, trace_id);
    if (!located) return fail(std::move(located.error()));
    // An unknown trace is a success with no entries, and located_tenant is left as the caller
    // passed it.
    if (!*located) return proof;
    // The tenant is both a bind value of the walk below and an output, which the caller uses to
    // look up the tenant's head.
    located_tenant = std::move((*located)->tenant);
    located_seq = (*located)->seq;
  }
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  // The upper bound was fixed by the locate, so entries appended between the two statements do not
  // show up in the result.
  auto entries = session->all("walk chain", kWalk, read_walk_entry, located_tenant, located_seq);
  if (!entries) return fail(std::move(entries.error()));
  proof.entries = std::move(*entries);
  return proof;
}

}  // namespace quarn::audit::rows
