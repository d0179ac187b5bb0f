#include "scrub/scrubber.hpp"

#include "util/log.hpp"

namespace quarn::scrub {

Result<std::uint64_t, errors::ScrubError> NullScrubber::scrub(ingest::BatchEnvelope& batch) const {
  if (batch.trace_level != verify::TraceLevel::Generic) {
    log::warn(kScrubLogTarget,
              "NullScrubber used at non-GENERIC trace level \xE2\x80\x94 content not scrubbed; wire a real Scrubber "
              "impl in production",
              {{"trace_level", batch.trace_level == verify::TraceLevel::Detailed ? "Detailed" : "FullTraces"}});
  }
  return std::uint64_t{0};
}

Result<void, errors::ScrubError> check_scrub_invariants(const ingest::BatchEnvelope& before,
                                                        const ingest::BatchEnvelope& after) {
  if (after.trace_schema_version != before.trace_schema_version) {
    return fail(errors::ScrubError::external("scrubber altered trace_schema_version \xE2\x80\x94 rejected"));
  }
  if (after.trace_level != before.trace_level) {
    return fail(errors::ScrubError::external("scrubber altered trace_level \xE2\x80\x94 rejected"));
  }
  if (after.events.size() != before.events.size()) {
    return fail(errors::ScrubError::external("scrubber altered events[] count \xE2\x80\x94 rejected"));
  }
  // Each stored component row carries the hash of the component as received and the signature of
  // the scrubbed one, paired by position: a trace that gained or lost components cannot be paired.
  for (std::size_t i = 0; i < before.events.size(); ++i) {
    if (after.events[i].trace.components.size() != before.events[i].trace.components.size()) {
      return fail(errors::ScrubError::external("scrubber altered components[] count \xE2\x80\x94 rejected"));
    }
  }
  return {};
}

}  // namespace quarn::scrub
