// The members of Store<Dialect> (store.hpp), written once over the dialect's RuleSql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its RuleSql and then
// instantiates the Store. A RuleSql has:
//   Session, open(backend, op)     the store session of FederationError
//   kSql...                        the statements; kOp... the step names that prefix their failures
//   decode(row)                    one stored rule as a BlackholeRecord
//   read_added_at(row)             the stored added_at of the upsert's locked read
//   time(t), bytes(b)              binders of a time and of the identity hash
//   upsert_scope(s, fn)            the upsert's locked transaction
#pragma once

#include <string>
#include <utility>

#include "blackhole/store.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::blackhole {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct RuleSql;

namespace bodies {

inline RuleResult<void> check_identity(IdentityHash identity_hash) {
  if (identity_hash.size() != kIdentityHashLength)
    return fail(FederationError::invalid_argument(
        fmt::fill("identity_hash must be {} bytes, got {}", kIdentityHashLength, identity_hash.size())));
  return {};
}

// The rule an upsert writes, given the added_at it found stored (none: the rule is new).
struct RuleWrite {
  bool insert = false;
  Timestamp added_at;
  std::string row_hash;
};

inline RuleResult<RuleWrite> rule_write(IdentityHash identity_hash, const std::optional<Timestamp>& until,
                                        const std::optional<std::string>& reason,
                                        std::optional<Timestamp> stored_added_at, Timestamp now) {
  RuleWrite out;
  out.insert = !stored_added_at;
  out.added_at = stored_added_at ? *stored_added_at : now;
  auto hash = federation::blackhole_record_row_hash(identity_hash, until, reason, out.added_at);
  if (!hash) return fail(std::move(hash.error()));
  out.row_hash = std::move(*hash);
  return out;
}

}  // namespace bodies

template <class Dialect>
RuleResult<std::vector<BlackholeRecord>> Store<Dialect>::list() {
  using D = RuleSql<Dialect>;
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(store::same_steps(D::kOpList), D::kSqlList, D::decode);
}

template <class Dialect>
RuleResult<void> Store<Dialect>::remove(IdentityHash identity_hash) {
  using D = RuleSql<Dialect>;
  if (auto ok = bodies::check_identity(identity_hash); !ok) return ok;
  auto s = D::open(b, D::kOpRemove);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpRemove), D::kSqlRemove, D::bytes(identity_hash));
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
RuleResult<void> Store<Dialect>::upsert(IdentityHash identity_hash, std::optional<Timestamp> until,
                                        const std::optional<std::string>& reason) {
  using D = RuleSql<Dialect>;
  using Session = typename D::Session;
  if (auto ok = bodies::check_identity(identity_hash); !ok) return ok;
  // PostgreSQL would cut the text at U+0000; refused alike on both backends.
  if (reason && reason->find('\0') != std::string::npos)
    return fail(FederationError::invalid_argument("reason must not contain U+0000"));
  // Both backends keep microseconds: the hash covers what is stored.
  if (until) *until = until->truncated_to_micros();
  const Timestamp now = store::now_utc();
  auto s = D::open(b, D::kOpUpsertBegin);
  if (!s) return fail(std::move(s.error()));
  return D::upsert_scope(*s, [&](Session& tx) -> RuleResult<void> {
    // Under SQLite's write lock the insert always lands; on PostgreSQL a first upsert of the same
    // identity may insert between the locked read (which found nothing to lock) and this insert,
    // which then writes nothing and the rule is read again, now locked, and revised.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto stored =
          tx.one(store::same_steps(D::kOpUpsertRead), D::kSqlAddedAt, D::read_added_at, D::bytes(identity_hash));
      if (!stored) return fail(std::move(stored.error()));
      auto w = bodies::rule_write(identity_hash, until, reason, *stored, now);
      if (!w) return fail(std::move(w.error()));
      if (!w->insert) {
        auto n = tx.exec(store::same_steps(D::kOpUpsertRevise), D::kSqlRevise, D::bytes(identity_hash), D::time(until),
                         reason, w->row_hash);
        if (!n) return fail(std::move(n.error()));
        return {};
      }
      auto n = tx.exec(store::same_steps(D::kOpUpsertInsert), D::kSqlInsert, D::bytes(identity_hash), D::time(until),
                       reason, D::time(w->added_at), w->row_hash);
      if (!n) return fail(std::move(n.error()));
      if (*n > 0) return {};
    }
    return fail(FederationError::backend("blackhole_upsert: the rule kept changing under the upsert"));
  });
}

template <class Dialect>
RuleResult<void> Store<Dialect>::record_hit(IdentityHash identity_hash) {
  using D = RuleSql<Dialect>;
  if (auto ok = bodies::check_identity(identity_hash); !ok) return ok;
  auto s = D::open(b, D::kOpRecordHit);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpRecordHit), D::kSqlHit, D::bytes(identity_hash));
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
RuleResult<std::uint64_t> Store<Dialect>::prune_expired(Timestamp now) {
  using D = RuleSql<Dialect>;
  now = now.truncated_to_micros();
  auto s = D::open(b, D::kOpPrune);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpPrune), D::kSqlPrune, D::time(now));
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint64_t>(*n);
}

}  // namespace quarn::blackhole
