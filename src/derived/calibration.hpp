// The calibration bundle record: the signed parameters detection scoring consumes (projection,
// cohort centroids, the global manifold threshold, the sample-size gate), stamped with the
// publisher's version number, hybrid-signed over `canonical_bytes`; with its strict JSON reader and
// compact writer. At most one stored bundle is current.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/read.hpp"
#include "json/record.hpp"
#include "json/single.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::derived {

struct CalibrationBundle {
  std::int32_t rizuror_calibration_version = 0;
  std::string projection_version;
  json::Timestamp calibrated_at;
  std::string calibration_corpus_sha256;
  std::int32_t calibration_corpus_n = 0;
  std::int32_t sample_size_gate = 0;
  json::Single manifold_threshold_global;
  json::Document projection_metadata;
  json::Document cohort_centroids;
  bool is_current = false;
  std::vector<std::uint8_t> canonical_bytes;
  std::vector<std::uint8_t> ed25519_sig;
  std::vector<std::uint8_t> ml_dsa_65_sig;
  std::string signing_key_id;
  json::Timestamp inserted_at;
};

// Whether any text or JSON string of the bundle holds U+0000 (PostgreSQL text and JSON cannot).
bool has_nul(const CalibrationBundle& b);

// The refusal of a bundle whose texts hold U+0000, before anything else is done with it.
Result<void, errors::DerivedError> refuse_nul(const CalibrationBundle& c);

// The bundle as one compact JSON object text.
std::string write_calibration_bundle(const CalibrationBundle& b);

}  // namespace quarn::derived

template <>
struct quarn::json::Describe<quarn::derived::CalibrationBundle> {
  using T = quarn::derived::CalibrationBundle;
  static constexpr auto def = json::record<T>(
      "CalibrationBundle", json::field("rizuror_calibration_version", &T::rizuror_calibration_version),
      json::field("projection_version", &T::projection_version), json::field("calibrated_at", &T::calibrated_at),
      json::field("calibration_corpus_sha256", &T::calibration_corpus_sha256),
      json::field("calibration_corpus_n", &T::calibration_corpus_n),
      json::field("sample_size_gate", &T::sample_size_gate),
      json::field("manifold_threshold_global", &T::manifold_threshold_global),
      json::field("projection_metadata", &T::projection_metadata),
      json::field("cohort_centroids", &T::cohort_centroids), json::field("is_current", &T::is_current),
      json::field("canonical_bytes", &T::canonical_bytes), json::field("ed25519_sig", &T::ed25519_sig),
      json::field("ml_dsa_65_sig", &T::ml_dsa_65_sig), json::field("signing_key_id", &T::signing_key_id),
      json::field("inserted_at", &T::inserted_at));
};
