/*
 * Sorts the bindings of one occurrence key by a single given instant and returns the bare
 * occurrences, dropping the revocation times once they have served the ordering.
 */
#include "federation/directory/occurrence_bindings.hpp"

#include <algorithm>

namespace quarn::federation {

std::vector<IdentityOccurrence> order_occurrence_bindings(std::vector<OccurrenceBindingRow> rows, Timestamp now) {
  auto live = [&](const OccurrenceBindingRow& r) {
    const auto& o = r.occurrence;
    // Both limits include the instant itself: a binding with valid_until equal to now has expired,
    // and a revocation effective at now already counts.
    return !(o.valid_until && now >= *o.valid_until) && !(r.revoked_from && *r.revoked_from <= now);
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const OccurrenceBindingRow& a, const OccurrenceBindingRow& b) {
    const bool la = live(a), lb = live(b);
    if (la != lb) return la;
    if (a.occurrence.asserted_at != b.occurrence.asserted_at) return a.occurrence.asserted_at > b.occurrence.asserted_at;
    return a.occurrence.identity_key_id < b.occurrence.identity_key_id;
  });
  std::vector<IdentityOccurrence> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.occurrence));
  return out;
}

}  // namespace quarn::federation
