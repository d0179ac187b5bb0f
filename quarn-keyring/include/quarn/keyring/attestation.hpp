// Attestation evidence a signer can give for its key, and the TPM quote record inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "quarn/crypto/bytes.hpp"

namespace quarn::keyring {

struct PcrValue {
  std::uint8_t index = 0;
  crypto::Bytes digest;
  bool operator==(const PcrValue&) const = default;
};

struct TpmQuoteData {
  crypto::Bytes quoted;
  crypto::Bytes signature;
  crypto::Bytes pcr_selection;
  crypto::Bytes qualifying_data;
  std::optional<std::vector<PcrValue>> pcr_values;
  std::uint64_t timestamp = 0;
  bool operator==(const TpmQuoteData&) const = default;
};

struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
  std::optional<crypto::Bytes> ek_cert;
  std::optional<crypto::Bytes> ak_public_key;
  std::optional<TpmQuoteData> quote;
};

// What a software key can truthfully say about itself: how it was made, where it lives, and that
// nothing binds it to hardware.
struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
};

using PlatformAttestation = std::variant<TpmAttestation, SoftwareAttestation>;

// A TPM quote from an already parsed JSON value: null gives none; an object or an array of the six
// values gives the quote; a failure carries the JSON reader's text.
quarn::Result<std::optional<TpmQuoteData>, json::Error> deserialize_tpm_quote_data(const json::Value& value);

}  // namespace quarn::keyring

template <>
struct quarn::json::Describe<quarn::keyring::PcrValue> {
  static constexpr auto def = quarn::json::record<quarn::keyring::PcrValue>(
      "PcrValue", quarn::json::field("index", &quarn::keyring::PcrValue::index),
      quarn::json::field("digest", &quarn::keyring::PcrValue::digest));
};

template <>
struct quarn::json::Describe<quarn::keyring::TpmQuoteData> {
  using T = quarn::keyring::TpmQuoteData;
  static constexpr auto def = quarn::json::record<T>(
      "TpmQuoteData", quarn::json::field("quoted", &T::quoted), quarn::json::field("signature", &T::signature),
      quarn::json::field("pcr_selection", &T::pcr_selection),
      quarn::json::field("qualifying_data", &T::qualifying_data), quarn::json::field("pcr_values", &T::pcr_values),
      quarn::json::field("timestamp", &T::timestamp));
};
