// Slots 104 and 105 on both backends: the wholeness-witness corpus is read by the witness store's
// own dialect bodies, so the directory and verification see the same rows in the same order.
#include "federation/directory/backends.hpp"
#include "witness/store.hpp"

namespace quarn::federation {

namespace {

std::vector<WholenessWitnessRow> directory_rows(std::vector<verify::WholenessWitnessRow> rows) {
  std::vector<WholenessWitnessRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    WholenessWitnessRow w;
    w.peer_id = std::move(r.peer_id);
    w.epoch_id = r.epoch_id;
    w.observed_at_unix_ms = r.observed_at_unix_ms;
    w.claim_namespaces = std::move(r.claim_namespaces);
    w.merkle_root = std::move(r.merkle_root);
    w.leaf_count = r.leaf_count;
    w.witness_version = r.witness_version;
    w.signature = std::move(r.signature);
    w.signature_ml_dsa_65 = std::move(r.signature_ml_dsa_65);
    w.pqc_key_id = std::move(r.pqc_key_id);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

template <>
DirResult<std::vector<WholenessWitnessRow>> SqliteFederationDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) {
  auto rows = witness::sqlite_body::list_wholeness_witnesses_for_peer(*backend_, peer_id);
  if (!rows) return fail(std::move(rows.error()));
  return directory_rows(std::move(*rows));
}

template <>
DirResult<std::optional<std::uint64_t>> SqliteFederationDirectory::last_witness_epoch_for_peer(
    std::string_view peer_id) {
  return witness::sqlite_body::last_witness_epoch_for_peer(*backend_, peer_id);
}

template <>
DirResult<std::vector<WholenessWitnessRow>> PostgresFederationDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) {
  auto rows = witness::postgres_body::list_wholeness_witnesses_for_peer(*backend_, peer_id);
  if (!rows) return fail(std::move(rows.error()));
  return directory_rows(std::move(*rows));
}

template <>
DirResult<std::optional<std::uint64_t>> PostgresFederationDirectory::last_witness_epoch_for_peer(
    std::string_view peer_id) {
  return witness::postgres_body::last_witness_epoch_for_peer(*backend_, peer_id);
}

}  // namespace quarn::federation
