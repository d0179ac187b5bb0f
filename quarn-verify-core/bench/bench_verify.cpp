// Canonicalisation throughput (the signing form and RFC 8785) on a 1 MB trace-like document, and
// hybrid verifications per second beside the raw Ed25519 + ML-DSA-65 cost measured in the same run.
// Prints figures only; it asserts nothing.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/jcs.hpp"

namespace verify = quarn::verify;
namespace crypto = quarn::crypto;
using Clock = std::chrono::steady_clock;

namespace {

// Appends whole components until the text reaches target_bytes, then closes the array and adds the
// signature members, so the result always ends a little above the target and remains one complete
// JSON object.
std::string trace_like_document(std::size_t target_bytes) {
  std::string out = R"({"trace_id":"trace-0001","thought_id":"th","agent_id_hash":"ab12","trace_level":"full_traces",)"
                    R"("started_at":"2025-01-31T12:00:00.123Z","components":[)";
  for (int i = 0; out.size() < target_bytes; ++i) {
    if (i) out += ",";
    out += R"({"component_type":"llm_call","event_type":"LLM_CALL","timestamp":"2025-01-31T12:00:01.5Z","data":{)";
    out += R"("prompt":"Résumé of step )" + std::to_string(i) + R"( — with \"quotes\", tabs\t and emoji 😀",)";
    // The number spellings separate the two writers: the signing form copies 1.50 and -0.0 as they
    // stand, while RFC 8785 reformats them to 1.5 and 0.
    out += R"("scores":[0.125,1.50,3e-7,12345678901234567890,-0.0,42],"nested":{"b":true,"a":null,"z":[1,2,3]},)";
    out += R"("tokens":)" + std::to_string(1000 + i) + R"(,"model":"m-large","cost_usd":0.00042}})";
  }
  out += R"(],"signature":"x","signature_key_id":"k"})";
  return out;
}

// Returns the total for all iterations, not the time of one. What f returns is dropped, so the
// callers' lambdas add their results to a variable outside.
template <class F>
double seconds_for(int iterations, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string text = trace_like_document(1 << 20);
  auto value = quarn::json::parse(text);
  if (!value) {
    std::fprintf(stderr, "document does not parse: %s\n", value.error().message().c_str());
    return 1;
  }
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  // Collects a value from every timed call and is read at the end, so the optimizer cannot discard
  // the measured work as unused.
  std::size_t sink = 0;
  const int rounds = 20;
  // Parsing happened before the clock starts, so both figures cover writing only. A 1.00 MB
  // document written 20 times in 0.1 s prints as 200.0 MB/s.
  const double t_canon = seconds_for(rounds, [&] { sink += verify::canonical_bytes(*value).size(); });
  const double t_jcs = seconds_for(rounds, [&] { sink += verify::jcs_canonicalize(*value)->size(); });
  std::printf("document: %.2f MB\n", mb);
  std::printf("canonical JSON (signing form): %.1f MB/s\n", mb * rounds / t_canon);
  std::printf("RFC 8785 (JCS):                %.1f MB/s\n", mb * rounds / t_jcs);

  const std::string msg = verify::canonical_bytes(*quarn::json::parse(R"({"body":"hybrid bench"})"));
  std::vector<std::uint8_t> seed(32, 5), pq_seed(32, 6);
  auto ed_pub = *crypto::ed25519_public_from_seed(seed);
  auto ed_sig = *crypto::ed25519_sign(seed, crypto::as_bytes(msg));
  auto pq = *crypto::mldsa65_keypair_from_seed(pq_seed);
  // The ML-DSA-65 half covers the message followed by the 64 Ed25519 signature bytes, so the
  // Ed25519 signature must exist before this buffer is built.
  std::vector<std::uint8_t> second(msg.begin(), msg.end());
  second.insert(second.end(), ed_sig.begin(), ed_sig.end());
  auto pq_sig = *crypto::mldsa65_sign(pq.secret_key, second);
  const std::string ed_sig_b64 = crypto::base64_encode(ed_sig), ed_pub_b64 = crypto::base64_encode(ed_pub);
  const std::string pq_sig_b64 = crypto::base64_encode(pq_sig), pq_pub_b64 = crypto::base64_encode(pq.public_key);
  // Both halves are supplied below, so neither this policy nor the absent row age affects the
  // outcome.
  const verify::HybridPolicy policy = verify::PolicyStrict{};

  const int n = 2000;
  const double t_raw = seconds_for(n, [&] {
    sink += *crypto::verify_ed25519(ed_pub, crypto::as_bytes(msg), ed_sig);
    sink += *crypto::verify_ml_dsa_65(pq.public_key, second, pq_sig);
  });
  // Unlike the raw loop, this one starts from base64 texts, so decoding counts towards its time.
  const double t_hybrid = seconds_for(n, [&] {
    sink += verify::verify_hybrid(crypto::as_bytes(msg), ed_sig_b64, pq_sig_b64, ed_pub_b64, pq_pub_b64, policy,
                                  std::nullopt)
                .has_value();
  });
  std::printf("raw Ed25519 + ML-DSA-65 verify: %.0f /s\n", n / t_raw);
  // The ratio is relative speed: 0.50 s raw against 0.55 s hybrid prints 0.91x, and 1.00x would
  // mean no added cost.
  std::printf("verify_hybrid:                  %.0f /s (%.2fx of raw)\n", n / t_hybrid, t_raw / t_hybrid);
  return sink == 0 ? 1 : 0;
}
