// The trace erasures on PostgreSQL: statements and steps. One pooled client (one attempt, no
// retry), one transaction. The deleted events' ids and trace ids come back from the DELETE itself
// (RETURNING), and the calls and detections are deleted from those, so an event another writer
// adds meanwhile neither loses its calls nor is missed. Each failing step names itself.
//
// The traces and tasks of the events to delete are locked first (quarnvorn.listing_rows_lock, the
// lock every writer of their listing rows takes, all in one call and so in its one order), and only
// their events are deleted. So the erasure never holds event rows while it waits for those locks,
// and an ingest that holds them never waits for the erasure's rows. The erasure holds every lock
// alone, a task's too: the DELETE's triggers make the rows of its traces and tasks again, which
// no batch may merge into meanwhile (batches share a task's lock among themselves).
#include <set>
#include <span>
#include <string>
#include <vector>

#include "erasure/bodies.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::erasure {

template <>
struct ErasureSql<engine::PostgresDialect> {
  using Session = store::pg::PgSession<errors::StoreError>;
  using Deleted = bodies::Deleted<std::string>;  // decimal texts, bound as one array
  using PgParam = store::pg::PgParam;
  using PgRow = store::pg::PgRow;

  static constexpr std::string_view kOpKeyBegin = "begin tx";
  static constexpr std::string_view kOpKeyCommit = "commit dsar tx";
  static constexpr std::string_view kOpKeyCalls = "delete trace_llm_calls";
  static constexpr std::string_view kOpAgentKeys = "collect target_key_ids";
  static constexpr std::string_view kOpAgentBegin = "begin erasure tx";
  static constexpr std::string_view kOpAgentCommit = "commit erasure tx";
  static constexpr std::string_view kOpAgentCalls = kOpKeyCalls;
  static constexpr std::string_view kOpAudit = "emit trace_erasure audit";

  // The events of the key or agent in three steps: their traces and tasks, those locked, then the
  // events of the locked traces and tasks deleted.
  static constexpr std::string_view kSqlKeyEventIds =
      "SELECT DISTINCT trace_id, task_id FROM quarnvorn.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2";
  static constexpr std::string_view kSqlDeleteKeyEvents =
      "DELETE FROM quarnvorn.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2 AND trace_id IN "
      "(SELECT unnest($3::text[])) AND (task_id IS NULL OR task_id IN (SELECT unnest($4::text[]))) RETURNING "
      "event_id, trace_id";
  static constexpr std::string_view kSqlAgentEventIds =
      "SELECT DISTINCT trace_id, task_id FROM quarnvorn.trace_events WHERE agent_id_hash = $1";
  static constexpr std::string_view kSqlDeleteAgentEvents =
      "DELETE FROM quarnvorn.trace_events WHERE agent_id_hash = $1 AND trace_id IN (SELECT unnest($2::text[])) AND "
      "(task_id IS NULL OR task_id IN (SELECT unnest($3::text[]))) RETURNING event_id, trace_id";
  static constexpr std::string_view kSqlLockListingRows =
      "SELECT quarnvorn.listing_rows_lock($1::text[], $2::text[])";
  // The calls of the deleted events, then the calls left on a trace none of whose events remains:
  // two statements, each a probe of its own index per id. As one statement, the two tests joined by
  // OR gave the generic plan a client settles on after five executions a scan of every call that
  // compared each with every deleted event id: erasing 10^4 events took seconds. The OFFSET 0 keeps
  // the probe for a trace's remaining events a subplan per call (one index probe), never an
  // anti-join that hashes every stored event.
  static constexpr std::string_view kSqlDeleteCallsOfEvents =
      "DELETE FROM quarnvorn.trace_llm_calls WHERE parent_event_id = ANY($1::text[]::bigint[])";
  static constexpr std::string_view kSqlDeleteOrphanCalls =
      "DELETE FROM quarnvorn.trace_llm_calls AS lc WHERE lc.trace_id = ANY($1::text[]) AND NOT EXISTS (SELECT 1 FROM "
      "quarnvorn.trace_events AS e WHERE e.trace_id = lc.trace_id OFFSET 0)";
  static constexpr std::string_view kSqlTombstoneDetections =
      "UPDATE quarnvorn_derived.detection_events AS d SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = "
      "NULL, erased_at = $2 WHERE d.trace_id = ANY($1::text[]) AND d.erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
      "quarnvorn.trace_events AS e WHERE e.trace_id = d.trace_id)";
  static constexpr std::string_view kSqlAgentKeys =
      "SELECT key_id FROM quarnvorn.federation_keys WHERE identity_type = 'agent' AND identity_ref = $1 AND key_id = "
      "$2";
  static constexpr std::string_view kSqlDeleteRevocationsOf =
      "DELETE FROM quarnvorn.federation_revocations WHERE revoked_key_id = ANY($1::text[])";
  static constexpr std::string_view kSqlDeleteAttestations =
      "DELETE FROM quarnvorn.federation_attestations WHERE attesting_key_id = ANY($1::text[]) OR attested_key_id = "
      "ANY($1::text[]) OR scrub_key_id = ANY($1::text[])";
  static constexpr std::string_view kSqlDeleteKeys =
      "DELETE FROM quarnvorn.federation_keys WHERE key_id = ANY($1::text[])";
  static constexpr std::string_view kSqlHardCase = federation::rules::kRecordHardCasePostgres;

  // One attempt: a checkout failure is the caller's to retry.
  static Result<Session, errors::StoreError> open(store::pg::PostgresBackend& b, std::string_view) {
    return Session::checkout(b, &store::backend_failure_always<errors::StoreError, store::pg::PgError>);
  }

  static PgParam time(UtcTime t) { return store::pg::timestamptz(t); }
  static PgParam json(std::string_view text) { return store::pg::jsonb(text); }
  // An id that cannot be read from its row: "decode column <position>: <the client's reason>", with
  // no step name before it.
  static errors::StoreError column_failure(int column, const store::pg::PgError& e) {
    return errors::StoreError::backend(fmt::concat("decode column ", column, ": ", e.message));
  }
  static Result<std::string, errors::StoreError> read_key(const PgRow& row) {
    auto k = row.text(0);
    if (!k) return fail(column_failure(0, k.error()));
    return std::move(*k);
  }

  // The traces and tasks of the events `who` names (`ids`), their locks, then the DELETE (`remove`)
  // of those events within them: every event of the agent (or key) committed before the ids were
  // read. An event another writer commits later, under a trace or task not read here, was written
  // after the erasure as far as this transaction goes; locking it too would take a lock after
  // others and could close a cycle with that writer.
  static Result<Deleted, errors::StoreError> delete_events(Session& tx, std::string_view ids,
                                                           std::string_view remove, std::span<const PgParam> who) {
    Deleted out;
    std::set<std::string> found_traces, found_tasks, traces;
    auto found = tx.each(
        "collect trace_ids", ids,
        [&](const PgRow& row) -> Result<void, errors::StoreError> {
          auto trace = row.text(0);
          if (!trace) return fail(column_failure(0, trace.error()));
          auto task = row.opt_text(1);
          if (!task) return fail(column_failure(1, task.error()));
          found_traces.insert(std::move(*trace));
          if (*task) found_tasks.insert(std::move(**task));
          return {};
        },
        who);
    if (!found) return fail(std::move(found.error()));
    if (found_traces.empty()) return out;
    const std::vector<std::string> trace_list(found_traces.begin(), found_traces.end());
    const std::vector<std::string> task_list(found_tasks.begin(), found_tasks.end());
    auto locked = tx.exec("delete trace_events", kSqlLockListingRows, store::pg::text_array(trace_list),
                          store::pg::text_array(task_list));
    if (!locked) return fail(std::move(locked.error()));
    std::vector<PgParam> params(who.begin(), who.end());
    params.push_back(store::pg::text_array(trace_list));
    params.push_back(store::pg::text_array(task_list));
    auto done = tx.each(
        "delete trace_events", remove,
        [&](const PgRow& row) -> Result<void, errors::StoreError> {
          auto id = row.i64(0);
          if (!id) return fail(errors::StoreError::backend(id.error().display));
          auto trace = row.text(1);
          if (!trace) return fail(errors::StoreError::backend(trace.error().display));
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
  static Result<Deleted, errors::StoreError> delete_key_events(Session& tx, std::string_view agent,
                                                               std::string_view key) {
    const PgParam pair[] = {store::pg::text(agent), store::pg::text(key)};
    return delete_events(tx, kSqlKeyEventIds, kSqlDeleteKeyEvents, pair);
  }
  static Result<Deleted, errors::StoreError> delete_agent_events(Session& tx, std::string_view agent) {
    const PgParam who[] = {store::pg::text(agent)};
    return delete_events(tx, kSqlAgentEventIds, kSqlDeleteAgentEvents, who);
  }

  // One statement for the calls of every deleted event, one for those left on their traces.
  static Result<std::uint64_t, errors::StoreError> delete_calls(Session& tx, std::string_view op, const Deleted& d) {
    if (d.event_ids.empty()) return std::uint64_t{0};
    auto of_events = tx.exec(op, kSqlDeleteCallsOfEvents, store::pg::text_array(d.event_ids));
    if (!of_events) return fail(std::move(of_events.error()));
    auto orphans = tx.exec(op, kSqlDeleteOrphanCalls, store::pg::text_array(d.trace_ids));
    if (!orphans) return fail(std::move(orphans.error()));
    return *of_events + *orphans;
  }

  static Result<std::uint64_t, errors::StoreError> tombstone_detections(Session& tx, const Deleted& d,
                                                                        UtcTime erased_at) {
    if (d.trace_ids.empty()) return std::uint64_t{0};
    return tx.exec("tombstone detection_events", kSqlTombstoneDetections, store::pg::text_array(d.trace_ids),
                   time(erased_at));
  }

  static Result<bodies::KeyDeletion, errors::StoreError> delete_keys(Session& tx, const std::vector<std::string>& keys) {
    const PgParam ids[] = {store::pg::text_array(keys)};
    auto revocations = tx.exec("delete federation_revocations", kSqlDeleteRevocationsOf, std::span<const PgParam>(ids));
    if (!revocations) return fail(std::move(revocations.error()));
    auto attestations = tx.exec("delete federation_attestations", kSqlDeleteAttestations, std::span<const PgParam>(ids));
    if (!attestations) return fail(std::move(attestations.error()));
    auto removed = tx.exec("delete federation_keys", kSqlDeleteKeys, std::span<const PgParam>(ids));
    if (!removed) return fail(std::move(removed.error()));
    return bodies::KeyDeletion{*revocations, *attestations, *removed};
  }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::erasure
