// BlackholeRules: the operator's deny-list of transport identities (table blackhole_rules), one rule
// per 16-byte identity hash with an optional expiry, an optional reason and a hit counter.
//
// Five operations over either backend; each branches once on the backend's kind and runs one body.
// The identity length, the text checks and the row hash are decided here, once; the bodies in
// sqlite.cpp and postgres.cpp only read, lock and write.
//
//   list          every rule, oldest added_at first (ties by identity_hash, bytewise); expired rules
//                 included
//   remove        deletes the identity's rule; no rule is no error
//   upsert        creates the rule (added_at = now, hits 0) or revises it (until and reason replaced,
//                 added_at and hits kept); the row hash is recomputed over the kept added_at. The
//                 read and the write are one locked step: BEGIN IMMEDIATE on SQLite, SELECT ... FOR
//                 UPDATE on PostgreSQL, where a first insert is ON CONFLICT DO NOTHING and reads
//                 again, so two first upserts of one identity both succeed
//   record_hit    hits + 1 in one statement; the row hash does not cover hits; no rule is no error
//   prune_expired deletes every rule whose until is set and strictly earlier than `now`; answers
//                 how many went
//
// Every failure is a FederationError: InvalidArgument for an identity hash that is not 16 bytes
// ("identity_hash must be 16 bytes, got {}") or a reason holding U+0000, both before any database
// work; Backend for the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/federation.hpp"
#include "federation/records/peer.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::blackhole {

using errors::FederationError;
using federation::BlackholeRecord;
using json::Timestamp;
using IdentityHash = std::span<const std::uint8_t>;

template <class T>
using RuleResult = Result<T, FederationError>;

inline constexpr std::size_t kIdentityHashLength = 16;

RuleResult<std::vector<BlackholeRecord>> blackhole_list(const engine::BackendDispatch& backend);
RuleResult<void> blackhole_remove(const engine::BackendDispatch& backend, IdentityHash identity_hash);
RuleResult<void> blackhole_upsert(const engine::BackendDispatch& backend, IdentityHash identity_hash,
                                  std::optional<Timestamp> until, std::optional<std::string> reason);
RuleResult<void> blackhole_record_hit(const engine::BackendDispatch& backend, IdentityHash identity_hash);
RuleResult<std::uint64_t> blackhole_prune_expired(const engine::BackendDispatch& backend, Timestamp now);

// The rule an upsert writes, given the added_at it found stored (none: the rule is new).
struct RuleWrite {
  bool insert = false;
  Timestamp added_at;
  std::string row_hash;
};
RuleResult<RuleWrite> rule_write(IdentityHash identity_hash, const std::optional<Timestamp>& until,
                                 const std::optional<std::string>& reason, std::optional<Timestamp> stored_added_at,
                                 Timestamp now);

// ---- the two bodies: one overload per backend, chosen by engine::with_dialect ----------------------

namespace rows {
RuleResult<std::vector<BlackholeRecord>> list(store::SqliteBackend& b);
RuleResult<void> remove(store::SqliteBackend& b, IdentityHash identity_hash);
RuleResult<void> upsert(store::SqliteBackend& b, IdentityHash identity_hash, const std::optional<Timestamp>& until,
                        const std::optional<std::string>& reason, Timestamp now);
RuleResult<void> record_hit(store::SqliteBackend& b, IdentityHash identity_hash);
RuleResult<std::uint64_t> prune_expired(store::SqliteBackend& b, Timestamp now);
RuleResult<std::vector<BlackholeRecord>> list(store::pg::PostgresBackend& b);
RuleResult<void> remove(store::pg::PostgresBackend& b, IdentityHash identity_hash);
RuleResult<void> upsert(store::pg::PostgresBackend& b, IdentityHash identity_hash,
                        const std::optional<Timestamp>& until, const std::optional<std::string>& reason,
                        Timestamp now);
RuleResult<void> record_hit(store::pg::PostgresBackend& b, IdentityHash identity_hash);
RuleResult<std::uint64_t> prune_expired(store::pg::PostgresBackend& b, Timestamp now);
}  // namespace rows

}  // namespace quarn::blackhole
