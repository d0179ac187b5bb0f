// Key wrapping per second: v1 and v2 wrap and unwrap, both key exchanges (initiate, respond) and the
// skill-manifest check, each beside the same primitive calls made directly on bytes (the OpenSSL and
// PQClean routines behind quarn-crypto, no Base64, no JSON); then locale_merkle_root_hex over 10^3
// and 10^5 leaves beside raw JCS plus SHA-256 of the same leaves and the same tree hash.
//
//   bench_key_wrap [seconds_per_figure=1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "keywrap/keywrap.hpp"
#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/crypto/ml_kem.hpp"
#include "quarn/crypto/x25519.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/transparency.hpp"
#include "build_type.hpp"

using namespace quarn;
using Clock = std::chrono::steady_clock;
using crypto::ByteView;

namespace {

// Time budget for each side of a row. row() splits it over five rounds, so 1.0 means about 0.2 s
// per rate() call and about 2 s per row.
double g_seconds = 1.0;

// Calls per second of f over about `seconds`.
double rate(const std::function<void()>& f, double seconds) {
  std::size_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    // Eight calls per clock reading keep the cost of the clock small. The loop body runs at least
    // once, and a last batch that overshoots is counted in both n and elapsed, so the rate stays
    // right.
    for (int i = 0; i < 8; ++i) f();
    n += 8;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(n) / elapsed;
}

// Ours and raw measured in alternating rounds, the best round of each kept: on a shared machine
// the best round is the figure least disturbed by other work.
void row(const char* name, const std::function<void()>& ours, const std::function<void()>& raw) {
  // One untimed call of each side keeps first-use costs out of the first round.
  ours();
  raw();
  double a = 0, b = 0;
  for (int round = 0; round < 5; ++round) {
    a = std::max(a, rate(ours, g_seconds / 5));
    b = std::max(b, rate(raw, g_seconds / 5));
  }
  // The ratio divides rates, so a value below 1 means that ours is slower than raw.
  std::printf("%-28s %12.0f/s   raw %12.0f/s   ratio %.2f\n", name, a, b, a / b);
  std::fflush(stdout);
}

// Ends the process on an error, so failing calls are not timed as fast ones. It tests only that a
// result is present, not what the result holds.
template <class R>
void must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

// The HKDF work of one RFC 9180 base-mode encap plus key schedule: five extracts, three expands.
void hpke_hkdf(ByteView dh) {
  // The zero bytes are filler: the cost of HKDF depends on the input lengths, and the longest
  // slice taken is 90 bytes.
  std::uint8_t buf[96] = {};
  auto prk = crypto::hkdf_sha256_extract({}, dh);
  auto ss = crypto::hkdf_sha256_expand(prk, ByteView(buf, 64), 32);
  crypto::hkdf_sha256_extract({}, ByteView(buf, 20));
  crypto::hkdf_sha256_extract({}, ByteView(buf, 37));
  // The first expand's output is the salt here, so this extract has to wait for the earlier steps.
  auto secret = crypto::hkdf_sha256_extract(*ss, ByteView(buf, 19));
  crypto::hkdf_sha256_expand(secret, ByteView(buf, 90), 32);
  crypto::hkdf_sha256_expand(secret, ByteView(buf, 90), 12);
}

// Leaf i differs from the others in key, value and revision; leaf 3 has "item.3" and 21. The
// members are not in sorted order, so canonicalization has to reorder them. Zero leaves give "[]".
std::string leaves_json(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "{\"locale\":\"de-DE\",\"namespace\":\"ui.settings\",\"key\":\"item." + std::to_string(i) +
           "\",\"value\":\"Einstellungen f\xC3\xBCr Konto " + std::to_string(i) + "\",\"revision\":" +
           std::to_string(i * 7) + "}";
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  bench_build::print_build_type("bench_key_wrap");
  // Text that is not a number gives 0, and each rate() call then runs a single batch of eight.
  if (argc > 1) g_seconds = std::atof(argv[1]);

  auto recipient = crypto::x25519_generate().value();
  auto kem = crypto::ml_kem_768_generate().value();
  // The keywrap calls take these Base64 forms while the raw sides use the byte arrays, so decoding
  // counts against ours only.
  const std::string pk_b64 = crypto::base64_encode(recipient.public_key);
  const std::string sk_b64 = crypto::base64_encode(recipient.private_key);
  const std::string ek_b64 = crypto::base64_encode(kem.encapsulation_key);
  const std::string seed_b64 = crypto::base64_encode(kem.seed);
  // Parentheses matter: this is 32 bytes of value 7, where braces would list two bytes.
  const crypto::Bytes dek(32, 7);
  const std::string dek_b64 = crypto::base64_encode(dek);
  const std::uint8_t nonce[12] = {};

  const std::string v1 = keywrap::wrap_dek_for_recipient_b64(dek_b64, pk_b64).value();
  const crypto::Bytes v1_raw = crypto::base64_decode(v1).value();
  row("v1 wrap", [&] { must(keywrap::wrap_dek_for_recipient_b64(dek_b64, pk_b64), "wrap"); },
      [&] {
        auto eph = crypto::x25519_generate().value();
        auto dh = crypto::x25519_derive(eph.private_key, recipient.public_key).value();
        // Adds only its time. The seal below uses dh itself as its 32-byte key.
        hpke_hkdf(dh);
        must(crypto::aes256gcm_seal(dh, ByteView(nonce, 12), dek), "seal");
      });
  row("v1 unwrap", [&] { must(keywrap::unwrap_dek_b64(v1, sk_b64), "unwrap"); },
      [&] {
        // The result is dropped. HPKE decapsulation needs the recipient's public key, and unwrap
        // is given only the private one, so deriving it is part of the bound.
        crypto::x25519_public_from_private(recipient.private_key).value();
        auto dh = crypto::x25519_derive(recipient.private_key, ByteView(v1_raw).first(32)).value();
        hpke_hkdf(dh);
        // Not passed to must(): the key is the bare dh, not one from the key schedule, so only the
        // time of the call counts.
        crypto::aes256gcm_open(dh, ByteView(nonce, 12), ByteView(v1_raw).subspan(32));
      });

  const std::string v2 = keywrap::wrap_dek_for_recipient_v2_b64(dek_b64, pk_b64, ek_b64).value();
  const crypto::Bytes v2_raw = crypto::base64_decode(v2).value();
  // The sender's share of a v2 wrap or a key exchange; with_kem adds the ML-KEM step. The KEM
  // secret is not mixed into the HKDF input, so the output serves for timing only.
  auto raw_sender = [&](bool with_kem) {
    if (with_kem) crypto::ml_kem_768_encaps(kem.encapsulation_key).value();
    auto eph = crypto::x25519_generate().value();
    auto dh = crypto::x25519_derive(eph.private_key, recipient.public_key).value();
    auto prk = crypto::hkdf_sha256_extract(ByteView(nonce, 12), dh);
    // The 44 bytes are a 32-byte AES key followed by a 12-byte nonce, split that way by the v2
    // rows.
    return crypto::hkdf_sha256_expand(prk, ByteView(nonce, 4), 44).value();
  };
  // Reads v2_raw by offset: 1088 bytes of KEM ciphertext, then the 32-byte X25519 key, then the
  // sealed key from 1088 + 32 = 1120. The respond rows reuse the same blob, even without the KEM
  // step.
  auto raw_recipient = [&](bool with_kem) {
    if (with_kem) crypto::ml_kem_768_decaps_with_seed(kem.seed, ByteView(v2_raw).first(1088)).value();
    crypto::x25519_public_from_private(recipient.private_key).value();
    auto dh = crypto::x25519_derive(recipient.private_key, ByteView(v2_raw).subspan(1088, 32)).value();
    auto prk = crypto::hkdf_sha256_extract(ByteView(nonce, 12), dh);
    return crypto::hkdf_sha256_expand(prk, ByteView(nonce, 4), 44).value();
  };
  row("v2 wrap", [&] { must(keywrap::wrap_dek_for_recipient_v2_b64(dek_b64, pk_b64, ek_b64), "wrap v2"); },
      [&] {
        auto kn = raw_sender(true);
        must(crypto::aes256gcm_seal(ByteView(kn).first(32), ByteView(kn).subspan(32), dek), "seal");
      });
  row("v2 unwrap", [&] { must(keywrap::unwrap_dek_v2_b64(v2, sk_b64, seed_b64), "unwrap v2"); },
      [&] {
        auto kn = raw_recipient(true);
        crypto::aes256gcm_open(ByteView(kn).first(32), ByteView(kn).subspan(32), ByteView(v2_raw).subspan(1120));
      });

  const std::string hybrid = keywrap::initiate_hybrid_kex_b64(pk_b64, ek_b64).value().text;
  // get() points into the temporary parsed value, which lives until the end of this statement, so
  // to_text has to run within it.
  const std::string hybrid_msg = json::to_text(*json::parse(hybrid).value().get("message"));
  row("hybrid kex initiate", [&] { must(keywrap::initiate_hybrid_kex_b64(pk_b64, ek_b64), "initiate"); },
      [&] { raw_sender(true); });
  row("hybrid kex respond", [&] { must(keywrap::respond_hybrid_kex_b64(hybrid_msg, sk_b64, seed_b64), "respond"); },
      [&] { raw_recipient(true); });
  const std::string classical = keywrap::initiate_classical_kex_b64(pk_b64).value().text;
  const std::string classical_msg = json::to_text(*json::parse(classical).value().get("message"));
  row("classical kex initiate", [&] { must(keywrap::initiate_classical_kex_b64(pk_b64), "initiate"); },
      [&] { raw_sender(false); });
  row("classical kex respond", [&] { must(keywrap::respond_classical_kex_b64(classical_msg, sk_b64), "respond"); },
      [&] { raw_recipient(false); });

  // A manifest signed here.
  auto ed = crypto::ed25519_generate().value();
  auto ml = crypto::mldsa65_generate().value();
  // These are the signed bytes, written by hand in canonical form: sorted members, no spaces and
  // no signature values. The manifest below repeats the same fields in another order, so a change
  // to one must be made in the other or the check before the row fails.
  const std::string body =
      "{\"content_sha256\":\"" + std::string(64, 'a') +
      "\",\"content_size\":1,\"issued_at\":\"t\",\"publisher_key_id\":\"p\",\"signature\":{\"algorithm\":"
      "\"ed25519+ml_dsa_65\",\"key_id\":\"p\",\"signed_at\":\"t\"},\"skill_id\":\"s\",\"version\":\"1\"}";
  auto ed_sig = crypto::ed25519_sign(ed.seed, crypto::as_bytes(body)).value();
  // The ML-DSA signature covers the body plus the Ed25519 signature. The raw side verifies over
  // this same buffer.
  crypto::Bytes pq_msg(body.begin(), body.end());
  pq_msg.insert(pq_msg.end(), ed_sig.begin(), ed_sig.end());
  auto ml_sig = crypto::mldsa65_sign(ml.key_pair.secret_key, pq_msg).value();
  const std::string manifest = "{\"skill_id\":\"s\",\"version\":\"1\",\"publisher_key_id\":\"p\",\"content_sha256\":\"" +
                               std::string(64, 'a') +
                               "\",\"content_size\":1,\"issued_at\":\"t\",\"signature\":{\"algorithm\":\"ed25519+ml_dsa_65\","
                               "\"key_id\":\"p\",\"signed_at\":\"t\",\"ed25519_sig_b64\":\"" +
                               crypto::base64_encode(ed_sig) + "\",\"ml_dsa_65_sig_b64\":\"" +
                               crypto::base64_encode(ml_sig) + "\"}}";
  const std::string manifest_b64 = crypto::base64_encode(crypto::as_bytes(manifest));
  const std::string ed_pub = crypto::base64_encode(ed.public_key);
  const std::string ml_pub = crypto::base64_encode(ml.key_pair.public_key);
  // Tests the boolean itself, which must() does not look at; otherwise the row could time a
  // rejected manifest.
  if (!keywrap::verify_skill_import_manifest_b64(manifest_b64, ed_pub, ml_pub).value()) {
    std::fprintf(stderr, "the bench manifest does not verify\n");
    return 1;
  }
  row("manifest verify", [&] { must(keywrap::verify_skill_import_manifest_b64(manifest_b64, ed_pub, ml_pub), "verify"); },
      [&] {
        // body and pq_msg are ready-made here, so decoding, parsing and rebuilding the signed
        // bytes fall on ours alone.
        crypto::verify_ed25519_strict(ed.public_key, crypto::as_bytes(body), ed_sig).value();
        crypto::verify_ml_dsa_65(ml.key_pair.public_key, pq_msg, ml_sig).value();
      });

  for (std::size_t n : {std::size_t{1000}, std::size_t{100000}}) {
    const std::string text = leaves_json(n);
    const json::Value parsed = json::parse(text).value();
    // Points into parsed, which must stay alive through the raw loop.
    const auto* leaves = parsed.if_array();
    const auto start = Clock::now();
    // Timed once per size, not as the best of several rounds. This side parses the text itself,
    // while the raw side starts from values parsed before its clock.
    must(keywrap::locale_merkle_root_hex(text), "root");
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const auto raw_start = Clock::now();
    std::vector<verify::Hash32> hashes;
    hashes.reserve(n);
    for (const json::Value& leaf : *leaves) {
      // The view covers a temporary canonical string, which lasts until the hash has been
      // computed.
      hashes.push_back(verify::merkle_leaf_hash(crypto::as_bytes(verify::jcs_canonicalize(leaf).value())));
    }
    verify::merkle_tree_hash(hashes);
    const double raw = std::chrono::duration<double>(Clock::now() - raw_start).count();
    // These are times, not rates, so the division is turned round to keep the meaning of the rows
    // above: raw 2 ms against ours 4 ms prints 0.50. For 1000 leaves, those 4 ms are 4000 ns per
    // leaf.
    std::printf("locale_merkle_root_hex n=%-7zu %9.3f ms (%6.0f ns/leaf)   raw %9.3f ms   ratio %.2f\n", n,
                ours * 1e3, ours * 1e9 / static_cast<double>(n), raw * 1e3, raw / ours);
  }
  return 0;
}
