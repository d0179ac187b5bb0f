/*
 * Reads device evidence from a parsed JSON value into one of four variant arms, then derives a
 * hardware type and a list of missing evidence from the result. platform_attestation_from_value
 * picks the arm by the object's single key and hands the member to that arm's reader, which walks
 * its fields through vr::read_struct. Readers return a Failure that is empty on success, and the
 * first one set ends the read. The two derivation functions work on the finished record and branch
 * on the variant's index, so the order of its alternatives matters throughout.
 */
#include "federation/records/platform_attestation.hpp"

#include <array>

#include "federation/records/value_reader.hpp"

namespace quarn::federation {
namespace {

using vr::Failure;
using vr::FieldSpec;
using vr::Seq;

// The positions are used as numbers: arm_index returns them, and platform_attestation_from_value
// switches on them. The names are listed in this order in the error text too.
constexpr std::array<std::string_view, 4> kArms{"Android", "Ios", "Tpm", "Software"};

// For "Foo" the text is: unknown variant `Foo`, expected one of `Android`, `Ios`, `Tpm`,
// `Software`. A name that had to be clipped gets three dots before its closing backquote.
std::string unknown_arm(std::string_view name) {
  std::string s = "unknown variant `";
  bool clipped = false;
  // clipped is set by the first append's argument and read by the second's. Chained calls are
  // evaluated in that order since C++17, so the two must stay in this sequence.
  s.append(json::clip_for_message(name, clipped)).append(clipped ? "...`" : "`").append(", expected one of ");
  for (std::size_t i = 0; i < kArms.size(); ++i) {
    if (i) s.append(", ");
    s.append("`").append(kArms[i]).append("`");
  }
  return s;
}

// A byte string is an array of integers 0..255; Base64 or hex text is not one.
Failure read_bytes(json::Value& v, ByteString& out) {
  const json::Array* a = v.if_array();
  if (!a) return vr::invalid_type(v, "a sequence");
  out.clear();
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    // An element that is not a number, such as "7", is a type error, while a number outside the
    // range, such as 256, gives the shorter message below. Either way out keeps the bytes read so
    // far, so a caller must drop it on failure.
    if (!e.is_number()) return vr::invalid_type(e, "u8");
    auto b = e.as_u64();
    if (!b || *b > 255) return vr::error("invalid number");
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return std::nullopt;
}

// null gives no value, whereas [] gives a present, empty byte string.
Failure read_opt_bytes(json::Value& v, std::optional<ByteString>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  return read_bytes(v, out.emplace());
}

// The range is tested before the cast, which would otherwise wrap: 256 would become 0. The message
// for a number out of range differs from the one read_bytes gives for an element.
Failure read_u8(json::Value& v, std::uint8_t& out) {
  if (!v.is_number()) return vr::invalid_type(v, "u8");
  auto n = v.as_u64();
  if (!n || *n > 255) return vr::error("invalid value: number, expected u8");
  out = static_cast<std::uint8_t>(*n);
  return std::nullopt;
}

Failure read_u64(json::Value& v, std::uint64_t& out) {
  if (!v.is_number()) return vr::invalid_type(v, "u64");
  auto n = v.as_u64();
  if (!n) return vr::error("invalid value: number, expected u64");
  out = *n;
  return std::nullopt;
}

Failure read_pcr_value(json::Value& v, PcrValue& out) {
  static constexpr FieldSpec kFields[] = {{"index", false}, {"digest", false}};
  // The callback's i is a position in kFields, so the table and the branches must be kept in the
  // same order. Here 0 is index and 1 is digest. The readers below follow the same scheme, and
  // their tables carry true just for the fields stored in a std::optional.
  return vr::read_struct(v, "PcrValue", kFields, Seq::AllFields, [&](std::size_t i, json::Value& f) -> Failure {
    return i == 0 ? read_u8(f, out.index) : read_bytes(f, out.digest);
  });
}

Failure read_quote(json::Value& v, TpmQuoteData& out) {
  static constexpr FieldSpec kFields[] = {{"quoted", false},          {"signature", false}, {"pcr_selection", false},
                                          {"qualifying_data", false}, {"pcr_values", true}, {"timestamp", false}};
  return vr::read_struct(v, "TpmQuoteData", kFields, Seq::AllFields, [&](std::size_t i, json::Value& f) -> Failure {
    switch (i) {
      case 0: return read_bytes(f, out.quoted);
      case 1: return read_bytes(f, out.signature);
      case 2: return read_bytes(f, out.pcr_selection);
      case 3: return read_bytes(f, out.qualifying_data);
      case 4: {
        // null leaves the list absent and [] makes it present but empty. platform_missing_evidence
        // reports pcr_values for both.
        if (f.is_null()) {
          out.pcr_values.reset();
          return std::nullopt;
        }
        json::Array* a = f.if_array();
        if (!a) return vr::invalid_type(f, "a sequence");
        auto& list = out.pcr_values.emplace();
        list.reserve(a->size());
        for (json::Value& e : *a) {
          // Each reading is filled in place at the end of the list, so a failure leaves a partly
          // read last element behind. deserialize_tpm_quote_data discards the whole quote in that
          // case.
          if (Failure g = read_pcr_value(e, list.emplace_back())) return g;
        }
        return std::nullopt;
      }
      default: return read_u64(f, out.timestamp);
    }
  });
}

Failure read_android(json::Value& v, AndroidAttestation& out) {
  static constexpr FieldSpec kFields[] = {
      {"key_attestation_chain", false}, {"play_integrity_token", true}, {"strongbox_backed", false}};
  return vr::read_struct(v, "AndroidAttestation", kFields, Seq::AllFields,
                         [&](std::size_t i, json::Value& f) -> Failure {
                           switch (i) {
                             case 0: {
                               json::Array* a = f.if_array();
                               // The chain is not optional, so null is refused here. An empty
                               // array is accepted and later reported as missing evidence.
                               if (!a) return vr::invalid_type(f, "a sequence");
                               out.key_attestation_chain.clear();
                               out.key_attestation_chain.reserve(a->size());
                               for (json::Value& e : *a) {
                                 if (Failure g = read_bytes(e, out.key_attestation_chain.emplace_back())) return g;
                               }
                               return std::nullopt;
                             }
                             case 1: return vr::read_opt_string(f, out.play_integrity_token);
                             default: return vr::read_bool(f, out.strongbox_backed);
                           }
                         });
}

Failure read_ios(json::Value& v, IosAttestation& out) {
  static constexpr FieldSpec kFields[] = {{"secure_enclave", false}, {"app_attest", true}, {"device_check_token", true}};
  return vr::read_struct(v, "IosAttestation", kFields, Seq::AllFields, [&](std::size_t i, json::Value& f) -> Failure {
    switch (i) {
      case 0: return vr::read_bool(f, out.secure_enclave);
      case 1: return read_opt_bytes(f, out.app_attest);
      default: return read_opt_bytes(f, out.device_check_token);
    }
  });
}

Failure read_tpm(json::Value& v, TpmAttestation& out) {
  static constexpr FieldSpec kFields[] = {{"tpm_version", false}, {"manufacturer", false}, {"discrete", false},
                                          {"quote", true},        {"ek_cert", true},       {"ak_public_key", true}};
  return vr::read_struct(v, "TpmAttestation", kFields, Seq::AllFields, [&](std::size_t i, json::Value& f) -> Failure {
    switch (i) {
      case 0: return vr::read_string(f, out.tpm_version);
      case 1: return vr::read_string(f, out.manufacturer);
      case 2: return vr::read_bool(f, out.discrete);
      case 3: {
        // Goes through the public reader because that one turns null into an absent quote, which
        // read_quote does not do. The field's value is moved out and must not be used afterwards.
        auto q = deserialize_tpm_quote_data(std::move(f));
        if (!q) return std::move(q.error());
        out.quote = std::move(*q);
        return std::nullopt;
      }
      case 4: return read_opt_bytes(f, out.ek_cert);
      default: return read_opt_bytes(f, out.ak_public_key);
    }
  });
}

Failure read_software(json::Value& v, SoftwareAttestation& out) {
  static constexpr FieldSpec kFields[] = {{"key_derivation", false}, {"storage", false}, {"security_warning", false}};
  return vr::read_struct(v, "SoftwareAttestation", kFields, Seq::AllFields,
                         [&](std::size_t i, json::Value& f) -> Failure {
                           switch (i) {
                             case 0: return vr::read_string(f, out.key_derivation);
                             case 1: return vr::read_string(f, out.storage);
                             default: return vr::read_string(f, out.security_warning);
                           }
                         });
}

// Names are compared byte for byte, so "android" gives -1, which ends in the default branch of the
// caller's switch.
int arm_index(std::string_view name) {
  for (std::size_t i = 0; i < kArms.size(); ++i) {
    if (kArms[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

ReadResult<std::optional<TpmQuoteData>> deserialize_tpm_quote_data(json::Value value) {
  if (value.is_null()) return std::optional<TpmQuoteData>();
  TpmQuoteData q;
  if (Failure f = read_quote(value, q)) return quarn::fail(std::move(*f));
  return std::optional<TpmQuoteData>(std::move(q));
}

ReadResult<PlatformAttestation> platform_attestation_from_value(json::Value value) {
  // A bare string never yields a record. A known name such as "Tpm" is refused for lacking its
  // content, any other name for being unknown.
  if (const std::string* name = value.if_string()) {
    if (arm_index(*name) < 0) return quarn::fail(vr::error(unknown_arm(*name)));
    return quarn::fail(vr::error("invalid type: unit variant, expected newtype variant"));
  }
  json::Object* o = value.if_object();
  if (!o) return quarn::fail(vr::invalid_type(value, "string or map"));
  if (o->size() != 1) return quarn::fail(vr::error("invalid value: map, expected map with a single key"));
  // Taking the first member is valid only because the size was just found to be one.
  json::Member& arm = *o->begin();
  PlatformAttestation out;
  Failure f;
  switch (arm_index(arm.key)) {
    // emplace switches the variant to the arm before its fields are read, so the reader fills it
    // in place. If it fails, out is dropped and only the message is returned.
    case 0: f = read_android(arm.value, out.v.emplace<AndroidAttestation>()); break;
    case 1: f = read_ios(arm.value, out.v.emplace<IosAttestation>()); break;
    case 2: f = read_tpm(arm.value, out.v.emplace<TpmAttestation>()); break;
    case 3: f = read_software(arm.value, out.v.emplace<SoftwareAttestation>()); break;
    default: return quarn::fail(vr::error(unknown_arm(arm.key)));
  }
  if (f) return quarn::fail(std::move(*f));
  return out;
}

errors::HardwareType platform_hardware_type(const PlatformAttestation& p) {
  using HT = errors::HardwareType;
  // The index follows the order of alternatives in PlatformAttestation. An alternative added at
  // the end would fall into the default and count as SoftwareOnly.
  switch (p.v.index()) {
    case 0: return std::get<AndroidAttestation>(p.v).strongbox_backed ? HT::AndroidStrongbox : HT::AndroidKeystore;
    case 1: return HT::IosSecureEnclave;
    case 2: return std::get<TpmAttestation>(p.v).discrete ? HT::TpmDiscrete : HT::TpmFirmware;
    default: return HT::SoftwareOnly;
  }
}

std::vector<std::string> platform_missing_evidence(const PlatformAttestation& p) {
  std::vector<std::string> missing;
  switch (p.v.index()) {
    case 0: {
      const auto& a = std::get<AndroidAttestation>(p.v);
      if (a.key_attestation_chain.empty()) missing.emplace_back("key_attestation_chain");
      if (!a.play_integrity_token) missing.emplace_back("play_integrity_token");
      break;
    }
    case 1: {
      const auto& i = std::get<IosAttestation>(p.v);
      // The flag itself is treated as evidence: false lists secure_enclave as missing, next to the
      // two absent tokens.
      if (!i.secure_enclave) missing.emplace_back("secure_enclave");
      if (!i.app_attest) missing.emplace_back("app_attest");
      if (!i.device_check_token) missing.emplace_back("device_check_token");
      break;
    }
    case 2: {
      const auto& t = std::get<TpmAttestation>(p.v);
      if (!t.quote) missing.emplace_back("quote");
      if (!t.ek_cert) missing.emplace_back("ek_cert");
      if (!t.ak_public_key) missing.emplace_back("ak_public_key");
      if (t.manufacturer.empty()) missing.emplace_back("manufacturer");
      // Checked only when there is a quote, so an absent quote is listed once, as "quote". A TPM
      // record with nothing but a quote without readings gives quote-free output in this order:
      // ek_cert, ak_public_key, manufacturer, pcr_values.
      if (t.quote && (!t.quote->pcr_values || t.quote->pcr_values->empty())) missing.emplace_back("pcr_values");
      break;
    }
    // The software arm gets this entry whatever its fields say, so its list is never empty.
    default: missing.emplace_back("software_only_not_accepted");
  }
  return missing;
}

}  // namespace quarn::federation
