// Takedown admission: for one notice, every holder that advertises the noticed content gets a
// signed withdraws attestation against its holds attestation, and is evicted when the notice's
// legal basis calls for it; the report says what was done, with the counter-notice deadline.
// Admission writes no contribution and schedules nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blobs/body.hpp"
#include "engine/backend.hpp"
#include "errors/node.hpp"
#include "json/time.hpp"
#include "quarnnode/media/config.hpp"
#include "quarnnode/payloads.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}
namespace quarn::signing {
class LocalSigner;
}

namespace quarn::quarnnode {

// The 32 digest bytes of a notice's content hash (64 hex digits of either case), or
// invalid_argument "content_sha256 hex decode: <reason> (got <text>)", the reason "Odd number of
// digits", "Invalid string length" or "Invalid character 'c' at position N".
Result<blobs::Sha256, errors::NodeStoreError> decode_content_sha256(std::string_view text);

struct TakedownReport {
  std::uint64_t holders_seen = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  std::uint64_t holders_evicted = 0;
  std::uint64_t holders_evict_failed = 0;
  std::optional<json::Timestamp> scheduled_eviction_at;
  bool age_gate_applied = false;
};

// Compact JSON, members sorted by name, the deadline with the offset "+00:00" (or null). Fails
// only for a deadline past the year 9999, which the admission refuses before it starts.
Result<std::string, std::string> takedown_report_to_json(const TakedownReport& report);

struct TakedownAdmission {
  const engine::BackendDispatch* backend = nullptr;
  federation::FederationDirectory* directory = nullptr;
  const signing::LocalSigner* local = nullptr;
  const MultimediaConfig* snapshot = nullptr;  // null: the default classification
  const TakedownNoticePayload* notice = nullptr;
  std::string_view signer_key_id;  // carried, never read
  json::Timestamp now;
};

// In order: the content hash, the classification, the counter-notice deadline (invalid_argument
// when now plus the window lies past the year 9999, before any storage work), the holders (backend
// "list_holders for takedown: {}"), then per holder its newest federation-tier holds attestation for the content,
// which must carry the full digest as the first element of its evidence_refs (a holder without
// one is only counted as seen): a withdraws attestation against it, and for an immediate basis
// the holder's eviction. A failed emission or eviction is counted and logged; a failed listing of
// a holder's attestations ends the admission (backend "list_attestations_by for holder {} in
// takedown: {}").
Result<TakedownReport, errors::NodeStoreError> process_takedown_admission(const TakedownAdmission& in);

}  // namespace quarn::quarnnode
