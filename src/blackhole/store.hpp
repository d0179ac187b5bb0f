// The operator's deny-list of transport identities (table blackhole_rules): one rule per 16-byte
// identity hash with an optional expiry, an optional reason and a hit counter. `Store<Dialect>`
// holds every operation: each member checks its arguments before it touches storage, then runs its
// body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp).
// Callers run a member on the engine's backend through engine::with_store<blackhole::Store>.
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

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Every rule, oldest added_at first (ties by identity_hash, bytewise); expired rules included.
  RuleResult<std::vector<BlackholeRecord>> list();

  // Deletes the identity's rule; no rule is no error.
  RuleResult<void> remove(IdentityHash identity_hash);

  // Creates the rule (added_at = now, hits 0) or revises it (until and reason replaced, added_at and
  // hits kept); the row hash is recomputed over the kept added_at. The read and the write are one
  // locked step: BEGIN IMMEDIATE on SQLite, SELECT ... FOR UPDATE on PostgreSQL, where a first
  // insert is ON CONFLICT DO NOTHING and reads again, so two first upserts of one identity both
  // succeed. `until` is cut to microseconds, as both backends store it and the hash covers it.
  RuleResult<void> upsert(IdentityHash identity_hash, std::optional<Timestamp> until,
                          const std::optional<std::string>& reason);

  // hits + 1 in one statement; the row hash does not cover hits; no rule is no error.
  RuleResult<void> record_hit(IdentityHash identity_hash);

  // Deletes every rule whose until is set and strictly earlier than `now` (cut to microseconds);
  // answers how many went.
  RuleResult<std::uint64_t> prune_expired(Timestamp now);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::blackhole
