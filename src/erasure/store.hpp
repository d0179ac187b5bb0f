// The trace erasures: an agent's traces signed by one key (optionally with that key's federation
// records), or all of an agent's traces with the detections derived from them tombstoned.
//
// Each runs in one transaction that locks what it reads (BEGIN IMMEDIATE on SQLite; on PostgreSQL
// the deleted events' ids come back from the DELETE itself), so an event written meanwhile is
// neither orphaned nor missed. LLM calls and detections carry no agent: a call goes when its parent
// event was deleted, and a call or detection is matched by trace id alone only when no event of
// that trace (of any agent) is left, so another agent's rows under the same trace id stay.
// Neither operation checks authority: the host verifies the erasure request before calling.
// Failures are StoreError backend values ("backend: {}"): on SQLite "dsar tx: {}" or
// "erasure tx: {}", on PostgreSQL the failing step ("pool: {}", "begin tx: {}", "delete
// trace_events: {}", ...). Nothing of a failed call stays.
//
// `Store<Dialect>` holds both operations (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp);
// callers run a member through engine::with_store<erasure::Store>.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/store.hpp"
#include "store/common/time.hpp"
#include "util/result.hpp"

namespace quarn::erasure {

struct TraceDeletionSummary {
  std::uint64_t trace_events_deleted = 0;
  std::uint64_t trace_llm_calls_deleted = 0;
  std::uint64_t federation_keys_deleted = 0;
  std::uint64_t federation_attestations_deleted = 0;
  std::uint64_t federation_revocations_deleted = 0;
  UtcTime deleted_at{};  // read after the commit
};

struct TraceErasureSummary {
  std::uint64_t trace_events = 0;
  std::uint64_t trace_llm_calls = 0;
  std::uint64_t detection_events_tombstoned = 0;
  UtcTime erased_at{};  // read before the work; stamped on the tombstones and the audit row
};

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Deletes the events of (agent_id_hash, signing_key_id) and their LLM calls. With
  // `include_federation_key` also the agent's key row of that id (identity_type 'agent',
  // identity_ref the agent), after its attestations (as attester, attested or scrub key) and the
  // revocations of it. A revocation the key issued is kept: it still references the key, so the
  // key delete fails and the whole call rolls back, as for any other reference (a trust grant,
  // ...), rather than reviving the keys it revoked.
  Result<TraceDeletionSummary, errors::StoreError> delete_traces_for_agent(std::string_view agent_id_hash,
                                                                           std::string_view signing_key_id,
                                                                           bool include_federation_key);

  // Deletes all of the agent's events and their LLM calls, tombstones the live detections of its
  // traces (linkage cleared, erased_at stamped) and, when anything changed, writes one hard-case
  // row of kind "trace_erasure" whose detail holds the agent and the three counts.
  Result<TraceErasureSummary, errors::StoreError> delete_traces_for_agent_id_hash(std::string_view agent_id_hash);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::erasure
