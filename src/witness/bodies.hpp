// The members of Store<Dialect> (store.hpp), written once over the dialect's WitnessSql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its WitnessSql and then
// instantiates the Store. A WitnessSql has:
//   Session                    the store session of FederationError
//   open(backend, op)          the session for one operation
//   kSqlList, kSqlMaxEpoch, kSqlKeyLookup, kSqlHardCaseInsert
//   decode_witness(row), read_max_epoch(row), read_key(row)
//   time(t), json(text)        the dialect's binders
//   put_admitted(backend, w, now)  the put's transaction, each dialect its own way
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "store/common/session.hpp"
#include "witness/store.hpp"

namespace quarn::witness {

// A dialect's statements, binders, row decoders and its put; specialised in its dialect file.
template <class Dialect>
struct WitnessSql;

namespace bodies {

// Inserts a hard case unless its event_id is already stored, on a session the caller holds.
template <class D>
Result<void, FederationError> insert_hard_case(typename D::Session& db, std::string_view op,
                                               const WitnessHardCase& e) {
  const std::string detail = json::to_text(e.detail);
  auto r = db.exec(store::same_steps(op), D::kSqlHardCaseInsert, e.event_id, e.kind, e.target_key_id, e.subject_key_id,
                   D::json(detail), D::time(e.emitted_at));
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace bodies

template <class Dialect>
Result<void, FederationError> Store<Dialect>::put_wholeness_witness(const WholenessWitness& w,
                                                                    const WitnessSignatures& sigs) {
  auto admitted = admit_wholeness_witness(w, sigs);
  if (!admitted) return fail(std::move(admitted.error()));
  return put_admitted(*admitted, store::now_utc());
}

template <class Dialect>
Result<void, FederationError> Store<Dialect>::put_admitted(const AdmittedWitness& w, json::Timestamp now) {
  return WitnessSql<Dialect>::put_admitted(b, w, now);
}

template <class Dialect>
Result<void, FederationError> Store<Dialect>::record_hard_case(const WitnessHardCase& event) {
  using D = WitnessSql<Dialect>;
  constexpr std::string_view op = "record_hard_case";
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  return bodies::insert_hard_case<D>(*session, op, event);
}

template <class Dialect>
Result<std::vector<WholenessWitnessRow>, FederationError> Store<Dialect>::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) {
  using D = WitnessSql<Dialect>;
  constexpr std::string_view op = "list_wholeness_witnesses_for_peer";
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  return session->all(store::same_steps(op), D::kSqlList, D::decode_witness, peer_id);
}

template <class Dialect>
Result<std::optional<std::uint64_t>, FederationError> Store<Dialect>::last_witness_epoch_for_peer(
    std::string_view peer_id) {
  using D = WitnessSql<Dialect>;
  constexpr std::string_view op = "last_witness_epoch_for_peer";
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  auto max = session->required(store::same_steps(op), D::kSqlMaxEpoch, D::read_max_epoch, peer_id);
  if (!max) return fail(std::move(max.error()));
  if (!*max) return std::optional<std::uint64_t>{};
  if (**max < 0) return fail(FederationError::backend("witness epoch_id out of u64 range"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**max));
}

template <class Dialect>
Result<WitnessVerdict, FederationError> Store<Dialect>::detect_witness_equivocation(std::string_view peer_id,
                                                                                    json::Timestamp now) {
  auto rows = list_wholeness_witnesses_for_peer(peer_id);
  if (!rows) return fail(std::move(rows.error()));
  auto verdict = verify::witness_rows_to_records(*rows);
  if (!verdict) return fail(FederationError::witness_admit(std::move(verdict.error())));
  for (const auto& e : verdict->equivocations) {
    if (auto r = record_hard_case(verify::witness_equivocation_hard_case(e, now)); !r) {
      return fail(std::move(r.error()));
    }
  }
  return std::move(*verdict);
}

template <class Dialect>
Result<std::optional<federation::KeyRecord>, FederationError> Store<Dialect>::lookup_public_key(
    std::string_view key_id) {
  using D = WitnessSql<Dialect>;
  constexpr std::string_view op = "lookup_public_key";
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  return session->one(store::same_steps(op), D::kSqlKeyLookup, D::read_key, key_id);
}

}  // namespace quarn::witness
