// The backend-independent half of the deny-list: the argument checks, the rule an upsert writes and
// the choice of one body, through engine::with_dialect.
#include "blackhole/store.hpp"

#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::blackhole {
namespace {

// IdentityHash is a span whose type fixes no length, so the 16 bytes are checked at run time,
// before a backend is chosen. An empty span is refused with "got 0".
RuleResult<void> check_identity(IdentityHash identity_hash) {
  if (identity_hash.size() != kIdentityHashLength)
    return fail(FederationError::invalid_argument(
        fmt::fill("identity_hash must be {} bytes, got {}", kIdentityHashLength, identity_hash.size())));
  return {};
}

}  // namespace

// Decides between insert and revise from stored_added_at alone, and hashes the rule with the
// added_at its row will hold. A rule stored at 10:00 and upserted again at 11:00 gives insert =
// false and a hash over 10:00; with nothing stored, insert is true and the hash covers 11:00.
RuleResult<RuleWrite> rule_write(IdentityHash identity_hash, const std::optional<Timestamp>& until,
                                 const std::optional<std::string>& reason, std::optional<Timestamp> stored_added_at,
                                 Timestamp now) {
  RuleWrite out;
  out.insert = !stored_added_at;
  // A revision leaves the added_at column alone, so hashing now instead would give a row hash that
  // no longer matches the row.
  out.added_at = stored_added_at ? *stored_added_at : now;
  auto hash = federation::blackhole_record_row_hash(identity_hash, until, reason, out.added_at);
  if (!hash) return fail(std::move(hash.error()));
  out.row_hash = std::move(*hash);
  return out;
}

RuleResult<std::vector<BlackholeRecord>> blackhole_list(const engine::BackendDispatch& backend) {
  // The lambda is generic because each dialect has its own backend type; the type of b selects the
  // rows overload.
  return engine::with_dialect(backend, [&](auto, auto& b) { return rows::list(b); });
}

RuleResult<void> blackhole_remove(const engine::BackendDispatch& backend, IdentityHash identity_hash) {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  return engine::with_dialect(backend, [&](auto, auto& b) { return rows::remove(b, identity_hash); });
}

RuleResult<void> blackhole_upsert(const engine::BackendDispatch& backend, IdentityHash identity_hash,
                                  std::optional<Timestamp> until, std::optional<std::string> reason) {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  // PostgreSQL would cut the text at U+0000; refused alike on both backends.
  if (reason && reason->find('\0') != std::string::npos)
    return fail(FederationError::invalid_argument("reason must not contain U+0000"));
  // Both backends keep microseconds: the hash covers what is stored.
  if (until) *until = until->truncated_to_micros();
  // Read once, outside the backend's body, so added_at comes from this process's clock on either
  // backend.
  const Timestamp now = store::now_utc();
  return engine::with_dialect(backend,
                              [&](auto, auto& b) { return rows::upsert(b, identity_hash, until, reason, now); });
}

RuleResult<void> blackhole_record_hit(const engine::BackendDispatch& backend, IdentityHash identity_hash) {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  return engine::with_dialect(backend, [&](auto, auto& b) { return rows::record_hit(b, identity_hash); });
}

RuleResult<std::uint64_t> blackhole_prune_expired(const engine::BackendDispatch& backend, Timestamp now) {
  // Stored expiries hold whole microseconds and the prune compares strictly. With now at .0000019
  // s, a rule expiring at .000001 s stays, since now is cut to the same .000001; uncut, it would
  // count as earlier.
  now = now.truncated_to_micros();
  return engine::with_dialect(backend, [&](auto, auto& b) { return rows::prune_expired(b, now); });
}

}  // namespace quarn::blackhole
