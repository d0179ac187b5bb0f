// The witness reads and the hard-case insert, written once over a dialect. Each dialect file
// (sqlite.cpp, postgres.cpp) supplies a `Dialect` with its statements and row decoders:
//   Session                    the store session of FederationError
//   open(backend, op)          the session for one operation
//   kSqlList, kSqlMaxEpoch, kSqlKeyLookup, kSqlHardCaseInsert
//   decode_witness(row), read_max_epoch(row), read_key(row)
//   time(t), json(text)        the dialect's binders
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "witness/store.hpp"

namespace quarn::witness::bodies {

// Inserts a hard case unless its event_id is already stored, on a session the caller holds.
template <class D>
Result<void, FederationError> insert_hard_case(typename D::Session& db, std::string_view op,
                                               const WitnessHardCase& e) {
  const std::string detail = json::to_text(e.detail);
  auto r = db.exec(op, D::kSqlHardCaseInsert, e.event_id, e.kind, e.target_key_id, e.subject_key_id, D::json(detail),
                   D::time(e.emitted_at));
  if (!r) return fail(std::move(r.error()));
  return {};
}

template <class D>
Result<void, FederationError> record_hard_case(typename D::Backend& b, const WitnessHardCase& event) {
  constexpr std::string_view op = "record_hard_case";
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  return insert_hard_case<D>(*session, op, event);
}

template <class D>
Result<std::vector<WholenessWitnessRow>, FederationError> list_wholeness_witnesses_for_peer(typename D::Backend& b,
                                                                                           std::string_view peer_id) {
  constexpr std::string_view op = "list_wholeness_witnesses_for_peer";
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  return session->all(op, D::kSqlList, D::decode_witness, peer_id);
}

// A failure is reported, never read as "no witness": a caller deciding whether an epoch is new
// must not take a broken database for an empty one.
template <class D>
Result<std::optional<std::uint64_t>, FederationError> last_witness_epoch_for_peer(typename D::Backend& b,
                                                                                 std::string_view peer_id) {
  constexpr std::string_view op = "last_witness_epoch_for_peer";
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  auto max = session->required(op, D::kSqlMaxEpoch, D::read_max_epoch, peer_id);
  if (!max) return fail(std::move(max.error()));
  if (!*max) return std::optional<std::uint64_t>{};
  if (**max < 0) return fail(FederationError::backend("witness epoch_id out of u64 range"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**max));
}

template <class D>
Result<std::optional<federation::KeyRecord>, FederationError> lookup_public_key(typename D::Backend& b,
                                                                                std::string_view key_id) {
  constexpr std::string_view op = "lookup_public_key";
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  return session->one(op, D::kSqlKeyLookup, D::read_key, key_id);
}

}  // namespace quarn::witness::bodies
