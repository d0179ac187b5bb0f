// Slots 103 to 105 on both backends: the wholeness-witness corpus is written and read by the
// witness store's own checks and dialect bodies, so the directory and verification admit, refuse
// and list the same rows in the same order.
#include "federation/directory/backends.hpp"
#include "store/common/session.hpp"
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

verify::WholenessWitness verify_form(const WholenessWitness& w) {
  verify::WholenessWitness out;
  out.peer_id = w.peer_id;
  out.epoch_id = w.epoch_id;
  out.merkle_root = w.merkle_root;
  out.leaf_count = w.leaf_count;
  out.claim_namespaces = w.claim_namespaces;
  out.observed_at_unix_ms = w.observed_at_unix_ms;
  out.witness_version = w.witness_version;
  return out;
}

// The slot's arguments as the witness store takes them, admitted; the store's own gate and checks.
DirResult<witness::AdmittedWitness> admit(const WholenessWitness& w, std::string_view signature,
                                          std::optional<std::string_view> signature_ml_dsa_65,
                                          std::string_view pqc_key_id, std::string_view ed25519_pubkey_base64,
                                          std::optional<std::string_view> ml_dsa_65_pubkey_base64,
                                          std::optional<std::span<const std::string>> leaves) {
  witness::WitnessSignatures sigs{signature, signature_ml_dsa_65, pqc_key_id, ed25519_pubkey_base64,
                                  ml_dsa_65_pubkey_base64, std::nullopt};
  if (leaves) sigs.disclosed_leaves = std::vector<std::string>(leaves->begin(), leaves->end());
  return witness::admit_wholeness_witness(verify_form(w), sigs);
}

}  // namespace

// The directory's witness members, one body for both dialects over the witness store of the
// directory's own dialect.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_wholeness_witness(
    const WholenessWitness& w, std::string_view signature, std::optional<std::string_view> signature_ml_dsa_65,
    std::string_view pqc_key_id, std::string_view ed25519_pubkey_base64,
    std::optional<std::string_view> ml_dsa_65_pubkey_base64, std::optional<std::span<const std::string>> leaves) {
  auto admitted =
      admit(w, signature, signature_ml_dsa_65, pqc_key_id, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64, leaves);
  if (!admitted) return fail(std::move(admitted.error()));
  return witness::Store<Dialect>(*backend_).put_admitted(*admitted, store::now_utc());
}

template <class Dialect>
DirResult<std::vector<WholenessWitnessRow>> DialectDirectory<Dialect>::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) {
  auto rows = witness::Store<Dialect>(*backend_).list_wholeness_witnesses_for_peer(peer_id);
  if (!rows) return fail(std::move(rows.error()));
  return directory_rows(std::move(*rows));
}

template <class Dialect>
DirResult<std::optional<std::uint64_t>> DialectDirectory<Dialect>::last_witness_epoch_for_peer(
    std::string_view peer_id) {
  return witness::Store<Dialect>(*backend_).last_witness_epoch_for_peer(peer_id);
}

// These members have one body for both dialects; instantiate it for each.
#define QUARN_WITNESS_MEMBERS(D)                                                                                  \
  template DirResult<void> DialectDirectory<D>::put_wholeness_witness(                                            \
      const WholenessWitness&, std::string_view, std::optional<std::string_view>, std::string_view,               \
      std::string_view, std::optional<std::string_view>, std::optional<std::span<const std::string>>);            \
  template DirResult<std::vector<WholenessWitnessRow>> DialectDirectory<D>::list_wholeness_witnesses_for_peer(    \
      std::string_view);                                                                                          \
  template DirResult<std::optional<std::uint64_t>> DialectDirectory<D>::last_witness_epoch_for_peer(std::string_view);
QUARN_WITNESS_MEMBERS(SqliteDialect)
QUARN_WITNESS_MEMBERS(PostgresDialect)
#undef QUARN_WITNESS_MEMBERS

}  // namespace quarn::federation
