// The backend-independent half of the creation-ceremony store: argument rules, one
// Store<Dialect> member run through engine::with_dialect, and the claim's answer.
#include "creation_ceremonies/store.hpp"

#include "creation_ceremonies/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::creation_ceremonies {
namespace {

namespace domain = errors::domain;

// Gives each refusal made in this file the same error kind and domain.
TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kCreationCeremonies, std::move(message));
}

// An empty id and one holding U+0000 get separate texts. Both lookups by id go through this check,
// so they refuse the same ids in the same words.
Result<void, TableStoreError> require_ceremony_id(std::string_view ceremony_id) {
  if (ceremony_id.empty()) return fail(invalid("ceremony_id required"));
  if (text_contains_nul(ceremony_id)) return fail(invalid("ceremony_id contains U+0000"));
  return {};
}

}  // namespace

// The ceremony is validated as the caller gave it, and only then copied and truncated, so a
// refused one costs no copy and reaches no backend.
Result<CeremonyClaim, TableStoreError> record_ceremony(const engine::BackendDispatch& b, const CreationCeremony& c) {
  if (auto ok = validate_ceremony(c); !ok) return fail(std::move(ok.error()));
  CreationCeremony truncated = c;
  // Drops digits below a microsecond without rounding: a fraction of .123456789 becomes .123456,
  // which fits the six digits SQLite stores.
  truncated.timestamp = json::RelaxedTimestamp(c.timestamp.truncated_to_micros());
  // The unnamed D argument only carries the dialect's type, which selects the Store instantiation
  // that matches the backend.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::record(backend, truncated); });
}

std::string ceremony_claim_result_json(const CeremonyClaim& claim) {
  return claim_result_json(claim.outcome, "ceremony", creation_ceremony_to_value(claim.ceremony));
}

Result<std::optional<CreationCeremony>, TableStoreError> get_ceremony(const engine::BackendDispatch& b,
                                                                      std::string_view ceremony_id) {
  if (auto ok = require_ceremony_id(ceremony_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, ceremony_id); });
}

Result<std::vector<CreationCeremony>, TableStoreError> list_ceremonies(const engine::BackendDispatch& b,
                                                                       const CeremonyFilter& filter,
                                                                       std::int64_t limit) {
  // Out-of-range limits are refused, not clamped: 0 and 10001 both fail, 1 and 10000 pass. The
  // message spells out the upper bound, so it must change together with kMaxListLimit.
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  // An absent member passes, since the test stops before reading the text.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(filter.creator_agent_id) || has_nul(filter.creator_human_id) || has_nul(filter.wise_authority_id) ||
      has_nul(filter.new_agent_id)) {
    return fail(invalid("ceremony filter contains U+0000"));
  }
  // The bounds are cut to the precision of the stored times. A ceremony recorded at .123456789 is
  // kept as .123456, so an uncut lower bound of .123456789 would lie above it and miss it.
  CeremonyFilter f = filter;
  if (f.timestamp_after) f.timestamp_after = json::RelaxedTimestamp(f.timestamp_after->truncated_to_micros());
  if (f.timestamp_before) f.timestamp_before = json::RelaxedTimestamp(f.timestamp_before->truncated_to_micros());
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::list(backend, f, limit); });
}

Result<bool, TableStoreError> update_ceremony_status(const engine::BackendDispatch& b, std::string_view ceremony_id,
                                                     CeremonyStatus status) {
  if (auto ok = require_ceremony_id(ceremony_id); !ok) return fail(std::move(ok.error()));
  // The id is captured as a view, so the caller's text must stay alive until the call returns.
  return engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::update_status(backend, ceremony_id, status); });
}

}  // namespace quarn::creation_ceremonies
