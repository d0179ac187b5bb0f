// The ingest pipeline: one received batch body in, stored trace rows out.
//
// The stages run strictly in order and stop at the first failure: parse, verify (unless the caller
// vouches for the batch), hash the components as received, scrub, sign the scrubbed components,
// decompose into rows under the write-path scope and extract each trace's features, then write the
// event rows (features included) and the LLM-call rows in one transaction. A batch is stored whole
// or not at all (only its features are best effort), so sending it again after any failure is
// always safe.
// No lock, transaction or pooled connection is held across stages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/ingest.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}
namespace quarn::keyring {
class HardwareSigner;
}
namespace quarn::scrub {
class Scrubber;
}

namespace quarn::ingest {

enum class VerifyMode : std::uint8_t {
  Full,              // every trace's signature is checked before anything is stored
  TrustPreVerified,  // an upstream verifier already checked them; rows are marked "edge"
};

struct BatchSummary {
  std::uint64_t envelopes_processed = 0;
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t trace_events_conflicted = 0;
  std::uint64_t trace_llm_calls_inserted = 0;
  std::uint64_t scrubbed_fields = 0;
  std::uint64_t signatures_verified = 0;
};

struct IngestContext {
  const engine::BackendDispatch& backend;
  // The federation directory over `backend` the write-path scope reads (the engine's own).
  std::shared_ptr<federation::FederationDirectory> directory;
  const scrub::Scrubber& scrubber;
  const keyring::HardwareSigner& scrub_signer;
  std::string_view scrub_key_id;
};

Result<BatchSummary, errors::IngestError> ingest_batch(const IngestContext& ctx, std::string_view body,
                                                       VerifyMode mode);

}  // namespace quarn::ingest
