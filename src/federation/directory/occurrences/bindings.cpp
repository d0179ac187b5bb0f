/*
 * Answers which identities an occurrence key is bound to, best binding first. The caller supplies
 * the read as a function; its rows pass through one ordering step, and the single-identity lookup
 * takes the front of that same list, so both answers agree.
 */
#include "federation/directory/occurrences/bindings.hpp"

#include <algorithm>

#include "federation/directory/key_registration/key_registration.hpp"
#include "json/time.hpp"

namespace quarn::federation {

std::vector<IdentityOccurrence> order_occurrence_bindings(std::vector<OccurrenceBindingRow> rows, Timestamp now) {
  auto live = [&](const OccurrenceBindingRow& r) {
    const auto& o = r.occurrence;
    // With now at 12:00, a valid_until of 12:00 has expired and a revocation effective at 12:00 is
    // in force.
    return !(o.valid_until && now >= *o.valid_until) && !(r.revoked_from && *r.revoked_from <= now);
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const OccurrenceBindingRow& a, const OccurrenceBindingRow& b) {
    const bool la = live(a), lb = live(b);
    // Liveness outranks age, so an older live binding precedes a newer revoked one. Bindings that
    // are not live are still returned, at the end.
    if (la != lb) return la;
    if (a.occurrence.asserted_at != b.occurrence.asserted_at) return a.occurrence.asserted_at > b.occurrence.asserted_at;
    return a.occurrence.identity_key_id < b.occurrence.identity_key_id;
  });
  std::vector<IdentityOccurrence> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.occurrence));
  return out;
}

DirResult<std::vector<IdentityOccurrence>> occurrence_bindings(const char* op, std::string_view occurrence_key_id,
                                                               const OccurrenceBindingRead& read) {
  if (auto ok = refuse_nul("occurrence_key_id", occurrence_key_id); !ok) return fail(std::move(ok.error()));
  auto rows = read(op, occurrence_key_id);
  if (!rows) return fail(std::move(rows.error()));
  // The clock is read once, after the rows arrive, so all of them are judged at the same instant.
  return order_occurrence_bindings(std::move(*rows), json::now_utc());
}

DirResult<std::optional<IdentityOccurrence>> identity_for_occurrence(std::string_view occurrence_key_id,
                                                                     const OccurrenceBindingRead& read) {
  auto all = occurrence_bindings("lookup_identity_for_occurrence", occurrence_key_id, read);
  if (!all) return fail(std::move(all.error()));
  if (all->empty()) return std::optional<IdentityOccurrence>();
  return std::optional<IdentityOccurrence>(std::move(all->front()));
}

}  // namespace quarn::federation
