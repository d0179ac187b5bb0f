/*
 * Checks how JSON becomes a PlatformAttestation, and which hardware type and list of missing
 * evidence are derived from it. Accepted inputs go through read, and the tests then look at the
 * variant held in v and at the two derived answers. Records come in two encodings, an object with
 * named members and an array in fixed order, and both must give the same kind of value. Refused
 * inputs sit in one table that pins the exact message, so rewording an error in the reader means
 * changing the row here too.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "federation/records/platform_attestation.hpp"
#include "record_test_support.hpp"

namespace quarn::federation {
namespace {

using errors::HardwareType;
using testing::js;

// A parse failure is reported without stopping the test, which goes on with a default value. A
// std::get for another alternative than the default's then throws, so look at the first failure
// reported.
PlatformAttestation read(std::string_view text) {
  auto p = platform_attestation_from_value(js(text));
  EXPECT_TRUE(p.has_value()) << text << " -> " << (p ? "" : p.error().message());
  return p ? *p : PlatformAttestation{};
}

// Parses through read, so a text that is refused shows up as a failure of its own besides the
// wrong list.
std::vector<std::string> missing(std::string_view text) { return platform_missing_evidence(read(text)); }

TEST(PlatformAttestation, AndroidMinimal) {
  // An empty chain is valid input but counts as missing evidence, and the token left out of the
  // object reads as not set. Both are therefore listed.
  PlatformAttestation p = read(R"({"Android":{"key_attestation_chain":[],"strongbox_backed":false}})");
  const auto& a = std::get<AndroidAttestation>(p.v);
  EXPECT_TRUE(a.key_attestation_chain.empty());
  EXPECT_FALSE(a.play_integrity_token);
  EXPECT_EQ(platform_hardware_type(p), HardwareType::AndroidKeystore);
  EXPECT_EQ(platform_missing_evidence(p), (std::vector<std::string>{"key_attestation_chain", "play_integrity_token"}));
  // The array form gives the chain, the token and the StrongBox flag in that order. The chain is a
  // list of byte lists, so [[1,2],[255]] is one entry of two bytes and one of a single byte; 255
  // is the largest byte, and the refusal table has 256 rejected.
  PlatformAttestation s = read(R"({"Android":[[[1,2],[255]],"tok",true]})");
  EXPECT_EQ(std::get<AndroidAttestation>(s.v).key_attestation_chain,
            (std::vector<ByteString>{{1, 2}, {255}}));
  EXPECT_EQ(platform_hardware_type(s), HardwareType::AndroidStrongbox);
  EXPECT_TRUE(platform_missing_evidence(s).empty());
}

TEST(PlatformAttestation, Ios) {
  PlatformAttestation p = read(R"({"Ios":[true,null,null]})");
  const auto& i = std::get<IosAttestation>(p.v);
  EXPECT_TRUE(i.secure_enclave);
  EXPECT_FALSE(i.app_attest);
  EXPECT_EQ(platform_hardware_type(p), HardwareType::IosSecureEnclave);
  // A false flag is itself reported as missing evidence, ahead of the two absent members.
  EXPECT_EQ(missing(R"({"Ios":{"secure_enclave":false}})"),
            (std::vector<std::string>{"secure_enclave", "app_attest", "device_check_token"}));
  // The hardware type follows from the variant alone here: it stays IosSecureEnclave even with the
  // flag false.
  EXPECT_EQ(platform_hardware_type(read(R"({"Ios":{"secure_enclave":false}})")), HardwareType::IosSecureEnclave);
  // An empty device_check_token counts as present, unlike the empty Android chain above.
  EXPECT_TRUE(missing(R"({"Ios":{"secure_enclave":true,"app_attest":[1],"device_check_token":[]}})").empty());
}

TEST(PlatformAttestation, TpmNullsReadLikeAbsent) {
  // Leaving out the three optional members and giving them as null must compare equal, so that
  // both spellings lead to one record.
  PlatformAttestation a = read(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"M","discrete":true}})");
  PlatformAttestation b =
      read(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"M","discrete":true,"quote":null,"ek_cert":null,"ak_public_key":null}})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(platform_hardware_type(a), HardwareType::TpmDiscrete);
  EXPECT_EQ(platform_missing_evidence(a), (std::vector<std::string>{"quote", "ek_cert", "ak_public_key"}));
  // The manufacturer key has to be there, but an empty string is accepted by the parser and then
  // listed as missing, after the three optional members.
  EXPECT_EQ(missing(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"","discrete":false}})"),
            (std::vector<std::string>{"quote", "ek_cert", "ak_public_key", "manufacturer"}));
  // In the array form no position may be dropped, so optional members are written as null. The
  // false flag turns TpmDiscrete into TpmFirmware.
  EXPECT_EQ(platform_hardware_type(read(R"({"Tpm":["2.0","M",false,null,null,null]})")), HardwareType::TpmFirmware);
}

TEST(PlatformAttestation, TpmQuote) {
  PlatformAttestation p = read(
      R"({"Tpm":{"tpm_version":"2.0","manufacturer":"M","discrete":true,"ek_cert":[1],"ak_public_key":[2],)"
      R"("quote":{"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],"timestamp":18446744073709551615}}})");
  const auto& t = std::get<TpmAttestation>(p.v);
  ASSERT_TRUE(t.quote);
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so the
  // timestamp has to stay unsigned all the way.
  EXPECT_EQ(t.quote->timestamp, 18446744073709551615ull);
  EXPECT_FALSE(t.quote->pcr_values);
  // With a quote present the gap is reported one level down, as pcr_values instead of quote.
  EXPECT_EQ(platform_missing_evidence(p), std::vector<std::string>{"pcr_values"});
  // The encodings may be mixed at each level: an array quote inside an array record, holding one
  // PCR as an object and one as [index, digest]. The values stand between qualifying_data and the
  // timestamp.
  PlatformAttestation q = read(
      R"({"Tpm":["2.0","M",true,[[1],[2],[3],[4],[{"index":7,"digest":[9]},[8,[1,2]]],5],[1],[2]]})");
  const auto& tq = std::get<TpmAttestation>(q.v);
  ASSERT_TRUE(tq.quote && tq.quote->pcr_values);
  EXPECT_EQ(tq.quote->pcr_values->size(), 2u);
  EXPECT_EQ((*tq.quote->pcr_values)[1].index, 8);
  EXPECT_EQ((*tq.quote->pcr_values)[1].digest, (ByteString{1, 2}));
  EXPECT_TRUE(platform_missing_evidence(q).empty());
}

TEST(PlatformAttestation, SoftwareSkipsUnknownMembers) {
  // The extra member n is skipped and not refused.
  PlatformAttestation p = read(R"({"Software":{"key_derivation":"random","storage":"memory","security_warning":"w","n":5}})");
  EXPECT_EQ(std::get<SoftwareAttestation>(p.v).storage, "memory");
  EXPECT_EQ(platform_hardware_type(p), HardwareType::SoftwareOnly);
  // A software attestation with its three members filled in still gets this entry, so its list
  // does not come out empty.
  EXPECT_EQ(platform_missing_evidence(p), std::vector<std::string>{"software_only_not_accepted"});
}

// The text is parsed by js first, so a row must be valid JSON; the message is compared whole.
struct Refusal {
  std::string json;
  std::string message;
};

TEST(PlatformAttestation, RefusalTexts) {
  const std::string arms = "one of `Android`, `Ios`, `Tpm`, `Software`";
  // Too short an array names the struct and its size, too long a one asks for fewer elements. A
  // wrongly typed member is reported before an absent one: discrete as "yes" wins over the missing
  // tpm_version. Variant names are case-sensitive, and zero or two keys get the same refusal.
  // Bytes must be whole numbers from 0 to 255 in an array; a string such as "AAEC" is not decoded.
  const std::vector<Refusal> table = {
      {"null", "invalid type: null, expected string or map"},
      {"5", "invalid type: number, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[1]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Ios":[true,null,null],"Tpm":{}})", "invalid value: map, expected map with a single key"},
      {R"({"android":{}})", "unknown variant `android`, expected " + arms},
      {R"("Linux")", "unknown variant `Linux`, expected " + arms},
      {R"("Ios")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Ios":5})", "invalid type: number, expected struct IosAttestation"},
      {R"({"Android":"x"})", "invalid type: string \"x\", expected struct AndroidAttestation"},
      {R"({"Tpm":null})", "invalid type: null, expected struct TpmAttestation"},
      {R"({"Software":true})", "invalid type: boolean `true`, expected struct SoftwareAttestation"},
      {R"({"Ios":[true,null]})", "invalid length 2, expected struct IosAttestation with 3 elements"},
      {R"({"Ios":[true,null,null,null]})", "invalid length 4, expected fewer elements in array"},
      {R"({"Tpm":["2.0"]})", "invalid length 1, expected struct TpmAttestation with 6 elements"},
      {R"({"Software":["a","b"]})", "invalid length 2, expected struct SoftwareAttestation with 3 elements"},
      {R"({"Android":[[],null]})", "invalid length 2, expected struct AndroidAttestation with 3 elements"},
      {R"({"Tpm":{"discrete":true}})", "missing field `tpm_version`"},
      {R"({"Tpm":{"tpm_version":"2","discrete":true}})", "missing field `manufacturer`"},
      {R"({"Tpm":{"discrete":"yes","ek_cert":5}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"Ios":{"app_attest":[256],"secure_enclave":true}})", "invalid number"},
      {R"({"Ios":{"app_attest":[-1],"secure_enclave":true}})", "invalid number"},
      {R"({"Ios":{"app_attest":[1.5],"secure_enclave":true}})", "invalid number"},
      {R"({"Ios":{"app_attest":["1"],"secure_enclave":true}})", "invalid type: string \"1\", expected u8"},
      {R"({"Ios":{"app_attest":"AAEC","secure_enclave":true}})", "invalid type: string \"AAEC\", expected a sequence"},
      {R"({"Ios":{"secure_enclave":1}})", "invalid type: number, expected a boolean"},
      {R"({"Android":{"key_attestation_chain":null,"strongbox_backed":false}})",
       "invalid type: null, expected a sequence"},
      {R"({"Android":{"key_attestation_chain":[[1],"x"],"strongbox_backed":false}})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"Android":{"strongbox_backed":false}})", "missing field `key_attestation_chain`"},
      {R"({"Android":{"key_attestation_chain":[],"play_integrity_token":7,"strongbox_backed":false}})",
       "invalid type: number, expected a string"},
      {R"({"Software":{"key_derivation":"r","storage":"m"}})", "missing field `security_warning`"},
      {R"({"Tpm":["2","M",true,5,null,null]})", "invalid type: number, expected struct TpmQuoteData"},
      {R"({"Tpm":["2","M",true,[[1]],null,null]})", "invalid length 1, expected struct TpmQuoteData with 6 elements"},
      {R"({"Tpm":["2","M",true,[[],[],[],[],null,1,2],null,null]})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"Tpm":["2","M",true,{"quoted":[]},null,null]})", "missing field `signature`"},
      {R"({"Tpm":["2","M",true,[[],[],[],[],{},1],null,null]})", "invalid type: map, expected a sequence"},
      {R"({"Tpm":["2","M",true,[[],[],[],[],[1],1],null,null]})", "invalid type: number, expected struct PcrValue"},
      {R"({"Tpm":["2","M",true,[[],[],[],[],[[1]],1],null,null]})",
       "invalid length 1, expected struct PcrValue with 2 elements"},
      {R"({"Tpm":["2","M",true,[[],[],[],[],[[1,[],3]],1],null,null]})",
       "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& row : table) {
    auto r = platform_attestation_from_value(js(row.json));
    // An accepted row ends the test here, because there is no error to read; a wrong message lets
    // the later rows run.
    ASSERT_FALSE(r.has_value()) << row.json;
    EXPECT_EQ(r.error().message(), row.message) << row.json;
  }
}

TEST(TpmQuoteData, NullIsNone) {
  // A default json::Value is null. The outer result says that parsing worked, the inner optional
  // that there is no quote.
  auto q = deserialize_tpm_quote_data(json::Value());
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(*q);
  // Only null stands for no quote; another type is an error and not an empty optional.
  auto bad = deserialize_tpm_quote_data(js("\"q\""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: string \"q\", expected struct TpmQuoteData");
}

}  // namespace
}  // namespace quarn::federation
