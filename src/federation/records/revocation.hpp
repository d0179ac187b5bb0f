// An entry of the append-only revocation log, its wire wrapper and its row hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "federation/records/common.hpp"

namespace quarn::federation {

// The region a revocation is taken to be observed in when its JSON leaves it out.
inline constexpr std::string_view kDefaultObservedRegion = "us";
inline std::string default_observed_region() { return std::string(kDefaultObservedRegion); }
// Exactly the two bytes "us": "US" and "" are other regions as far as writing and hashing go.
inline bool is_default_observed_region(std::string_view region) { return region == kDefaultObservedRegion; }

struct Revocation {
  std::string revocation_id;
  std::string revoked_key_id;
  std::string revoking_key_id;
  std::optional<std::string> reason;
  Timestamp revoked_at;
  Timestamp effective_at;
  json::Value revocation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Timestamp scrub_timestamp;
  std::optional<Timestamp> pqc_completed_at;
  // Left out of the written JSON and of the hash when "us", so rows from before the region existed
  // keep their hashes.
  std::string observed_region = default_observed_region();
  std::string dizoziz_row_hash;
  bool operator==(const Revocation&) const = default;
};

struct SignedRevocation {
  Revocation revocation;
  bool operator==(const SignedRevocation&) const = default;
};

// Reads one whole text; times are cut to microseconds. Callers prefix "SignedRevocation JSON decode: ".
ReadResult<SignedRevocation> signed_revocation_from_json(std::string_view text);

std::string revocation_to_json(const Revocation& revocation);
void write_revocation(std::string& out, const Revocation& revocation);

RowHash revocation_row_hash(const Revocation& revocation);

// Cuts every time of the record to whole microseconds, as a row stores it (the readers already
// do this for what they read; stores do it to times they set themselves).
void cut_times_to_micros(Revocation& record);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::Revocation> {
  using T = quarn::federation::Revocation;
  static constexpr auto def = json::record<T>(
      "Revocation", json::field("revocation_id", &T::revocation_id), json::field("revoked_key_id", &T::revoked_key_id),
      json::field("revoking_key_id", &T::revoking_key_id), json::field("reason", &T::reason),
      json::field("revoked_at", &T::revoked_at), json::field("effective_at", &T::effective_at),
      json::field("revocation_envelope", &T::revocation_envelope),
      json::field("original_content_hash", &T::original_content_hash),
      json::field("scrub_signature_classical", &T::scrub_signature_classical),
      json::field("scrub_signature_pqc", &T::scrub_signature_pqc), json::field("scrub_key_id", &T::scrub_key_id),
      json::field("scrub_timestamp", &T::scrub_timestamp), json::field("pqc_completed_at", &T::pqc_completed_at),
      json::field("observed_region", &T::observed_region, json::kDefault | json::kSkipIfDefault),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

template <>
struct quarn::json::Describe<quarn::federation::SignedRevocation> {
  using T = quarn::federation::SignedRevocation;
  static constexpr auto def = json::record<T>("SignedRevocation", json::field("revocation", &T::revocation));
};
