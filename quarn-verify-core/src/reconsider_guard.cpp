/*
 * Limits how often filings may be made against events, using in-memory state and a clock value
 * passed in by the caller. admit_filing tests the pair of requester and target, then the
 * requester's budget, then the event's open filings, and records the filing in all three maps if
 * it passes. record_outcome closes a filing, lowering the event's count and, on success, giving
 * back a budget slot. The JSON functions wrap the same decision for callers that want text.
 */
#include "quarn/verify/reconsider_guard.hpp"

#include <algorithm>
#include <limits>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "util/quoted.hpp"

namespace quarn::verify {
namespace {

// Clamps at zero because the unsigned subtraction would wrap early on the clock: at 500 with a
// window of 1000 the floor is 0. With now 10000 and window 4000 the floor is 6000; an entry at
// 6000 still counts and one at 5999 does not.
std::uint64_t window_floor(std::uint64_t now_ms, std::uint64_t window_ms) {
  return now_ms < window_ms ? 0 : now_ms - window_ms;
}

}  // namespace

Result<FilingOutcome, std::string> parse_filing_outcome(std::string_view text) {
  if (text == "successful") return FilingOutcome::Successful;
  if (text == "rejected") return FilingOutcome::Rejected;
  if (text == "withdrawn") return FilingOutcome::Withdrawn;
  return fail("outcome must be 'successful', 'rejected', or 'withdrawn', got " + text::quoted(text));
}

// Counts the distinct events this requester has filed on against this target within the window.
// Entries are keyed by event, so filing on the same event again refreshes its time without raising
// the score.
double ReconsiderGuard::cluster_score(std::string_view requester_id, std::string_view target_id,
                                      std::uint64_t now_ms) const {
  auto it = clusters_.find(std::pair<std::string, std::string>(requester_id, target_id));
  if (it == clusters_.end()) return 0.0;
  const std::uint64_t floor = window_floor(now_ms, kHarassmentWindowMs);
  std::size_t n = 0;
  for (const auto& [event, at] : it->second) n += at >= floor;
  return static_cast<double>(n);
}

Result<void, FilingRejection> ReconsiderGuard::admit_filing(std::string_view event_id, std::string_view requester_id,
                                                            std::string_view target_id, std::uint64_t now_ms) {
  const double score = cluster_score(requester_id, target_id, now_ms);
  // The score covers earlier filings, not the one being asked for. A rejection here happens before
  // anything is changed.
  if (score >= kHarassmentThreshold) {
    return fail(FilingRejection{HarassmentClusterDetected{std::string(requester_id), std::string(target_id), score,
                                                          kHarassmentThreshold}});
  }

  auto budget_it = budget_.find(requester_id);
  if (budget_it == budget_.end()) budget_it = budget_.emplace(std::string(requester_id), std::vector<std::uint64_t>{}).first;
  auto& times = budget_it->second;
  const std::uint64_t floor = window_floor(now_ms, kActorBudgetWindowMs);
  // Expired times are removed for good, so a later call with an earlier now_ms does not bring them
  // back.
  std::erase_if(times, [&](std::uint64_t t) { return t < floor; });
  // Capping before the narrowing cast keeps a huge count from wrapping to a small one and passing
  // the limit.
  const auto used = static_cast<std::uint32_t>(
      std::min<std::size_t>(times.size(), std::numeric_limits<std::uint32_t>::max()));
  if (used >= kActorBudget) {
    return fail(FilingRejection{ActorBudgetExhausted{std::string(requester_id), used, kActorBudget, kActorBudgetWindowMs}});
  }
  // The slot is taken provisionally; the event check below must give it back if it refuses.
  times.push_back(now_ms);

  auto active_it = active_.find(event_id);
  const std::uint64_t active = active_it == active_.end() ? 0 : active_it->second;
  // This count covers filings by all requesters on the event and has no time window; it goes down
  // through record_outcome alone.
  if (active >= kEventActiveLimit) {
    // The time just pushed is the last element, so this undoes exactly this call, and an emptied
    // entry is dropped from the map.
    times.pop_back();
    if (times.empty()) budget_.erase(budget_it);
    return fail(FilingRejection{EventRateLimited{std::string(event_id), active, kEventActiveLimit}});
  }
  if (times.empty()) budget_.erase(budget_it);  // cannot happen after the push; keeps the map tidy
  if (active_it == active_.end()) {
    active_.emplace(std::string(event_id), 1);
  } else {
    ++active_it->second;
  }

  // Reached once every check has passed, so refused filings do not add to the score. Outcomes
  // leave this map alone, and entries go away by age.
  auto& events = clusters_[std::pair<std::string, std::string>(requester_id, target_id)];
  const std::uint64_t cluster_floor = window_floor(now_ms, kHarassmentWindowMs);
  std::erase_if(events, [&](const auto& e) { return e.second < cluster_floor; });
  events.insert_or_assign(std::string(event_id), now_ms);
  return {};
}

void ReconsiderGuard::record_outcome(std::string_view event_id, std::string_view requester_id, FilingOutcome outcome) {
  if (auto it = active_.find(event_id); it != active_.end()) {
    // Counts are stored from 1 upward and erased at zero, so the decrement cannot wrap. An outcome
    // for an unknown event changes no count.
    if (--it->second == 0) active_.erase(it);
  }
  if (outcome != FilingOutcome::Successful) return;
  if (auto it = budget_.find(requester_id); it != budget_.end()) {
    // A successful filing frees one slot by dropping the last stored time: 100, 200, 300 becomes
    // 100, 200.
    if (!it->second.empty()) it->second.pop_back();
    if (it->second.empty()) budget_.erase(it);
  }
}

std::uint64_t ReconsiderGuard::active_filings(std::string_view event_id) const {
  auto it = active_.find(event_id);
  return it == active_.end() ? 0 : it->second;
}

std::size_t ReconsiderGuard::budget_entries(std::string_view requester_id) const {
  // Counts the stored times without applying the window; expired ones are removed when
  // admit_filing next reaches this requester's budget.
  auto it = budget_.find(requester_id);
  return it == budget_.end() ? 0 : it->second.size();
}

// Builds an object with a single member named after the variant's alternative. The key helper
// places commas between the inner members, and the closing pair of braces ends both levels.
std::string filing_rejection_json(const FilingRejection& r) {
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, k);
    out.push_back(':');
  };
  if (const auto* e = std::get_if<EventRateLimited>(&r)) {
    out.append("\"EventRateLimited\":{");
    key("event_id");
    json::write_string(out, e->event_id);
    key("active");
    out.append(std::to_string(e->active));
    key("limit");
    out.append(std::to_string(e->limit));
  } else if (const auto* b = std::get_if<ActorBudgetExhausted>(&r)) {
    out.append("\"ActorBudgetExhausted\":{");
    key("requester_id");
    json::write_string(out, b->requester_id);
    key("used");
    out.append(std::to_string(b->used));
    key("budget");
    out.append(std::to_string(b->budget));
    key("window_ms");
    out.append(std::to_string(b->window_ms));
  } else {
    const auto& h = std::get<HarassmentClusterDetected>(r);
    out.append("\"HarassmentClusterDetected\":{");
    key("requester_id");
    json::write_string(out, h.requester_id);
    key("target_id");
    json::write_string(out, h.target_id);
    key("cluster_score");
    json::append_double(out, h.cluster_score);
    key("threshold");
    json::append_double(out, h.threshold);
  }
  out.append("}}");
  return out;
}

std::string ReconsiderGuard::admit_filing_json(std::string_view event_id, std::string_view requester_id,
                                               std::string_view target_id, std::uint64_t now_ms) {
  // This is a real admission, not a query: on success the filing is recorded.
  auto r = admit_filing(event_id, requester_id, target_id, now_ms);
  if (r) return "{\"admitted\":true}";
  return "{\"admitted\":false,\"rejection\":" + filing_rejection_json(r.error()) + "}";
}

}  // namespace quarn::verify
