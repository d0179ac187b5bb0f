// The content matcher an operator may hook into the signing blob write: shown the bytes of an
// inline blob about to be written with its SHA-256, it answers whether they match an entry of some
// database of known content. The backend holds at most one (its matcher slot); the Python method
// set_perceptual_hash_matcher fills or empties it.
//
// What the write does with each answer:
//   no match                                  the write goes on
//   a match, enforcement_mode 2 (alert-only)  logged, the write goes on
//   a match, any other mode                   blob_hash_matched_known_bad
//   Rejected                                  blob_invalid_argument "perceptual_hash matcher rejected body: {}"
//   Unreachable, fail_open                    logged, the write goes on
//   Unreachable, fail closed                  blob_backend "perceptual_hash matcher unreachable (fail-closed): {}"
// The write takes the matcher's word for a match: score and threshold are only reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "blobs/body.hpp"
#include "util/result.hpp"

namespace quarn::blobs {

struct PerceptualHashMatch {
  std::string database;
  double score = 0.0;
  double threshold = 0.0;
};

struct MatcherError {
  enum class Kind { Unreachable, Rejected } kind = Kind::Unreachable;
  std::string message;
};

inline constexpr std::uint8_t kMatcherAlertOnly = 2;

class PerceptualHashMatcher {
 public:
  virtual ~PerceptualHashMatcher() = default;
  // A match, none, or the matcher's failure. Called with no lock held.
  virtual Result<std::optional<PerceptualHashMatch>, MatcherError> check(const Sha256& sha,
                                                                         crypto::ByteView bytes) const = 0;
  // kMatcherAlertOnly: a match is logged and admitted; anything else refuses it.
  virtual std::uint8_t enforcement_mode() const = 0;
  // Whether an unreachable matcher admits the write.
  virtual bool fail_open() const = 0;
};

// The write's decision for one consultation (the table above); logs the admitting outcomes.
Result<void, BlobError> apply_matcher(const PerceptualHashMatcher& matcher, const Sha256& sha, crypto::ByteView bytes);

}  // namespace quarn::blobs
