#include "derived/calibration.hpp"

#include "store/common/columns.hpp"

namespace quarn::derived {

bool has_nul(const CalibrationBundle& b) {
  return text_contains_nul(b.projection_version) || text_contains_nul(b.calibration_corpus_sha256) ||
         text_contains_nul(b.signing_key_id) || json_contains_nul(b.projection_metadata.value) ||
         json_contains_nul(b.cohort_centroids.value);
}

Result<void, errors::DerivedError> refuse_nul(const CalibrationBundle& c) {
  if (has_nul(c)) return fail(errors::DerivedError::invalid_argument("calibration bundle contains U+0000"));
  return {};
}

std::string write_calibration_bundle(const CalibrationBundle& b) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, b);
  return out;
}

}  // namespace quarn::derived
