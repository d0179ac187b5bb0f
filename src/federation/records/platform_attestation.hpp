// Device evidence about the hardware that guards a key holder's signing key. It travels inside a
// key's attestation_evidence and is only ever read (by the key admission check), never written.
// The tokens, certificates, keys and quotes are opaque: only their JSON shape is checked here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors/enums.hpp"
#include "federation/records/common.hpp"

namespace quarn::federation {

// A JSON array of integers 0..255, one per byte.
using ByteString = std::vector<std::uint8_t>;

// One PCR reading of a TPM quote.
struct PcrValue {
  std::uint8_t index = 0;
  ByteString digest;
  bool operator==(const PcrValue&) const = default;
};

struct TpmQuoteData {
  ByteString quoted;
  ByteString signature;
  ByteString pcr_selection;
  ByteString qualifying_data;
  std::optional<std::vector<PcrValue>> pcr_values;
  std::uint64_t timestamp = 0;
  bool operator==(const TpmQuoteData&) const = default;
};

struct AndroidAttestation {
  std::vector<ByteString> key_attestation_chain;
  std::optional<std::string> play_integrity_token;
  bool strongbox_backed = false;
  bool operator==(const AndroidAttestation&) const = default;
};

struct IosAttestation {
  bool secure_enclave = false;
  std::optional<ByteString> app_attest;
  std::optional<ByteString> device_check_token;
  bool operator==(const IosAttestation&) const = default;
};

struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
  std::optional<TpmQuoteData> quote;
  std::optional<ByteString> ek_cert;
  std::optional<ByteString> ak_public_key;
  bool operator==(const TpmAttestation&) const = default;
};

struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
  bool operator==(const SoftwareAttestation&) const = default;
};

// Externally tagged: {"Android": {...}}, {"Ios": ...}, {"Tpm": ...} or {"Software": ...}.
struct PlatformAttestation {
  std::variant<AndroidAttestation, IosAttestation, TpmAttestation, SoftwareAttestation> v;
  bool operator==(const PlatformAttestation&) const = default;
};

// Reads the evidence from an already parsed value. The error carries one message text and no
// position; the admission check reports it after "malformed: ".
ReadResult<PlatformAttestation> platform_attestation_from_value(json::Value value);

// A TPM quote from a parsed value: null gives none.
ReadResult<std::optional<TpmQuoteData>> deserialize_tpm_quote_data(json::Value value);

// What the key admission check derives from each arm: the hardware type, and the evidence it lists
// as missing in its fixed order (empty when nothing is missing).
errors::HardwareType platform_hardware_type(const PlatformAttestation& p);
std::vector<std::string> platform_missing_evidence(const PlatformAttestation& p);

}  // namespace quarn::federation
