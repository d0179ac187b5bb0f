// The fountain admission gate, the read-time re-authentication and the aggregation meta check.
#include "fountain/verify.hpp"

#include <unordered_set>

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/wholeness_witness.hpp"
#include "util/fmt.hpp"

namespace quarn::fountain {

// The digits' case matters: the gate, the held check and the read check compare this text exactly,
// so a manifest listing upper-case hashes would match no symbol.
std::string symbol_sha256_hex(std::span<const std::uint8_t> bytes) {
  const auto digest = crypto::sha256(bytes);
  return crypto::hex_encode(digest);
}

std::string fountain_manifest_signing_bytes(const FountainManifestV1& m) {
  // The hashes keep the manifest's order, because a hash's position is the symbol_id it belongs
  // to. Signing the list covers the symbols' bytes without including them.
  json::Array hashes;
  hashes.reserve(m.symbol_hashes.size());
  for (const auto& h : m.symbol_hashes) hashes.emplace_back(h);
  // Members already in bytewise order.
  std::vector<json::Member> members;
  members.reserve(10);
  members.push_back({"content_id", json::Value(m.content_id)});
  members.push_back({"corpus_kind", json::Value(m.corpus_kind)});
  members.push_back({"envelope", m.envelope.value});
  members.push_back({"k_repair", json::Value(m.k_repair)});
  // Written as the constant 1, not taken from the manifest. verify_fountain_admission refuses
  // every other version before it asks for these bytes, so there the two agree.
  members.push_back({"manifest_version", json::Value(std::uint64_t{1})});
  members.push_back({"min_viable_symbols", json::Value(m.min_viable_symbols)});
  members.push_back({"n_source", json::Value(m.n_source)});
  members.push_back({"original_content_length", json::Value(m.original_content_length)});
  members.push_back({"symbol_hashes", json::Value(std::move(hashes))});
  members.push_back({"symbol_size", json::Value(m.symbol_size)});
  std::string out;
  out.reserve(256);
  verify::write_canonical_object(out, json::Object::adopt_sorted(std::move(members)));
  return out;
}

namespace {

// Null both when the member is absent and when it is not a string, so callers treat the two alike.
// The pointer refers into the envelope and must not outlive it.
const std::string* string_member(const json::Value& envelope, std::string_view name) {
  const json::Value* v = envelope.get(name);
  return v != nullptr ? v->if_string() : nullptr;
}

}  // namespace

Result<std::vector<std::string>, FountainManifestError> verify_fountain_admission(
    const FountainManifestV1& m, const std::vector<FountainSymbolV1>& symbols) {
  const std::string* ed_key = string_member(m.envelope.value, "pubkey_ed25519");
  if (ed_key == nullptr) return fail(FountainManifestError::hybrid_verify("manifest envelope missing pubkey_ed25519"));
  // A missing post-quantum key is not refused here: it reaches verify_hybrid as an empty optional,
  // to be judged under the strict policy.
  const std::string* pq_key = string_member(m.envelope.value, "pubkey_ml_dsa_65");
  if (m.manifest_version != 1) return fail(FountainManifestError::unsupported_version(m.manifest_version, 1));
  if (m.signature_ml_dsa_65.empty()) return fail(FountainManifestError::hybrid_required());

  const std::string signing = fountain_manifest_signing_bytes(m);
  std::optional<std::string_view> pq_key_view;
  if (pq_key != nullptr) pq_key_view = *pq_key;
  auto verified = verify::verify_hybrid(crypto::as_bytes(signing), m.signature, std::string_view(m.signature_ml_dsa_65),
                                        *ed_key, pq_key_view, verify::PolicyStrict{}, std::nullopt);
  if (!verified) {
    // A signature rejected as pending gets the same answer as an absent one above; any other
    // failure carries the verifier's token.
    if (verified.error().kind == verify::HybridVerifyError::Kind::PendingRejected) {
      return fail(FountainManifestError::hybrid_required());
    }
    return fail(FountainManifestError::hybrid_verify(std::string(verified.error().token())));
  }

  const std::uint64_t total = m.symbol_hashes.size();
  // Both counts are widened before the addition. In 32 bits, 4294967295 + 1 would wrap to 0 and
  // match an empty hash list.
  const std::uint64_t expected = std::uint64_t{m.n_source} + std::uint64_t{m.k_repair};
  if (total != expected) return fail(FountainManifestError::symbol_hashes_len(total, expected));

  std::unordered_set<std::uint32_t> seen;
  seen.reserve(symbols.size());
  std::vector<std::string> computed;
  computed.reserve(symbols.size());
  for (const FountainSymbolV1& s : symbols) {
    if (s.content_id != m.content_id) return fail(FountainManifestError::symbol_content_id(s.content_id, m.content_id));
    // Ids count from 0, so a list of 5 hashes admits ids 0 to 4. This must come before the hash
    // comparison below, which indexes symbol_hashes by the id.
    if (s.symbol_id >= total) return fail(FountainManifestError::symbol_id_range(s.symbol_id, total));
    // A repeated id is refused even when its bytes are the same, so an admitted unit offers at
    // most one symbol for an id.
    if (!seen.insert(s.symbol_id).second) return fail(FountainManifestError::duplicate_symbol_id(s.symbol_id));
    std::string hash = symbol_sha256_hex(s.symbol_bytes);
    if (hash != m.symbol_hashes[s.symbol_id]) {
      return fail(FountainManifestError::symbol_hash(s.symbol_id, std::move(hash), m.symbol_hashes[s.symbol_id]));
    }
    // Pushed once per accepted symbol, which keeps computed[i] the hash of symbols[i];
    // check_against_held relies on that pairing.
    computed.push_back(std::move(hash));
  }
  return computed;
}

std::optional<FountainManifestError> check_against_held(const std::vector<std::vector<std::string>>& held_hash_lists,
                                                        const std::vector<FountainSymbolV1>& symbols,
                                                        const std::vector<std::string>& computed) {
  // Stops at the first disagreement. With no held manifests the inner loop does nothing and the
  // offered symbols pass.
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::uint32_t id = symbols[i].symbol_id;
    for (const auto& held : held_hash_lists) {
      // Passing the new manifest's range check is not enough, since a held list may have another
      // length: id 5 is valid among 8 hashes but refused by a held list of 4.
      if (id >= held.size()) return FountainManifestError::symbol_id_range(id, held.size());
      if (computed[i] != held[id]) return FountainManifestError::symbol_hash(id, computed[i], held[id]);
    }
  }
  return std::nullopt;
}

Result<FountainContentRead, StoreError> build_fountain_read(FountainManifestV1 manifest,
                                                            std::vector<FountainSymbolV1> symbols) {
  const std::size_t total = manifest.symbol_hashes.size();
  for (const FountainSymbolV1& s : symbols) {
    // Rows are shared by all manifests of a content id, so the id is checked against this
    // manifest's own list before it is used as an index.
    if (s.symbol_id >= total) {
      return fail(StoreError::fountain_integrity(
          fmt::fill("symbol_id {} has no signed hash (symbol_hashes len {})", s.symbol_id, total)));
    }
    std::string hash = symbol_sha256_hex(s.symbol_bytes);
    if (hash != manifest.symbol_hashes[s.symbol_id]) {
      return fail(StoreError::fountain_integrity(fmt::fill("stored symbol {} sha256 {} != signed hash {}", s.symbol_id,
                                                           hash, manifest.symbol_hashes[s.symbol_id])));
    }
  }
  FountainContentRead read;
  // Counts rows without looking for repeated ids, so the caller must pass one row per symbol_id.
  read.present = static_cast<std::uint32_t>(symbols.size());
  // Source and repair symbols count alike. With n_source 10 and min_viable_symbols 6, 10 or more
  // symbols are Full, 6 to 9 Partial, and 5 or fewer EnvelopeOnly.
  if (read.present >= manifest.n_source) {
    read.state = ContentState::Full;
  } else if (read.present >= manifest.min_viable_symbols) {
    read.state = ContentState::Partial;
  } else {
    read.state = ContentState::EnvelopeOnly;
    // Below the viable minimum the held symbols are withheld, and the count is zeroed to agree
    // with the emptied list.
    read.present = 0;
    symbols.clear();
  }
  // Moved only now, because the thresholds above are read from the manifest.
  read.manifest = std::move(manifest);
  read.symbols = std::move(symbols);
  return read;
}

// ---- aggregation ------------------------------------------------------------------------------

Result<std::array<std::uint8_t, 32>, AggregationMetaError> decode_member_commitment(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Parity and digits are judged before the length, which decides the error text: 63 digits are
  // "not hex", while 62 valid digits, or an empty text, are "not 32 bytes".
  if (hex.size() % 2 != 0) return fail(AggregationMetaError::invalid("member_commitment_hex not hex"));
  for (char c : hex) {
    if (digit(c) < 0) return fail(AggregationMetaError::invalid("member_commitment_hex not hex"));
  }
  if (hex.size() != 64) return fail(AggregationMetaError::invalid("member_commitment_hex not 32 bytes"));
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    // The first digit is the high half of the byte: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  return out;
}

namespace {

// Most significant byte first, whatever the host's byte order: 258 becomes the bytes 0, 0, 1, 2.
void push_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length in front keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" would
// otherwise give the same signed bytes.
void push_u32_len_prefixed(std::string& out, std::string_view text) {
  push_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Plain ASCII letters folded to lower case, nothing else.
bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string aggregation_meta_canonical_bytes(const AggregationMetaVerifyInputsV1& in,
                                             const std::array<std::uint8_t, 32>& commitment) {
  std::string out;
  // The 76 fixed bytes are the 16-byte tag, seven 4-byte integers (version, tier, source_count and
  // four text lengths) and the 32-byte commitment.
  out.reserve(76 + in.content_id.size() + in.corpus_kind.size() + in.aggregation_algorithm_id.size() +
              in.noise_floor_descriptor.size());
  out.append("AGG-META-v1");
  // Pads the 11-character tag to 16 bytes. The padding is part of the signed message, as is the
  // order of the fields that follow.
  out.append(5, '\0');
  push_u32(out, in.version);
  push_u32_len_prefixed(out, in.content_id);
  push_u32_len_prefixed(out, in.corpus_kind);
  push_u32(out, in.tier);
  push_u32_len_prefixed(out, in.aggregation_algorithm_id);
  push_u32(out, in.source_count);
  // The raw bytes are signed, not their hex text, so the case of the hex digits does not affect
  // the signature.
  out.append(reinterpret_cast<const char*>(commitment.data()), commitment.size());
  push_u32_len_prefixed(out, in.noise_floor_descriptor);
  return out;
}

std::optional<AggregationMetaError> verify_aggregation_meta(const AggregationMetaV1& meta,
                                                            const FountainManifestV1& manifest) {
  const AggregationMetaVerifyInputsV1& in = meta.verification;
  // Only shows that the two texts agree; whether they are valid hex of the right length is settled
  // by the decoding further down. Case is ignored because both cases decode to the same bytes.
  if (!equal_ascii_case_insensitive(meta.member_commitment, in.member_commitment_hex)) {
    return AggregationMetaError::member_commitment();
  }
  // The keys come from the manifest's envelope, not from the meta, which ties the aggregation to
  // the composite's signer. The manifest's own signature is not checked here, so
  // verify_fountain_admission has to pass first.
  const std::string* ed_key_b64 = string_member(manifest.envelope.value, "pubkey_ed25519");
  if (ed_key_b64 == nullptr) return AggregationMetaError::missing_pubkey("pubkey_ed25519");
  const std::string* pq_key_b64 = string_member(manifest.envelope.value, "pubkey_ml_dsa_65");
  if (pq_key_b64 == nullptr) return AggregationMetaError::hybrid_required();
  auto ed_key = crypto::base64_decode(*ed_key_b64);
  if (!ed_key) return AggregationMetaError::invalid("pubkey_ed25519 base64");
  auto pq_key = crypto::base64_decode(*pq_key_b64);
  if (!pq_key) return AggregationMetaError::invalid("pubkey_ml_dsa_65 base64");
  auto ed_sig = crypto::base64_decode(in.sig_ed25519_b64);
  if (!ed_sig) return AggregationMetaError::invalid("sig_ed25519 base64");
  // Tested before decoding so that an absent signature is reported as a missing hybrid half, not
  // as a Base64 error.
  if (in.sig_ml_dsa_65_b64.empty()) return AggregationMetaError::hybrid_required();
  auto pq_sig = crypto::base64_decode(in.sig_ml_dsa_65_b64);
  if (!pq_sig) return AggregationMetaError::invalid("sig_ml_dsa_65 base64");
  auto commitment = decode_member_commitment(in.member_commitment_hex);
  if (!commitment) return std::move(commitment.error());
  const std::string bytes = aggregation_meta_canonical_bytes(in, *commitment);
  const auto outcome = verify::verify_bound_hybrid(crypto::as_bytes(bytes), *ed_sig, crypto::ByteView(*pq_sig),
                                                   *ed_key, *pq_key);
  // Both signatures must hold over the same bytes. Any other outcome gets this one answer,
  // whichever half failed.
  if (outcome != verify::BoundHybridOutcome::BothVerified) return AggregationMetaError::hybrid_required();
  return std::nullopt;
}

}  // namespace quarn::fountain
