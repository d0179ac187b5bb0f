// Fieldless enumerations whose names appear inside messages and log fields.
//
// The name of each value is its diagnostic form; federation texts show the hardware names as texts
// (quoted or in a list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::errors {

// Key-store hardware kind; the numeric values are the stored ones (1 to 13).
enum class HardwareType : std::uint8_t {
  AndroidKeystore = 1,
  AndroidStrongbox = 2,
  IosSecureEnclave = 3,
  TpmDiscrete = 4,
  TpmFirmware = 5,
  IntelSgx = 6,
  SoftwareOnly = 7,
  AwsCloudHsm = 8,
  AzureHsm = 9,
  GcpCloudHsm = 10,
  YubiHsm = 11,
  MacOsSecureEnclave = 12,
  ExternalSecureElement = 13,
};

enum class TraceLevel : std::uint8_t { Generic, Detailed, FullTraces };

enum class LegalBasis : std::uint8_t {
  Dmca512,
  DsaArticle16,
  TvecTerrorist,
  NcmecCsam,
  GifctCip,
  CommunityStandards,
  PerceptualHashCsam,
  OsaIllegalContent,
  AvmsdAgeInappropriate,
  CourtOrder,
};

enum class DiskPressureResponse : std::uint8_t { LogOnly, RejectProxyWrites, RejectProxyAll, ForceEvictProxy, All };

// Scope of an operating-system keyring named by a storage descriptor.
enum class KeyringScope : std::uint8_t { User, System, Unknown };

std::string_view name(HardwareType v);
std::string_view name(TraceLevel v);
std::string_view name(LegalBasis v);
std::string_view name(DiskPressureResponse v);
std::string_view name(KeyringScope v);

// The hardware type with this stored value (1 to 13), or absent.
std::optional<HardwareType> hardware_type_from_value(int value);

// Names of a set of hardware types, in the given order (for HardwareTypeNotAccepted's list).
std::vector<std::string> names(const std::vector<HardwareType>& values);

}  // namespace quarn::errors
