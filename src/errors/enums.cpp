/*
 * Maps enumeration values to the fixed names that messages print, and stored hardware numbers back
 * to their type. Each name array is read by the value's number, so its order must follow the
 * enumeration in the header. HardwareType counts from 1 and is range-checked; the other overloads
 * count from 0 and expect a declared value.
 */
#include "errors/enums.hpp"

namespace quarn::errors {

std::string_view name(HardwareType v) {
  static constexpr std::string_view kNames[] = {
      "AndroidKeystore", "AndroidStrongbox", "IosSecureEnclave", "TpmDiscrete", "TpmFirmware",
      "IntelSgx",        "SoftwareOnly",     "AwsCloudHsm",      "AzureHsm",    "GcpCloudHsm",
      "YubiHsm",         "MacOsSecureEnclave", "ExternalSecureElement",
  };
  const auto i = static_cast<std::size_t>(v);
  // Stored value 4 reads kNames[3], `TpmDiscrete`; 0 or 14 yields an empty view.
  return i >= 1 && i <= 13 ? kNames[i - 1] : std::string_view{};
}

std::string_view name(TraceLevel v) {
  static constexpr std::string_view kNames[] = {"Generic", "Detailed", "FullTraces"};
  return kNames[static_cast<std::size_t>(v)];
}

std::string_view name(LegalBasis v) {
  static constexpr std::string_view kNames[] = {
      "Dmca512",           "DsaArticle16",       "TvecTerrorist",     "NcmecCsam",
      "GifctCip",          "CommunityStandards", "PerceptualHashCsam", "OsaIllegalContent",
      "AvmsdAgeInappropriate", "CourtOrder",
  };
  return kNames[static_cast<std::size_t>(v)];
}

std::string_view name(DiskPressureResponse v) {
  static constexpr std::string_view kNames[] = {"LogOnly", "RejectProxyWrites", "RejectProxyAll", "ForceEvictProxy",
                                                "All"};
  return kNames[static_cast<std::size_t>(v)];
}

std::string_view name(KeyringScope v) {
  static constexpr std::string_view kNames[] = {"User", "System", "Unknown"};
  return kNames[static_cast<std::size_t>(v)];
}

std::optional<HardwareType> hardware_type_from_value(int value) {
  // The range test must precede the cast: the type is one byte wide, so 257 would otherwise wrap
  // to 1 and pass as AndroidKeystore.
  if (value < 1 || value > 13) return std::nullopt;
  return static_cast<HardwareType>(value);
}

std::vector<std::string> names(const std::vector<HardwareType>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  // Duplicates are kept, and a value outside 1 to 13 adds an empty text.
  for (auto v : values) out.emplace_back(name(v));
  return out;
}

}  // namespace quarn::errors
