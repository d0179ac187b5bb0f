// The SQLite bodies of the trace erasures. Each holds the engine's connection and one BEGIN
// IMMEDIATE transaction (the write lock taken before the first read), so the rows it reads are the
// rows it deletes; every failure is reported with one context ("dsar tx" or "erasure tx") and rolls
// the whole call back.
#include <set>

#include "erasure/bodies.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::erasure::sqlite_body {

using errors::StoreError;
using store::SqliteRow;

namespace {

using Session = store::SqliteSession<StoreError>;

constexpr std::string_view kKeyEvents =
    "SELECT event_id, trace_id FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2";
constexpr std::string_view kDeleteKeyEvents = "DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2";
constexpr std::string_view kAgentEvents = "SELECT event_id, trace_id FROM trace_events WHERE agent_id_hash = ?1";
constexpr std::string_view kDeleteAgentEvents = "DELETE FROM trace_events WHERE agent_id_hash = ?1";
constexpr std::string_view kDeleteCallsOfEvent = "DELETE FROM trace_llm_calls WHERE parent_event_id = ?1";
// The calls left on a trace none of whose events remains (parentless ones, or ones whose parent
// went earlier): only then does a trace id alone say whose they are.
constexpr std::string_view kDeleteOrphanCalls =
    "DELETE FROM trace_llm_calls WHERE trace_id = ?1 AND NOT EXISTS (SELECT 1 FROM trace_events WHERE trace_id = ?1)";
constexpr std::string_view kTombstoneDetections =
    "UPDATE quarnvorn_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, "
    "erased_at = ?2 WHERE trace_id = ?1 AND erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM trace_events WHERE "
    "trace_id = ?1)";
constexpr std::string_view kAgentKeys =
    "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = ?1 AND key_id = ?2";
constexpr std::string_view kDeleteRevocationsOf = "DELETE FROM federation_revocations WHERE revoked_key_id = ?1";
constexpr std::string_view kDeleteAttestations =
    "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR scrub_key_id = ?1";
constexpr std::string_view kDeleteKey = "DELETE FROM federation_keys WHERE key_id = ?1";

struct Deleted {
  std::vector<std::int64_t> event_ids;
  std::set<std::string> trace_ids;
};

Result<Deleted, StoreError> collect(Session& s, std::string_view op, std::string_view sql, std::string_view agent,
                                    const std::optional<std::string_view>& key) {
  Deleted out;
  auto on_row = [&](const SqliteRow& row) -> Result<void, store::SqliteError> {
    auto id = row.i64(0);
    if (!id) return fail(std::move(id.error()));
    auto trace = row.text(1);
    if (!trace) return fail(std::move(trace.error()));
    out.event_ids.push_back(*id);
    out.trace_ids.insert(std::move(*trace));
    return {};
  };
  auto done = key ? s.each(op, sql, on_row, agent, *key) : s.each(op, sql, on_row, agent);
  if (!done) return fail(std::move(done.error()));
  return out;
}

// The calls of the deleted events, then the calls left on traces that no event holds any more.
Result<std::uint64_t, StoreError> delete_calls(Session& s, std::string_view op, const Deleted& d) {
  std::uint64_t n = 0;
  for (std::int64_t id : d.event_ids) {
    auto changed = s.exec(op, kDeleteCallsOfEvent, id);
    if (!changed) return fail(std::move(changed.error()));
    n += static_cast<std::uint64_t>(*changed);
  }
  for (const std::string& trace : d.trace_ids) {
    auto changed = s.exec(op, kDeleteOrphanCalls, trace);
    if (!changed) return fail(std::move(changed.error()));
    n += static_cast<std::uint64_t>(*changed);
  }
  return n;
}

}  // namespace

Result<TraceDeletionSummary, StoreError> delete_for_key(store::SqliteBackend& b, std::string_view agent,
                                                        std::string_view key, bool include_federation_key) {
  constexpr std::string_view op = "dsar tx";
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(op, [&](Session& tx) -> Result<TraceDeletionSummary, StoreError> {
    TraceDeletionSummary out;
    auto deleted = collect(tx, op, kKeyEvents, agent, key);
    if (!deleted) return fail(std::move(deleted.error()));
    auto events = tx.exec(op, kDeleteKeyEvents, agent, key);
    if (!events) return fail(std::move(events.error()));
    out.trace_events_deleted = static_cast<std::uint64_t>(*events);
    auto calls = delete_calls(tx, op, *deleted);
    if (!calls) return fail(std::move(calls.error()));
    out.trace_llm_calls_deleted = *calls;
    if (!include_federation_key) return out;
    auto keys = tx.all(op, kAgentKeys, [](const SqliteRow& row) { return row.text(0); }, agent, key);
    if (!keys) return fail(std::move(keys.error()));
    for (const std::string& k : *keys) {
      auto revocations = tx.exec(op, kDeleteRevocationsOf, k);
      if (!revocations) return fail(std::move(revocations.error()));
      auto attestations = tx.exec(op, kDeleteAttestations, k);
      if (!attestations) return fail(std::move(attestations.error()));
      auto removed = tx.exec(op, kDeleteKey, k);
      if (!removed) return fail(std::move(removed.error()));
      out.federation_revocations_deleted += static_cast<std::uint64_t>(*revocations);
      out.federation_attestations_deleted += static_cast<std::uint64_t>(*attestations);
      out.federation_keys_deleted += static_cast<std::uint64_t>(*removed);
    }
    return out;
  });
}

Result<TraceErasureSummary, StoreError> erase_agent(store::SqliteBackend& b, std::string_view agent, UtcTime erased_at,
                                                    const ErasureAudit& audit) {
  constexpr std::string_view op = "erasure tx";
  const std::string stamp = format_trace_ts(erased_at);
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(op, [&](Session& tx) -> Result<TraceErasureSummary, StoreError> {
    TraceErasureSummary out;
    out.erased_at = erased_at;
    auto deleted = collect(tx, op, kAgentEvents, agent, std::nullopt);
    if (!deleted) return fail(std::move(deleted.error()));
    auto events = tx.exec(op, kDeleteAgentEvents, agent);
    if (!events) return fail(std::move(events.error()));
    out.trace_events = static_cast<std::uint64_t>(*events);
    for (const std::string& trace : deleted->trace_ids) {
      auto changed = tx.exec(op, kTombstoneDetections, trace, stamp);
      if (!changed) return fail(std::move(changed.error()));
      out.detection_events_tombstoned += static_cast<std::uint64_t>(*changed);
    }
    auto calls = delete_calls(tx, op, *deleted);
    if (!calls) return fail(std::move(calls.error()));
    out.trace_llm_calls = *calls;
    if (out.trace_events == 0 && out.trace_llm_calls == 0 && out.detection_events_tombstoned == 0) return out;
    const std::string detail = erasure_detail_json(agent, out);
    auto audited = tx.exec(op, federation::rules::kRecordHardCaseSqlite, audit.event_id, "trace_erasure", agent,
                           std::nullopt, detail, stamp);
    if (!audited) return fail(std::move(audited.error()));
    return out;
  });
}

}  // namespace quarn::erasure::sqlite_body
