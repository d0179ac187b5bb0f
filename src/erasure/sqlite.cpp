// The trace erasures on SQLite: statements and steps. Each operation holds the engine's connection
// and one BEGIN IMMEDIATE transaction (the write lock taken before the first read), so the rows it
// reads are the rows it deletes; every failure is reported with one context ("dsar tx" or
// "erasure tx").
#include <set>

#include "erasure/bodies.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::erasure {

template <>
struct ErasureSql<engine::SqliteDialect> {
  using Session = store::SqliteSession<errors::StoreError>;
  using Deleted = bodies::Deleted<std::int64_t>;
  using SqliteRow = store::SqliteRow;

  static constexpr std::string_view kOpKeyBegin = "dsar tx";
  static constexpr std::string_view kOpKeyCommit = kOpKeyBegin;
  static constexpr std::string_view kOpKeyCalls = kOpKeyBegin;
  static constexpr std::string_view kOpAgentKeys = kOpKeyBegin;
  static constexpr std::string_view kOpAgentBegin = "erasure tx";
  static constexpr std::string_view kOpAgentCommit = kOpAgentBegin;
  static constexpr std::string_view kOpAgentCalls = kOpAgentBegin;
  static constexpr std::string_view kOpAudit = kOpAgentBegin;

  static constexpr std::string_view kSqlKeyEvents =
      "SELECT event_id, trace_id FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2";
  static constexpr std::string_view kSqlDeleteKeyEvents =
      "DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2";
  static constexpr std::string_view kSqlAgentEvents =
      "SELECT event_id, trace_id FROM trace_events WHERE agent_id_hash = ?1";
  static constexpr std::string_view kSqlDeleteAgentEvents = "DELETE FROM trace_events WHERE agent_id_hash = ?1";
  static constexpr std::string_view kSqlDeleteCallsOfEvent = "DELETE FROM trace_llm_calls WHERE parent_event_id = ?1";
  // The calls left on a trace none of whose events remains (parentless ones, or ones whose parent
  // went earlier): only then does a trace id alone say whose they are.
  static constexpr std::string_view kSqlDeleteOrphanCalls =
      "DELETE FROM trace_llm_calls WHERE trace_id = ?1 AND NOT EXISTS (SELECT 1 FROM trace_events WHERE trace_id = "
      "?1)";
  static constexpr std::string_view kSqlTombstoneDetections =
      "UPDATE quarnvorn_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, "
      "erased_at = ?2 WHERE trace_id = ?1 AND erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM trace_events WHERE "
      "trace_id = ?1)";
  static constexpr std::string_view kSqlAgentKeys =
      "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = ?1 AND key_id = ?2";
  static constexpr std::string_view kSqlDeleteRevocationsOf =
      "DELETE FROM federation_revocations WHERE revoked_key_id = ?1";
  static constexpr std::string_view kSqlDeleteAttestations =
      "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR scrub_key_id = ?1";
  static constexpr std::string_view kSqlDeleteKey = "DELETE FROM federation_keys WHERE key_id = ?1";
  static constexpr std::string_view kSqlHardCase = federation::rules::kRecordHardCaseSqlite;

  // A file still locked when the busy wait runs out is reported as every other failure is.
  static Result<Session, errors::StoreError> open(const store::SqliteBackend& b, std::string_view op) {
    return Session::lock(b, op, &store::backend_failure_always<errors::StoreError, store::SqliteError>);
  }

  static std::string time(UtcTime t) { return format_trace_ts(t); }
  static std::string_view json(std::string_view text) { return text; }
  static Result<std::string, store::SqliteError> read_key(const SqliteRow& row) { return row.text(0); }

  // The events' ids and trace ids are read under the write lock, then the events deleted.
  template <class... Args>
  static Result<Deleted, errors::StoreError> delete_events(Session& tx, std::string_view op, std::string_view select,
                                                           std::string_view remove, const Args&... args) {
    Deleted out;
    std::set<std::string> traces;
    auto on_row = [&](const SqliteRow& row) -> Result<void, store::SqliteError> {
      auto id = row.i64(0);
      if (!id) return fail(std::move(id.error()));
      auto trace = row.text(1);
      if (!trace) return fail(std::move(trace.error()));
      out.event_ids.push_back(*id);
      traces.insert(std::move(*trace));
      return {};
    };
    if (auto done = tx.each(store::StepNames::same(op), select, on_row, args...); !done)
      return fail(std::move(done.error()));
    auto n = tx.exec(store::StepNames::same(op), remove, args...);
    if (!n) return fail(std::move(n.error()));
    out.count = static_cast<std::uint64_t>(*n);
    out.trace_ids.assign(traces.begin(), traces.end());
    return out;
  }
  static Result<Deleted, errors::StoreError> delete_key_events(Session& tx, std::string_view agent,
                                                               std::string_view key) {
    return delete_events(tx, kOpKeyBegin, kSqlKeyEvents, kSqlDeleteKeyEvents, agent, key);
  }
  static Result<Deleted, errors::StoreError> delete_agent_events(Session& tx, std::string_view agent) {
    return delete_events(tx, kOpAgentBegin, kSqlAgentEvents, kSqlDeleteAgentEvents, agent);
  }

  // One delete per deleted event, then one per trace.
  static Result<std::uint64_t, errors::StoreError> delete_calls(Session& tx, std::string_view op, const Deleted& d) {
    std::uint64_t n = 0;
    for (std::int64_t id : d.event_ids) {
      auto changed = tx.exec(store::StepNames::same(op), kSqlDeleteCallsOfEvent, id);
      if (!changed) return fail(std::move(changed.error()));
      n += static_cast<std::uint64_t>(*changed);
    }
    for (const std::string& trace : d.trace_ids) {
      auto changed = tx.exec(store::StepNames::same(op), kSqlDeleteOrphanCalls, trace);
      if (!changed) return fail(std::move(changed.error()));
      n += static_cast<std::uint64_t>(*changed);
    }
    return n;
  }

  static Result<std::uint64_t, errors::StoreError> tombstone_detections(Session& tx, const Deleted& d,
                                                                        UtcTime erased_at) {
    const std::string stamp = time(erased_at);
    std::uint64_t n = 0;
    for (const std::string& trace : d.trace_ids) {
      auto changed = tx.exec(store::StepNames::same(kOpAgentBegin), kSqlTombstoneDetections, trace, stamp);
      if (!changed) return fail(std::move(changed.error()));
      n += static_cast<std::uint64_t>(*changed);
    }
    return n;
  }

  static Result<bodies::KeyDeletion, errors::StoreError> delete_keys(Session& tx, const std::vector<std::string>& keys) {
    bodies::KeyDeletion out;
    for (const std::string& k : keys) {
      auto revocations = tx.exec(store::StepNames::same(kOpKeyBegin), kSqlDeleteRevocationsOf, k);
      if (!revocations) return fail(std::move(revocations.error()));
      auto attestations = tx.exec(store::StepNames::same(kOpKeyBegin), kSqlDeleteAttestations, k);
      if (!attestations) return fail(std::move(attestations.error()));
      auto removed = tx.exec(store::StepNames::same(kOpKeyBegin), kSqlDeleteKey, k);
      if (!removed) return fail(std::move(removed.error()));
      out.revocations += static_cast<std::uint64_t>(*revocations);
      out.attestations += static_cast<std::uint64_t>(*attestations);
      out.keys += static_cast<std::uint64_t>(*removed);
    }
    return out;
  }
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::erasure
