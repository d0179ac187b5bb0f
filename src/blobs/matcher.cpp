// The signing write's decision on the content matcher's answer (matcher.hpp).
#include "blobs/matcher.hpp"

#include "util/log.hpp"

namespace quarn::blobs {

Result<void, BlobError> apply_matcher(const PerceptualHashMatcher& matcher, const Sha256& sha, crypto::ByteView bytes) {
  constexpr std::string_view kTarget = "quarn_dizoziz::federation::blobs";
  auto answer = matcher.check(sha, bytes);
  if (!answer) {
    MatcherError& e = answer.error();
    // Rejected is tested before fail_open is asked, so a matcher that fails open still refuses a
    // body it rejected; fail_open decides only for Unreachable.
    if (e.kind == MatcherError::Kind::Rejected) {
      return fail(BlobError::invalid_argument("perceptual_hash matcher rejected body: " + e.message));
    }
    if (!matcher.fail_open()) {
      return fail(BlobError::backend("perceptual_hash matcher unreachable (fail-closed): " + e.message));
    }
    log::warn(kTarget, "quarn-persist v3.6.0 perceptual_hash matcher unreachable (fail-open)",
              {log::Field("detail", e.message), log::Field("sha256_prefix", to_hex(sha).substr(0, 16))});
    return {};
  }
  // The answer is an optional inside a Result: one dereference gives the optional, which is empty
  // for no match, and the second gives the match itself.
  if (!*answer) return {};
  PerceptualHashMatch& m = **answer;
  // Only the exact value 2 admits a match, so modes 0, 1 and 3 all refuse. A score of 0.2 against
  // a threshold of 0.9 is refused too, as the two are not compared here.
  if (matcher.enforcement_mode() != kMatcherAlertOnly) {
    return fail(BlobError::hash_matched_known_bad(std::move(m.database), m.score, m.threshold));
  }
  log::warn(kTarget, "quarn-persist v3.6.0 perceptual_hash matcher hit (alert-only)",
            {log::Field("database", m.database), log::Field("score", m.score), log::Field("threshold", m.threshold),
             log::Field("sha256_prefix", to_hex(sha).substr(0, 16))});
  return {};
}

}  // namespace quarn::blobs
