// The members of Store<Dialect> (store.hpp), written once over the dialect's
// ReplicationSql<Dialect> (`D` below). Included by the dialect files alone, each of which defines
// its ReplicationSql and then instantiates the Store. A ReplicationSql has:
//   Session, open(backend, op)         the session of one operation
//   open_usage(backend)                the usage sum's session (PostgreSQL: one checkout attempt)
//   kSqlUsage, kSqlOwnHolds, kSqlDelete; kOp... the step names of their failures
//   kDeleteAfterWithdrawal             the deletion an eviction batch's directory write runs
//                                      after each withdrawal (the dialect's text only)
//   decode_total(row), decode_own_hold(row)
//   candidates(s, half_life_days)      the sweep's candidate rows, as the dialect ranks them
//   list_holders(backend, sha, now), list_held_by(backend, key, now)
//                                      the listings, each judged where its dialect reads fastest
//                                      (SQLite in C++ over the rows, PostgreSQL in the statement)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/backend.hpp"
#include "federation/directory/directory.hpp"
#include "replication/store.hpp"

namespace quarn::replication {

// A dialect's statements, binders, row decoders and steps; specialised in its dialect file (the
// members the bodies read are listed above).
template <class Dialect>
struct ReplicationSql;

namespace bodies {

inline std::uint64_t not_below_zero(std::int64_t v) { return v < 1 ? 0 : static_cast<std::uint64_t>(v); }
inline std::span<const std::uint8_t> key(const Sha256& sha) { return std::span<const std::uint8_t>(sha); }

}  // namespace bodies

template <class Dialect>
Result<std::uint64_t, BlobError> Store<Dialect>::blob_bytes() {
  using D = ReplicationSql<Dialect>;
  auto s = D::open_usage(b);
  if (!s) return fail(std::move(s.error()));
  auto total = s->required(store::same_steps(D::kOpUsage), D::kSqlUsage, D::decode_total);
  if (!total) return fail(std::move(total.error()));
  return bodies::not_below_zero(*total);
}

template <class Dialect>
Result<std::vector<OwnHold>, BlobError> Store<Dialect>::holds_of(std::string_view key_id,
                                                                 const std::string& dimensions) {
  using D = ReplicationSql<Dialect>;
  auto s = D::open(b, D::kOpHoldsOf);
  if (!s) return fail(std::move(s.error()));
  return s->all(store::same_steps(D::kOpHoldsOf), D::kSqlOwnHolds, D::decode_own_hold, key_id, dimensions);
}

template <class Dialect>
Result<std::vector<std::optional<EvictionCandidate>>, BlobError> Store<Dialect>::sweep_candidates(
    double half_life_days) {
  using D = ReplicationSql<Dialect>;
  auto s = D::open(b, D::kOpCandidates);
  if (!s) return fail(std::move(s.error()));
  return D::candidates(*s, half_life_days);
}

template <class Dialect>
Result<bool, BlobError> Store<Dialect>::delete_blob(const Sha256& sha) {
  using D = ReplicationSql<Dialect>;
  auto s = D::open(b, D::kOpDelete);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpDelete), D::kSqlDelete, bodies::key(sha));
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

// The directory writes the rows and runs the deletion after each: it never learns the blob table.
template <class Dialect>
Result<std::vector<bool>, BlobError> Store<Dialect>::withdraw_and_delete(
    federation::FederationDirectory& directory, std::span<const federation::AttestationBatchItem> items) {
  auto changed = directory.put_prepared_attestations_then(items, ReplicationSql<Dialect>::kDeleteAfterWithdrawal);
  if (!changed) {
    // The directory's backend failure already reads "withdraw_and_delete: <message>".
    const std::string* text = changed.error().message();
    return fail(BlobError::backend(text ? *text : changed.error().display()));
  }
  std::vector<bool> deleted;
  deleted.reserve(changed->size());
  for (std::uint64_t n : *changed) deleted.push_back(n > 0);
  return deleted;
}

template <class Dialect>
Result<std::vector<std::string>, BlobError> Store<Dialect>::list_holders(const Sha256& sha, UtcTime now) {
  return ReplicationSql<Dialect>::list_holders(b, sha, now);
}

template <class Dialect>
Result<std::vector<Sha256>, BlobError> Store<Dialect>::list_held_by(std::string_view key, UtcTime now) {
  return ReplicationSql<Dialect>::list_held_by(b, key, now);
}

template <class Dialect>
std::string_view Store<Dialect>::log_target() {
  return ReplicationSql<Dialect>::kLogTarget;
}

}  // namespace quarn::replication
