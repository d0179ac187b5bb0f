// What the corpus's two dialects share: the gate and the argument rules, the stored-root comparison
// and the texts of its failures. The operations themselves are Store members (bodies.hpp).
#include "witness/store.hpp"

#include <algorithm>
#include <limits>

#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace quarn::witness {
namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::optional<FederationError> check_texts(const WholenessWitnessRow& row) {
  bool nul = has_nul(row.peer_id) || has_nul(row.signature) || has_nul(row.signature_ml_dsa_65) ||
             has_nul(row.pqc_key_id);
  for (const auto& n : row.claim_namespaces) nul = nul || has_nul(n);
  if (nul) return FederationError::invalid_argument("wholeness witness text contains U+0000");
  return std::nullopt;
}

}  // namespace

std::string claim_namespaces_json(const std::vector<std::string>& namespaces) {
  std::string out = "[";
  for (std::size_t i = 0; i < namespaces.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, namespaces[i]);
  }
  out.push_back(']');
  return out;
}

FederationError witness_conflict(const WholenessWitnessRow& row, std::string_view stored_root) {
  return FederationError::conflict(fmt::fill(
      "wholeness witness of peer {} epoch {} observed_at_unix_ms {} has root {} but {} is stored", row.peer_id,
      row.epoch_id, row.observed_at_unix_ms, row.merkle_root, stored_root));
}

StoredRootCheck check_stored_root(const AdmittedWitness& w, std::string_view stored_root, json::Timestamp now) {
  const WholenessWitnessRow& row = w.row;
  const auto stored = crypto::hex_decode(stored_root);
  if (stored && std::equal(stored->begin(), stored->end(), w.witness.merkle_root.begin(),
                           w.witness.merkle_root.end())) {
    return {};
  }
  StoredRootCheck out;
  out.conflict = true;
  if (stored && stored->size() == 32) {
    verify::WitnessEquivocation e{row.peer_id, row.epoch_id, {}, {}, {}};
    auto set = row.claim_namespaces;
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    e.claim_namespaces = std::move(set);
    verify::WitnessRoot other{};
    std::copy(stored->begin(), stored->end(), other.begin());
    e.root_a = std::min(other, w.witness.merkle_root);
    e.root_b = std::max(other, w.witness.merkle_root);
    out.evidence = verify::witness_equivocation_hard_case(e, now);
  }
  return out;
}

std::optional<FederationError> check_witness_row_ranges(std::int64_t epoch_id, std::int64_t leaf_count,
                                                        std::int64_t observed_at, std::int64_t witness_version) {
  if (epoch_id < 0) return FederationError::backend("witness epoch_id out of u64 range");
  if (leaf_count < 0 || leaf_count > 4294967295LL) return FederationError::backend("witness leaf_count out of u32 range");
  if (observed_at < 0) return FederationError::backend("witness observed_at out of u64 range");
  if (witness_version < 0 || witness_version > 65535) {
    return FederationError::backend("witness_version out of u16 range");
  }
  return std::nullopt;
}

Result<AdmittedWitness, FederationError> admit_wholeness_witness(const WholenessWitness& w,
                                                                const WitnessSignatures& sigs) {
  // The peer id leads the corpus's key and its recency index as it is: it holds at most the one
  // limit of key texts, refused before the signatures are checked.
  if (auto too_long = store::key_text_too_long("peer_id", std::string_view(w.peer_id))) {
    return fail(FederationError::invalid_argument(std::move(*too_long)));
  }
  auto row = verify::verify_wholeness_witness_signature(w, sigs.ed25519_sig_b64, sigs.ml_dsa_65_sig_b64,
                                                        sigs.pqc_key_id, sigs.ed25519_pubkey_b64,
                                                        sigs.ml_dsa_65_pubkey_b64, sigs.disclosed_leaves);
  if (!row) return fail(FederationError::witness_admit(std::move(row.error())));
  // Neither dialect keeps these faithfully (SQLite would store them negative and rank them last,
  // PostgreSQL cannot store them at all), so both refuse them the same way.
  if (row->epoch_id > kI64Max) return fail(FederationError::invalid_argument("witness epoch_id exceeds i64"));
  if (row->observed_at_unix_ms > kI64Max) {
    return fail(FederationError::invalid_argument("witness observed_at_unix_ms exceeds i64"));
  }
  if (auto bad = check_texts(*row)) return fail(std::move(*bad));
  return AdmittedWitness{std::move(*row), w};
}

}  // namespace quarn::witness
