// The backend-independent half of the deny-list: the argument checks, the rule an upsert writes and
// the dispatch to one body.
#include "blackhole/store.hpp"

#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::blackhole {
namespace {

RuleResult<void> check_identity(IdentityHash identity_hash) {
  if (identity_hash.size() != kIdentityHashLength)
    return fail(FederationError::invalid_argument(
        fmt::fill("identity_hash must be {} bytes, got {}", kIdentityHashLength, identity_hash.size())));
  return {};
}

bool is_sqlite(const engine::BackendDispatch& backend) { return backend.kind == engine::BackendKind::Sqlite; }

}  // namespace

RuleResult<RuleWrite> rule_write(IdentityHash identity_hash, const std::optional<Timestamp>& until,
                                 const std::optional<std::string>& reason, std::optional<Timestamp> stored_added_at,
                                 Timestamp now) {
  RuleWrite out;
  out.insert = !stored_added_at;
  out.added_at = stored_added_at ? *stored_added_at : now;
  auto hash = federation::blackhole_record_row_hash(identity_hash, until, reason, out.added_at);
  if (!hash) return fail(std::move(hash.error()));
  out.row_hash = std::move(*hash);
  return out;
}

RuleResult<std::vector<BlackholeRecord>> blackhole_list(const engine::BackendDispatch& backend) {
  if (is_sqlite(backend)) return sqlite_body::list(*backend.sqlite);
  return postgres_body::list(*backend.postgres);
}

RuleResult<void> blackhole_remove(const engine::BackendDispatch& backend, IdentityHash identity_hash) {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  if (is_sqlite(backend)) return sqlite_body::remove(*backend.sqlite, identity_hash);
  return postgres_body::remove(*backend.postgres, identity_hash);
}

RuleResult<void> blackhole_upsert(const engine::BackendDispatch& backend, IdentityHash identity_hash,
                                  std::optional<Timestamp> until, std::optional<std::string> reason) {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  // PostgreSQL would cut the text at U+0000; refused alike on both backends.
  if (reason && reason->find('\0') != std::string::npos)
    return fail(FederationError::invalid_argument("reason must not contain U+0000"));
  // Both backends keep microseconds: the hash covers what is stored.
  if (until) *until = until->truncated_to_micros();
  const Timestamp now = store::now_utc();
  if (is_sqlite(backend)) return sqlite_body::upsert(*backend.sqlite, identity_hash, until, reason, now);
  return postgres_body::upsert(*backend.postgres, identity_hash, until, reason, now);
}

RuleResult<void> blackhole_record_hit(const engine::BackendDispatch& backend, IdentityHash identity_hash) {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  if (is_sqlite(backend)) return sqlite_body::record_hit(*backend.sqlite, identity_hash);
  return postgres_body::record_hit(*backend.postgres, identity_hash);
}

RuleResult<std::uint64_t> blackhole_prune_expired(const engine::BackendDispatch& backend, Timestamp now) {
  now = now.truncated_to_micros();
  if (is_sqlite(backend)) return sqlite_body::prune_expired(*backend.sqlite, now);
  return postgres_body::prune_expired(*backend.postgres, now);
}

}  // namespace quarn::blackhole
