/*
 * Gathers the local signer's public keys, the content key pair's public halves and an optional
 * pair of transport keys into one record, binds the keys together with a SHA-256 hash, and writes
 * the record as JSON. build_local_identity_aggregate does not validate the transport keys itself,
 * so they must pass check_transport_keys first. It fills the key fields and then hashes them
 * through compute_identity_hash, which frames each key with a label, a presence byte and a length.
 * to_json only prints what the record holds and computes nothing again.
 */
#include "identity/aggregate.hpp"

#include <chrono>

#include "identity/store.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "util/fmt.hpp"

namespace quarn::identity {
namespace {

// The length is given because the tag ends in a zero byte that belongs to the hash input: 27
// visible characters plus that byte make 28. Built from the literal alone, the view would stop
// before it.
constexpr std::string_view kHashTag{"LocalIdentityAggregate:v1.0\0", 28};

// Writes the lowest byte first by shifting, so the bytes do not depend on the host's byte order: 1
// becomes 01 00 00 00.
void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Appends the label, a zero byte, then 0 for an absent value, or 1, the length in eight bytes and
// the value. The length keeps neighbouring values from running together, and the presence byte
// tells an absent key from an empty one. For "ret.x25519" an absent key takes 10+1+1 = 12 bytes
// and a 44-character key 10+1+1+8+44 = 64.
void put_role(std::string& out, std::string_view label, const std::optional<std::string_view>& value) {
  out.append(label);
  out.push_back('\0');
  if (!value) {
    out.push_back('\0');
    return;
  }
  out.push_back('\x01');
  put_u64_le(out, value->size());
  out.append(*value);
}

// The answer borrows the string's characters, so s must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

void put_key(std::string& out, std::string_view key) {
  // A length of 1 means only the opening brace has been written, so the first key gets no comma.
  // This holds only while out starts as exactly "{".
  if (out.size() > 1) out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
}
// An absent value is written as null and its key is kept, so the object has the same keys
// whichever values are present.
void put_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  put_key(out, key);
  if (value) {
    json::write_string(out, *value);
  } else {
    out.append("null");
  }
}

Result<void, AggregateArgumentError> check_one(std::string_view label, std::string_view text) {
  auto decoded = crypto::base64_decode(text);
  if (!decoded) {
    return fail(AggregateArgumentError{
        fmt::fill("local_identity_aggregate: {} base64: {}", label, decoded.error().display())});
  }
  // The length is tested after decoding: 32 bytes are 44 characters of padded Base64.
  if (decoded->size() != 32) {
    return fail(AggregateArgumentError{
        fmt::fill("local_identity_aggregate: {} is {} bytes, expected 32", label, decoded->size())});
  }
  return {};
}

}  // namespace

// The hash covers the Base64 texts, not the decoded bytes. Labels, their order and the framing are
// all part of the input, so changing one changes every hash. Key ids and the evaluation time are
// left out, so the same keys give the same hash at any time.
std::string compute_identity_hash(std::string_view ed25519_b64, const std::optional<std::string>& ml_dsa_65_b64,
                                  const std::optional<std::string>& transport_x25519_b64,
                                  const std::optional<std::string>& transport_ed25519_b64,
                                  std::string_view content_x25519_b64, std::string_view content_ml_kem_768_b64) {
  std::string buf(kHashTag);
  // A fixed number, not the record's aggregate_version: changing that field leaves the hash as it
  // is.
  put_u32_le(buf, 1);
  put_role(buf, "sign.ed25519", ed25519_b64);
  put_role(buf, "sign.ml_dsa_65", view(ml_dsa_65_b64));
  put_role(buf, "ret.x25519", view(transport_x25519_b64));
  put_role(buf, "ret.ed25519", view(transport_ed25519_b64));
  put_role(buf, "kem.x25519", content_x25519_b64);
  put_role(buf, "kem.ml_kem_768", content_ml_kem_768_b64);
  return crypto::sha256_hex(crypto::as_bytes(buf));
}

std::string to_json(const LocalIdentityAggregate& a) {
  std::string out = "{";
  put_key(out, "aggregate_version");
  out.append(std::to_string(a.aggregate_version));
  put_text(out, "key_id", a.key_id);
  put_text(out, "pqc_key_id", a.pqc_key_id);
  put_text(out, "ed25519_pubkey_b64", a.ed25519_pubkey_b64);
  put_text(out, "ml_dsa_65_pubkey_b64", a.ml_dsa_65_pubkey_b64);
  put_text(out, "reticulum_x25519_pubkey_b64", a.transport_x25519_b64);
  put_text(out, "reticulum_ed25519_pubkey_b64", a.transport_ed25519_b64);
  put_text(out, "content_x25519_pubkey_b64", a.content_x25519_pubkey_b64);
  put_text(out, "content_ml_kem_768_pubkey_b64", a.content_ml_kem_768_pubkey_b64);
  put_key(out, "did_key");
  out.append("null");
  put_text(out, "identity_hash", a.identity_hash);
  put_key(out, "evaluated_at_unix_ms");
  out.append(std::to_string(a.evaluated_at_unix_ms));
  out.push_back('}');
  return out;
}

Result<void, AggregateArgumentError> check_transport_keys(const std::optional<std::string_view>& x25519_b64,
                                                          const std::optional<std::string_view>& ed25519_b64) {
  // Having no transport keys is valid. With both given, the x25519 key is checked first, so its
  // error is the one reported when both are bad.
  if (!x25519_b64 && !ed25519_b64) return {};
  if (!x25519_b64 || !ed25519_b64) {
    return fail(AggregateArgumentError{
        "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of "
        "transport_x25519_b64 / transport_ed25519_b64)"});
  }
  if (auto ok = check_one("transport x25519", *x25519_b64); !ok) return ok;
  return check_one("transport ed25519", *ed25519_b64);
}

Result<LocalIdentityAggregate, AggregateError> build_local_identity_aggregate(
    const std::shared_ptr<const signing::LocalSigner>& signer, const engine::BackendDispatch& backend,
    const std::optional<std::string_view>& transport_x25519_b64,
    const std::optional<std::string_view>& transport_ed25519_b64) {
  auto pqc = signer->pqc_public_key_b64();
  // Returns before the backend is used, so a signer without a usable key leaves the content
  // identity untouched.
  if (!pqc) return fail(AggregateError(std::move(pqc.error())));
  auto content = load_or_init_content_kem_identity(backend);
  if (!content) return fail(AggregateError(std::move(content.error())));
  // Both texts are canonical Base64, so equal texts are equal keys.
  if (transport_x25519_b64 && *transport_x25519_b64 == content->x25519_b64) {
    // This comparison needs the content key loaded just above, so it cannot be part of
    // check_transport_keys. The message's literal is split before the 5 because a hexadecimal
    // escape would otherwise take that digit in.
    return fail(AggregateError(AggregateArgumentError{
        "local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 \xE2\x80\x94 cross-protocol "
        "key reuse (ZOL \xC2\xA7" "5.6.8.8.2 / #71-C4)"}));
  }
  LocalIdentityAggregate a;
  a.key_id = signer->key_id();
  a.pqc_key_id = signer->pqc_key_id();
  a.ed25519_pubkey_b64 = crypto::base64_encode(signer->public_key());
  a.ml_dsa_65_pubkey_b64 = std::move(*pqc);
  if (transport_x25519_b64) a.transport_x25519_b64 = std::string(*transport_x25519_b64);
  if (transport_ed25519_b64) a.transport_ed25519_b64 = std::string(*transport_ed25519_b64);
  a.content_x25519_pubkey_b64 = std::move(content->x25519_b64);
  a.content_ml_kem_768_pubkey_b64 = std::move(content->ml_kem_768_b64);
  a.evaluated_at_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Has to come last: it reads the fields filled above, and pqc and content have been moved from
  // by now.
  a.identity_hash = compute_identity_hash(a.ed25519_pubkey_b64, a.ml_dsa_65_pubkey_b64, a.transport_x25519_b64,
                                          a.transport_ed25519_b64, a.content_x25519_pubkey_b64,
                                          a.content_ml_kem_768_pubkey_b64);
  return a;
}

}  // namespace quarn::identity
