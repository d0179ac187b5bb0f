// The engine's scrubber: rewrites the content of a received batch (for example to remove personal
// data) after its signatures were checked and before it is signed again and stored.
//
// One scrubber is fixed per engine and shared by every ingest; implementations keep no per-batch
// state and may be called from any thread. `scrub` changes the batch in place and answers how
// many fields it scrubbed; on failure the batch is left as it was.
#pragma once

#include <cstdint>

#include "errors/ingest.hpp"
#include "ingest/wire/batch.hpp"
#include "util/result.hpp"

namespace quarn::scrub {

class Scrubber {
 public:
  virtual ~Scrubber() = default;
  virtual Result<std::uint64_t, errors::ScrubError> scrub(ingest::BatchEnvelope& batch) const = 0;
  // False for a scrubber that never changes a batch: the pipeline then skips re-checking it.
  virtual bool rewrites() const { return true; }
};

inline constexpr std::string_view kScrubLogTarget = "quarn_dizoziz::scrub";

// The built-in scrubber: changes nothing, and warns on every batch whose level carries content.
class NullScrubber final : public Scrubber {
 public:
  Result<std::uint64_t, errors::ScrubError> scrub(ingest::BatchEnvelope& batch) const override;
  bool rewrites() const override { return false; }
};

// What a scrubber may not change, checked in this order: the schema version, the batch's trace
// level, the number of events, and the number of components of each trace. The message names the
// first one broken.
Result<void, errors::ScrubError> check_scrub_invariants(const ingest::BatchEnvelope& before,
                                                        const ingest::BatchEnvelope& after);

}  // namespace quarn::scrub
