// The bytes a trace is checked over: the system's canonical JSON up to schema major 2, RFC 8785
// above, as ingest does.
#include <gtest/gtest.h>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/trace_signed_bytes.hpp"

namespace quarn::verify {
namespace {

// An empty version leaves the member out. The number 1.50 in the data is what separates the two
// byte forms: RFC 8785 writes it as 1.5, the system form keeps 1.50.
std::string trace_json(std::string_view version, std::string_view signature) {
  std::string s = R"({"trace_id":"t1","thought_id":"th1","agent_id_hash":"ah","started_at":"2025-01-31T12:00:00Z",)"
                  R"("completed_at":"2025-01-31T12:00:01Z","trace_level":"detailed",)";
  if (!version.empty()) s += "\"trace_schema_version\":\"" + std::string(version) + "\",";
  s += R"("components":[{"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-01-31T12:00:01Z",)"
       R"("data":{"caf\u00e9":1.50,"b":1,"a":[]}}],"signature":")" +
       std::string(signature) + R"(","signature_key_id":"k1"})";
  return s;
}

// pub is derived from seed, so seed has to stay the first member.
struct Key {
  crypto::Bytes seed = crypto::Bytes(32, 5);
  crypto::Ed25519PublicKey pub = *crypto::ed25519_public_from_seed(seed);
  std::string sign(std::string_view bytes) const {
    return crypto::base64_encode(*crypto::ed25519_sign(seed, crypto::as_bytes(bytes)));
  }
};

// Reads the record twice: first with a dummy signature to build the signed value, then with the
// real one. jcs picks the byte form independently of the version, which lets the tests also sign
// over the form that does not belong to a version.
CompleteTrace signed_trace(std::string_view version, bool jcs) {
  const Key k;
  auto unsigned_trace = *deserialize_complete_trace(trace_json(version, "x"));
  auto value = *canonical_trace_value_for_version(unsigned_trace);
  const std::string bytes = jcs ? *jcs_canonicalize(value) : canonical_bytes(value);
  return *deserialize_complete_trace(trace_json(version, k.sign(bytes)));
}

// The major number is the text before the first dot; what follows need not be numeric. An empty or
// non-numeric major gives no value and not 0.
TEST(TraceSignedBytes, SchemaMajor) {
  EXPECT_EQ(trace_schema_major("3.0.0"), 3u);
  EXPECT_EQ(trace_schema_major("2.7.legacy"), 2u);
  EXPECT_FALSE(trace_schema_major("x.1"));
  EXPECT_FALSE(trace_schema_major(""));
}

TEST(TraceSignedBytes, VersionThreeIsSignedOverJcs) {
  const Key k;
  auto t = signed_trace("3.0.0", true);
  EXPECT_TRUE(verify_trace_signature_as_ingested(t, k.pub));
  // A genuine signature by the right key, but over the other byte form. It must fail as a
  // mismatch, so there is no second attempt with the system form.
  auto over_system_form = signed_trace("3.0.0", false);
  auto r = verify_trace_signature_as_ingested(over_system_form, k.pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "verify_signature_mismatch");
}

TEST(TraceSignedBytes, VersionTwoIsSignedOverTheSystemForm) {
  const Key k;
  // The empty entry takes the reader's default version and therefore belongs to major 2 as well.
  for (const char* v : {"2.7.0", "2.7.9", "2.7.legacy", ""}) {
    auto t = signed_trace(v, false);
    EXPECT_TRUE(verify_trace_signature_as_ingested(t, k.pub)) << v;
    // The counterpart for major 2: the same key over the RFC 8785 bytes is refused, since 1.5
    // stands where the system form has 1.50.
    EXPECT_FALSE(verify_trace_signature_as_ingested(signed_trace(v, true), k.pub)) << v;
  }
}

// The version is unsupported in all three records, so the error reported shows how far the checks
// got: first decoding, then the length of 64 bytes, then the version.
TEST(TraceSignedBytes, OrderOfChecks) {
  const Key k;
  auto bad_sig = *deserialize_complete_trace(trace_json("9.9.9", "!!"));
  auto r = verify_trace_signature_as_ingested(bad_sig, k.pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "verify_invalid_signature");
  auto short_sig = *deserialize_complete_trace(trace_json("9.9.9", crypto::base64_encode(crypto::Bytes(63, 1))));
  EXPECT_EQ(verify_trace_signature_as_ingested(short_sig, k.pub).error().token(), "verify_invalid_signature");
  // 64 bytes pass the length test, so the version is reached. The signature is not valid either,
  // but an unsupported version leaves no bytes to check it against.
  auto unknown = *deserialize_complete_trace(trace_json("9.9.9", crypto::base64_encode(crypto::Bytes(64, 1))));
  EXPECT_EQ(verify_trace_signature_as_ingested(unknown, k.pub).error().token(), "verify_unsupported_schema_version");
}

TEST(TraceSignedBytes, UrlSafeSignatureIsAccepted) {
  const Key k;
  auto t = signed_trace("2.7.0", false);
  // Rewrites the text by hand into the URL-safe alphabet without padding. The bytes it stands for
  // stay the same, so the signature must still hold.
  std::string url = t.signature;
  for (char& c : url) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!url.empty() && url.back() == '=') url.pop_back();
  t.signature = url;
  EXPECT_TRUE(verify_trace_signature_as_ingested(t, k.pub));
}

}  // namespace
}  // namespace quarn::verify
