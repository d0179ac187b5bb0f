// The reconsideration filing guard: keeps requests to reconsider a moderation decision from being
// used to flood or harass. Three limits, all over caller-supplied times (milliseconds since the
// epoch; the guard never reads a clock):
//   * at most 10 filings active per moderation event;
//   * at most 30 admitted filings per requester in a rolling 7-day window;
//   * at most 2 distinct events filed by one requester against one target in that window.
// One guard is one defence domain. The guard takes no lock; its owner serialises calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace quarn::verify {

inline constexpr std::uint64_t kEventActiveLimit = 10;
inline constexpr std::uint64_t kActorBudgetWindowMs = 604'800'000;
inline constexpr std::uint32_t kActorBudget = 30;
inline constexpr double kHarassmentThreshold = 2.0;
inline constexpr std::uint64_t kHarassmentWindowMs = 604'800'000;

struct EventRateLimited {
  std::string event_id;
  std::uint64_t active;
  std::uint64_t limit;
};
struct ActorBudgetExhausted {
  std::string requester_id;
  std::uint32_t used;
  std::uint32_t budget;
  std::uint64_t window_ms;
};
struct HarassmentClusterDetected {
  std::string requester_id;
  std::string target_id;
  double cluster_score;
  double threshold;
};
using FilingRejection = std::variant<EventRateLimited, ActorBudgetExhausted, HarassmentClusterDetected>;

enum class FilingOutcome : std::uint8_t { Successful, Rejected, Withdrawn };
// "successful", "rejected", "withdrawn"; anything else is the ValueError message
// "outcome must be 'successful', 'rejected', or 'withdrawn', got \"x\"".
Result<FilingOutcome, std::string> parse_filing_outcome(std::string_view text);

class ReconsiderGuard {
 public:
  // Harassment cluster first, then the actor budget, then the per-event limit. A refusal leaves the
  // state as it was (a budget time appended before a per-event refusal is taken back).
  Result<void, FilingRejection> admit_filing(std::string_view event_id, std::string_view requester_id,
                                             std::string_view target_id, std::uint64_t now_ms);
  // The JSON text the Python class returns: {"admitted":true} or
  // {"admitted":false,"rejection":{"<Kind>":{...}}}.
  std::string admit_filing_json(std::string_view event_id, std::string_view requester_id, std::string_view target_id,
                                std::uint64_t now_ms);
  // Successful: one active filing fewer for the event and the requester's latest budget time
  // removed. Rejected, Withdrawn: one active filing fewer. Unknown event or requester: nothing.
  void record_outcome(std::string_view event_id, std::string_view requester_id, FilingOutcome outcome);

  // Observers, for tests and diagnostics.
  std::uint64_t active_filings(std::string_view event_id) const;
  std::size_t budget_entries(std::string_view requester_id) const;
  double cluster_score(std::string_view requester_id, std::string_view target_id, std::uint64_t now_ms) const;

 private:
  // Ordered maps: keys chosen by callers cannot force hash collisions.
  std::map<std::string, std::uint64_t, std::less<>> active_;
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> budget_;
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::uint64_t, std::less<>>> clusters_;
};

std::string filing_rejection_json(const FilingRejection& r);

}  // namespace quarn::verify
