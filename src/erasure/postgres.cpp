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
  Deleted out;
  std::set<std::string> traces;
  auto done = tx.each(
      "delete trace_events", sql,
      [&](const PgRow& row) -> Result<void, StoreError> {
        auto id = row.i64(0);
        if (!id) return fail(StoreError::backend(id.error().display));
        auto trace = row.text(1);
        if (!trace) return fail(StoreError::backend(trace.error().display));
        out.event_ids.push_back(std::to_string(*id));
        traces.insert(std::move(*trace));
        ++out.count;
        return {};
      },
      params);
  if (!done) return fail(std::move(done.error()));
  out.trace_ids.assign(traces.begin(), traces.end());
  return out;
}

Result<std::uint64_t, StoreError> delete_calls(Session& tx, const Deleted& d) {
  if (d.event_ids.empty()) return std::uint64_t{0};
  return tx.exec("delete trace_llm_calls", kDeleteCalls, pg::text_array(d.event_ids), pg::text_array(d.trace_ids));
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
    auto keys = tx.all(
        "collect target_key_ids", kAgentKeys,
        [](const PgRow& row) -> Result<std::string, StoreError> {
          auto k = row.text(0);
          if (!k) return fail(StoreError::backend(k.error().display));
          return std::move(*k);
        },
        std::span<const PgParam>(pair));
    if (!keys) return fail(std::move(keys.error()));
    if (keys->empty()) return out;
    const PgParam ids[] = {pg::text_array(*keys)};
    auto revocations = tx.exec("delete federation_revocations", kDeleteRevocationsOf, std::span<const PgParam>(ids));
    if (!revocations) return fail(std::move(revocations.error()));
    auto attestations = tx.exec("delete federation_attestations", kDeleteAttestations, std::span<const PgParam>(ids));
    if (!attestations) return fail(std::move(attestations.error()));
    auto removed = tx.exec("delete federation_keys", kDeleteKeys, std::span<const PgParam>(ids));
    if (!removed) return fail(std::move(removed.error()));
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
          auto n = tx.exec("tombstone detection_events", kTombstoneDetections, pg::text_array(deleted->trace_ids),
                           pg::timestamptz(erased_at));
          if (!n) return fail(std::move(n.error()));
          out.detection_events_tombstoned = *n;
        }
        auto calls = delete_calls(tx, *deleted);
        if (!calls) return fail(std::move(calls.error()));
        out.trace_llm_calls = *calls;
        if (out.trace_events == 0 && out.trace_llm_calls == 0 && out.detection_events_tombstoned == 0) return out;
        const std::string detail = erasure_detail_json(agent, out);
        auto audited = tx.exec("emit trace_erasure audit", federation::rules::kRecordHardCasePostgres, audit.event_id,
                               "trace_erasure", agent, std::nullopt, pg::jsonb(detail), pg::timestamptz(erased_at));
        if (!audited) return fail(std::move(audited.error()));
        return out;
      });
}

}  // namespace quarn::erasure::pg_body
