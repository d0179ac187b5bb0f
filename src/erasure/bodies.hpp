// The members of Store<Dialect> (store.hpp), written once over the dialect's ErasureSql<Dialect>
// (`D` below): the transaction, the order of the deletes, the counts and the audit row. Included
// by the dialect files alone, each of which defines its ErasureSql and then instantiates the Store.
// An ErasureSql has:
//   Session, open(backend)               the store session of StoreError, its failures worded by
//                                        store::backend_failure_always
//   kOp...                               the step names of the two transactions and their reads
//   delete_key_events(tx, agent, key)    deletes the key's events, answering Deleted (the events'
//   delete_agent_events(tx, agent)       ids and trace ids); the agent's alike
//   delete_calls(tx, op, deleted)        the calls of the deleted events and those left on traces
//                                        that no event holds any more; answers how many went
//   tombstone_detections(tx, deleted, t) the live detections of those traces, no event left
//   kSqlAgentKeys, read_key(row)         the agent's key rows of one key id
//   delete_keys(tx, keys)                the keys' revocations, attestations and rows (KeyDeletion)
//   kSqlHardCase, json(text), time(t)    the audit row's insert and its binders
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "erasure/store.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/random.hpp"
#include "store/common/session.hpp"
#include "util/uuid.hpp"

namespace quarn::erasure {

// A dialect's statements, step names and steps; specialised in its dialect file.
template <class Dialect>
struct ErasureSql;

namespace bodies {

// What a dialect's delete of events answers: how many went, and what the calls and detections that
// follow are matched by. `event_ids` is the dialect's own form (numbers, or texts bound as one array).
template <class EventId>
struct Deleted {
  std::vector<EventId> event_ids;
  std::vector<std::string> trace_ids;  // distinct, in bytewise order
  std::uint64_t count = 0;
};

// The rows a key's deletion removed, besides the key rows themselves.
struct KeyDeletion {
  std::uint64_t revocations = 0;
  std::uint64_t attestations = 0;
  std::uint64_t keys = 0;
};

// Both dialects' sessions map every failed step to a backend failure, "<op>: <the client's text>",
// a file or row another connection kept locked included (store::backend_failure_always): an erasure
// is a request the host audits and sends again on its own terms, so its failure carries no kind of
// its own that would ask the caller to retry it.

// A version 4 UUID from the system's random source; a source that fails is a fault of the host,
// raised as a panic (the frame turns it into VornQueryError) before anything is written.
inline std::string new_event_id() {
  util::Uuid16 id{};
  if (auto r = crypto::random_fill(id); !r)
    throw std::runtime_error("could not retrieve random bytes for uuid: " + r.error().display());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return util::uuid_text(id);
}

}  // namespace bodies

// The hard-case detail: compact JSON, members in bytewise order.
inline std::string erasure_detail_json(std::string_view agent_id_hash, const TraceErasureSummary& s) {
  std::string out = "{\"agent_id_hash\":";
  json::write_string(out, agent_id_hash);
  out += ",\"detection_events_tombstoned\":" + std::to_string(s.detection_events_tombstoned);
  out += ",\"trace_events\":" + std::to_string(s.trace_events);
  out += ",\"trace_llm_calls\":" + std::to_string(s.trace_llm_calls) + "}";
  return out;
}

template <class Dialect>
Result<TraceDeletionSummary, errors::StoreError> Store<Dialect>::delete_traces_for_agent(
    std::string_view agent, std::string_view key, bool include_federation_key) {
  using D = ErasureSql<Dialect>;
  using Session = typename D::Session;
  auto session = D::open(b, D::kOpKeyBegin);
  if (!session) return fail(std::move(session.error()));
  auto done = session->transaction(
      D::kOpKeyBegin, D::kOpKeyCommit, [&](Session& tx) -> Result<TraceDeletionSummary, errors::StoreError> {
        TraceDeletionSummary out;
        auto deleted = D::delete_key_events(tx, agent, key);
        if (!deleted) return fail(std::move(deleted.error()));
        out.trace_events_deleted = deleted->count;
        auto calls = D::delete_calls(tx, D::kOpKeyCalls, *deleted);
        if (!calls) return fail(std::move(calls.error()));
        out.trace_llm_calls_deleted = *calls;
        if (!include_federation_key) return out;
        auto keys = tx.all(store::same_steps(D::kOpAgentKeys), D::kSqlAgentKeys, D::read_key, agent, key);
        if (!keys) return fail(std::move(keys.error()));
        if (keys->empty()) return out;
        auto removed = D::delete_keys(tx, *keys);
        if (!removed) return fail(std::move(removed.error()));
        out.federation_revocations_deleted = removed->revocations;
        out.federation_attestations_deleted = removed->attestations;
        out.federation_keys_deleted = removed->keys;
        return out;
      });
  if (!done) return done;
  done->deleted_at = json::now_utc().to_sys_micros();
  return done;
}

template <class Dialect>
Result<TraceErasureSummary, errors::StoreError> Store<Dialect>::delete_traces_for_agent_id_hash(
    std::string_view agent) {
  using D = ErasureSql<Dialect>;
  using Session = typename D::Session;
  const UtcTime erased_at = json::now_utc().to_sys_micros();
  const std::string audit_event_id = bodies::new_event_id();
  auto session = D::open(b, D::kOpAgentBegin);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(
      D::kOpAgentBegin, D::kOpAgentCommit, [&](Session& tx) -> Result<TraceErasureSummary, errors::StoreError> {
        TraceErasureSummary out;
        out.erased_at = erased_at;
        auto deleted = D::delete_agent_events(tx, agent);
        if (!deleted) return fail(std::move(deleted.error()));
        out.trace_events = deleted->count;
        auto tombstoned = D::tombstone_detections(tx, *deleted, erased_at);
        if (!tombstoned) return fail(std::move(tombstoned.error()));
        out.detection_events_tombstoned = *tombstoned;
        auto calls = D::delete_calls(tx, D::kOpAgentCalls, *deleted);
        if (!calls) return fail(std::move(calls.error()));
        out.trace_llm_calls = *calls;
        if (out.trace_events == 0 && out.trace_llm_calls == 0 && out.detection_events_tombstoned == 0) return out;
        const std::string detail = erasure_detail_json(agent, out);
        auto audited = tx.exec(store::same_steps(D::kOpAudit), D::kSqlHardCase, audit_event_id, "trace_erasure", agent,
                               std::nullopt, D::json(detail), D::time(erased_at));
        if (!audited) return fail(std::move(audited.error()));
        return out;
      });
}

}  // namespace quarn::erasure
