// The sweep's completion message under a key prepared once (prepared_ed25519_key) is the message,
// or the error text, that the per-row form gives from the key's Base64 text, over a table of rows:
// both canonical forms, another signer, damaged and missing signatures, bad key texts, non-ASCII
// and nested envelopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../directory_test_support.hpp"
#include "federation/directory/revocations/prepared_key.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"

namespace quarn::federation::testing {
namespace {

std::string completion_outcome(const Result<crypto::Bytes, std::string>& r) {
  if (!r) return "error: " + r.error();
  return "message: " + crypto::hex_encode(*r);
}

struct CompletionCase {
  std::string key_b64;
  std::string envelope_text;
  std::string classical_b64;
};

TEST(PreparedCompletionMessage, MatchesThePerRowForm) {
  const TestKeys local = TestKeys::make();
  const TestKeys other = TestKeys::make();
  const std::vector<std::string> envelopes = {
      R"({})",
      R"({"revocation_id":"0b6c6a52-4d4e-4b8f-9b1e-000000000001","revoked_key_id":"k-1","reason":null})",
      R"({"reason":"cl\u00e9 perdue \ud83d\udd11","z":[1,2.50,1e3,{"b":true,"a":false}],"a":"\u0000x"})",
      R"({"n":{"n":{"n":{"n":{"n":[[[[]]]]}}}},"s":"\u001f\"\\"})",
  };
  std::vector<CompletionCase> cases;
  for (const std::string& text : envelopes) {
    const json::Value envelope = js(text);
    const std::string jcs = *verify::jcs_canonicalize(envelope);
    const std::string canonical = verify::canonical_bytes(envelope);
    const std::string by_jcs = crypto::base64_encode(local.ed_sign(jcs));
    const std::string by_canonical = crypto::base64_encode(local.ed_sign(canonical));
    const std::string by_other = crypto::base64_encode(other.ed_sign(jcs));
    crypto::Bytes damaged = local.ed_sign(jcs);
    damaged[10] ^= 0x40;
    const std::string short_sig = crypto::base64_encode(crypto::Bytes(63, 7));
    for (const std::string& key : {local.ed_pub(), other.ed_pub(), std::string(), std::string("not base64!"),
                                   crypto::base64_encode(crypto::Bytes(31, 5)),
                                   crypto::base64_encode(crypto::Bytes(32, 0))}) {
      for (const std::string& sig : {by_jcs, by_canonical, by_other, crypto::base64_encode(damaged), short_sig,
                                     std::string(), std::string("%%%"), std::string(88, 'A')}) {
        cases.push_back({key, text, sig});
      }
    }
  }
  // One prepared key per key text, reused across its rows as the sweep reuses it.
  std::vector<std::pair<std::string, std::optional<crypto::Ed25519StrictVerifier>>> prepared;
  std::size_t messages = 0;
  for (const CompletionCase& c : cases) {
    const json::Value envelope = js(c.envelope_text);
    auto slot = std::find_if(prepared.begin(), prepared.end(), [&](const auto& p) { return p.first == c.key_b64; });
    if (slot == prepared.end()) {
      prepared.emplace_back(c.key_b64, prepared_ed25519_key(c.key_b64));
      slot = prepared.end() - 1;
    }
    const auto per_row = local_completion_message(c.key_b64, envelope, c.classical_b64);
    const auto with_prepared =
        local_completion_message(slot->second ? &*slot->second : nullptr, envelope, c.classical_b64);
    EXPECT_EQ(completion_outcome(with_prepared), completion_outcome(per_row))
        << c.key_b64 << " / " << c.envelope_text << " / " << c.classical_b64;
    messages += per_row.has_value();
  }
  // Each envelope completes under the local key signed in either form, and under the other key
  // over its own signature.
  EXPECT_EQ(messages, envelopes.size() * 3);
  EXPECT_FALSE(prepared_ed25519_key("not base64!").has_value());
}

}  // namespace
}  // namespace quarn::federation::testing
