#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "quarn/keyring/attestation.hpp"
#include "quarn/keyring/hybrid.hpp"

using namespace quarn::keyring;
namespace json = quarn::json;

namespace {

HybridSignature sample() {
  HybridSignature s;
  s.crypto_kind = crypto_kind_from_text("QRN1");
  s.classical = {ClassicalAlgorithm::Ed25519, {1, 2, 3}, {4, 5}};
  s.pqc = {PqcAlgorithm::MlDsa65, {255, 0}, {7}};
  s.mode = SignatureMode::HybridRequired;
  return s;
}

constexpr const char* kSampleJson =
    R"({"crypto_kind":[81,82,78,49],"classical":{"algorithm":"Ed25519","signature":[1,2,3],"public_key":[4,5]},)"
    R"("pqc":{"algorithm":"MlDsa65","signature":[255,0],"public_key":[7]},"mode":"HybridRequired"})";

}  // namespace

TEST(HybridSignature, NumericCodes) {
  EXPECT_EQ(static_cast<int>(ClassicalAlgorithm::EcdsaP256), 1);
  EXPECT_EQ(static_cast<int>(ClassicalAlgorithm::Ed25519), 2);
  EXPECT_EQ(static_cast<int>(ClassicalAlgorithm::EcdsaP384), 3);
  EXPECT_EQ(static_cast<int>(PqcAlgorithm::MlDsa44), 1);
  EXPECT_EQ(static_cast<int>(PqcAlgorithm::MlDsa65), 2);
  EXPECT_EQ(static_cast<int>(PqcAlgorithm::MlDsa87), 3);
  EXPECT_EQ(static_cast<int>(PqcAlgorithm::SlhDsaSha2_128s), 10);
  EXPECT_EQ(static_cast<int>(PqcAlgorithm::SlhDsaSha2_256s), 11);
  EXPECT_EQ(static_cast<int>(SignatureMode::ClassicalOnly), 1);
  EXPECT_EQ(static_cast<int>(SignatureMode::HybridRequired), 2);
  EXPECT_EQ(static_cast<int>(SignatureMode::PqcOnly), 3);
  EXPECT_EQ(name(ClassicalAlgorithm::EcdsaP384), "EcdsaP384");
  EXPECT_EQ(name(PqcAlgorithm::SlhDsaSha2_128s), "SlhDsaSha2_128s");
  EXPECT_EQ(name(SignatureMode::PqcOnly), "PqcOnly");
}

TEST(HybridSignature, JsonRoundTrip) {
  EXPECT_EQ(hybrid_signature_serialize(sample()), kSampleJson);
  auto back = deserialize_stream_hybrid_signature(kSampleJson);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
}

TEST(HybridSignature, ReaderForms) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"members reordered, unknown skipped",
       R"({"mode":"HybridRequired","extra":{"a":1},"pqc":["MlDsa65",[255,0],[7]],)"
       R"("classical":["Ed25519",[1,2,3],[4,5]],"crypto_kind":[81,82,78,49]})",
       true},
      {"positional", R"([[81,82,78,49],["Ed25519",[1,2,3],[4,5]],["MlDsa65",[255,0],[7]],"HybridRequired"])", true},
  };
  for (const auto& c : cases) {
    auto r = deserialize_stream_hybrid_signature(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    EXPECT_EQ(*r, sample()) << c.what;
  }
}

TEST(HybridSignature, ReaderFailures) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string pqc = R"("pqc":{"algorithm":"MlDsa65","signature":[],"public_key":[]})";
  const std::string cls = R"("classical":{"algorithm":"Ed25519","signature":[],"public_key":[]})";
  const Case cases[] = {
      {"{" + cls + "," + pqc + R"(,"mode":"HybridRequired"})", "missing field `crypto_kind`"},
      {R"({"crypto_kind":[1,2,3,4],)" + cls + "," + pqc + "}", "missing field `mode`"},
      {R"({"crypto_kind":[1,2,3,4],"crypto_kind":[1,2,3,4]})", "duplicate field `crypto_kind`"},
      {R"({"crypto_kind":[1,2,3,4],)" + cls + "," + pqc + R"(,"mode":"Both"})",
       "unknown variant `Both`, expected one of `ClassicalOnly`, `HybridRequired`, `PqcOnly`"},
      {R"({"crypto_kind":[1,2,3],)" + cls + "," + pqc + R"(,"mode":"PqcOnly"})",
       "invalid length 3, expected an array of length 4"},
      {R"({"crypto_kind":[1,2,3,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"crypto_kind":[1,2,3,4],"classical":{"algorithm":"Rsa","signature":[],"public_key":[]}})",
       "unknown variant `Rsa`, expected one of `EcdsaP256`, `Ed25519`, `EcdsaP384`"},
      {R"({"crypto_kind":[1,2,3,4],"classical":{"algorithm":"Ed25519","signature":"AA==","public_key":[]}})",
       "invalid type: string \"AA==\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_stream_hybrid_signature(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason, c.reason) << c.text;
  }
}

TEST(HybridSignature, PartReaders) {
  auto cls = tagged_classical_signature_from_json(R"({"algorithm":"EcdsaP256","signature":[9],"public_key":[8]})");
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->algorithm, ClassicalAlgorithm::EcdsaP256);
  auto pqc = tagged_pqc_signature_from_json(R"(["SlhDsaSha2_256s",[],[]])");
  ASSERT_TRUE(pqc);
  EXPECT_EQ(pqc->algorithm, PqcAlgorithm::SlhDsaSha2_256s);
  EXPECT_EQ(*signature_mode_from_json(R"("ClassicalOnly")"), SignatureMode::ClassicalOnly);
  auto bad = signature_mode_from_json(R"("Hybrid")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason,
            "unknown variant `Hybrid`, expected one of `ClassicalOnly`, `HybridRequired`, `PqcOnly`");
}

TEST(TpmQuoteData, Reader) {
  struct Case {
    std::string text;
    bool ok;
    std::string reason;
  };
  const Case cases[] = {
      {"null", true, ""},
      {R"({"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],"timestamp":5})", true, ""},
      {R"({"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],"pcr_values":[{"index":7,"digest":[1,2]},[8,[3]]],"timestamp":5})",
       true, ""},
      {R"([[1],[2],[3],[4],null,5])", true, ""},
      {R"({"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4]})", false,
       "missing field `timestamp`"},
      {R"("quote")", false, "invalid type: string \"quote\", expected struct TpmQuoteData"},
      {R"([[1],[2]])", false, "invalid length 2, expected struct TpmQuoteData with 6 elements"},
      {R"([[1],[2],[3],[4],null,5,6])", false, "invalid length 7, expected fewer elements in array"},
      {R"({"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],"timestamp":-1})", false,
       "invalid value: integer `-1`, expected u64"},
      {R"({"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],"pcr_values":[[1]],"timestamp":5})",
       false, "invalid length 1, expected struct PcrValue with 2 elements"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto r = deserialize_tpm_quote_data(*value);
    ASSERT_EQ(r.has_value(), c.ok) << c.text << " " << (r ? "" : r.error().reason);
    if (!c.ok) {
      EXPECT_EQ(r.error().reason, c.reason) << c.text;
    }
  }
  auto full = deserialize_tpm_quote_data(*json::parse(cases[2].text));
  ASSERT_TRUE(full && *full);
  ASSERT_TRUE((*full)->pcr_values);
  EXPECT_EQ((*(*full)->pcr_values)[1], (PcrValue{8, {3}}));
  EXPECT_EQ((*full)->timestamp, 5u);
}
