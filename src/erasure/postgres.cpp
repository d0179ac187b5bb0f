// The PostgreSQL bodies of the trace erasures: one pooled client (one attempt, no retry), one
// transaction. The deleted events' ids and trace ids come back from the DELETE itself (RETURNING),
// and the calls and detections are deleted from those, so an event another writer adds meanwhile
// neither loses its calls nor is missed. Each failing step names itself.
#include <set>

#include "erasure/bodies.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "store/postgres/session.hpp"

namespace quarn::erasure::pg_body {

using errors::StoreError;
using store::pg::PgParam;
using store::pg::PgRow;
namespace pg = store::pg;

namespace {

using Session = pg::PgSession<StoreError>;

constexpr std::string_view kDeleteKeyEvents =
    "DELETE FROM quarnvorn.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2 RETURNING event_id, trace_id";
constexpr std::string_view kDeleteAgentEvents =
    "DELETE FROM quarnvorn.trace_events WHERE agent_id_hash = $1 RETURNING event_id, trace_id";
// The calls of the deleted events, and the calls left on a trace none of whose events remains.
constexpr std::string_view kDeleteCalls =
    "DELETE FROM quarnvorn.trace_llm_calls AS lc WHERE lc.parent_event_id = ANY($1::text[]::bigint[]) OR "
    "(lc.trace_id = ANY($2::text[]) AND NOT EXISTS (SELECT 1 FROM quarnvorn.trace_events AS e WHERE e.trace_id = "
    "lc.trace_id))";
constexpr std::string_view kTombstoneDetections =
    "UPDATE quarnvorn_derived.detection_events AS d SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, "
    "erased_at = $2 WHERE d.trace_id = ANY($1::text[]) AND d.erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
    "quarnvorn.trace_events AS e WHERE e.trace_id = d.trace_id)";
constexpr std::string_view kAgentKeys =
    "SELECT key_id FROM quarnvorn.federation_keys WHERE identity_type = 'agent' AND identity_ref = $1 AND key_id = $2";
constexpr std::string_view kDeleteRevocationsOf =
    "DELETE FROM quarnvorn.federation_revocations WHERE revoked_key_id = ANY($1::text[])";
constexpr std::string_view kDeleteAttestations =
    "DELETE FROM quarnvorn.federation_attestations WHERE attesting_key_id = ANY($1::text[]) OR attested_key_id = "
    "ANY($1::text[]) OR scrub_key_id = ANY($1::text[])";
constexpr std::string_view kDeleteKeys = "DELETE FROM quarnvorn.federation_keys WHERE key_id = ANY($1::text[])";

struct Deleted {
  std::vector<std::string> event_ids;  // decimal texts, bound as one array
  std::vector<std::string> trace_ids;
  std::uint64_t count = 0;
};

Result<Deleted, StoreError> delete_events(Session& tx, std::string_view sql, std::span<const PgParam> params) {
  auto rows = tx.conn().query(sql, params);
  if (!rows) return fail(tx.failure("delete trace_events", rows.error()));
  Deleted out;
  std::set<std::string> traces;
  for (const PgRow& row : *rows) {
    auto id = row.i64(0);
    if (!id) return fail(StoreError::backend(id.error().display));
    auto trace = row.text(1);
    if (!trace) return fail(StoreError::backend(trace.error().display));
    out.event_ids.push_back(std::to_string(*id));
    traces.insert(std::move(*trace));
  }
  out.count = rows->size();
  out.trace_ids.assign(traces.begin(), traces.end());
  return out;
}

Result<std::uint64_t, StoreError> delete_calls(Session& tx, const Deleted& d) {
  if (d.event_ids.empty()) return std::uint64_t{0};
  const PgParam params[] = {pg::text_array(d.event_ids), pg::text_array(d.trace_ids)};
  auto n = tx.conn().execute(kDeleteCalls, params);
  if (!n) return fail(tx.failure("delete trace_llm_calls", n.error()));
  return *n;
}

}  // namespace

Result<TraceDeletionSummary, StoreError> delete_for_key(pg::PostgresBackend& b, std::string_view agent,
                                                        std::string_view key, bool include_federation_key) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  return session->transaction("begin tx", "commit dsar tx", [&](Session& tx) -> Result<TraceDeletionSummary, StoreError> {
    TraceDeletionSummary out;
    const PgParam pair[] = {pg::text(agent), pg::text(key)};
    auto deleted = delete_events(tx, kDeleteKeyEvents, pair);
    if (!deleted) return fail(std::move(deleted.error()));
    out.trace_events_deleted = deleted->count;
    auto calls = delete_calls(tx, *deleted);
    if (!calls) return fail(std::move(calls.error()));
    out.trace_llm_calls_deleted = *calls;
    if (!include_federation_key) return out;
    auto rows = tx.conn().query(kAgentKeys, pair);
    if (!rows) return fail(tx.failure("collect target_key_ids", rows.error()));
    std::vector<std::string> keys;
    for (const PgRow& row : *rows) {
      auto k = row.text(0);
      if (!k) return fail(StoreError::backend(k.error().display));
      keys.push_back(std::move(*k));
    }
    if (keys.empty()) return out;
    const PgParam ids[] = {pg::text_array(keys)};
    auto revocations = tx.conn().execute(kDeleteRevocationsOf, ids);
    if (!revocations) return fail(tx.failure("delete federation_revocations", revocations.error()));
    auto attestations = tx.conn().execute(kDeleteAttestations, ids);
    if (!attestations) return fail(tx.failure("delete federation_attestations", attestations.error()));
    auto removed = tx.conn().execute(kDeleteKeys, ids);
    if (!removed) return fail(tx.failure("delete federation_keys", removed.error()));
    out.federation_revocations_deleted = *revocations;
    out.federation_attestations_deleted = *attestations;
    out.federation_keys_deleted = *removed;
    return out;
  });
}

Result<TraceErasureSummary, StoreError> erase_agent(pg::PostgresBackend& b, std::string_view agent, UtcTime erased_at,
                                                    const ErasureAudit& audit) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(
      "begin erasure tx", "commit erasure tx", [&](Session& tx) -> Result<TraceErasureSummary, StoreError> {
        TraceErasureSummary out;
        out.erased_at = erased_at;
        const PgParam who[] = {pg::text(agent)};
        auto deleted = delete_events(tx, kDeleteAgentEvents, who);
        if (!deleted) return fail(std::move(deleted.error()));
        out.trace_events = deleted->count;
        if (!deleted->trace_ids.empty()) {
          const PgParam params[] = {pg::text_array(deleted->trace_ids), pg::timestamptz(erased_at)};
          auto n = tx.conn().execute(kTombstoneDetections, params);
          if (!n) return fail(tx.failure("tombstone detection_events", n.error()));
          out.detection_events_tombstoned = *n;
        }
        auto calls = delete_calls(tx, *deleted);
        if (!calls) return fail(std::move(calls.error()));
        out.trace_llm_calls = *calls;
        if (out.trace_events == 0 && out.trace_llm_calls == 0 && out.detection_events_tombstoned == 0) return out;
        const std::string detail = erasure_detail_json(agent, out);
        const PgParam row[] = {pg::text(audit.event_id), pg::text("trace_erasure"), pg::text(agent), pg::null(),
                               pg::jsonb(detail), pg::timestamptz(erased_at)};
        auto audited = tx.conn().execute(federation::rules::kRecordHardCasePostgres, row);
        if (!audited) return fail(tx.failure("emit trace_erasure audit", audited.error()));
        return out;
      });
}

}  // namespace quarn::erasure::pg_body
