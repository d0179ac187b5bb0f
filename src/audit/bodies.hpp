// The members of Store<Dialect> (store.hpp), written once over the dialect's AuditSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its AuditSql and then instantiates the Store. An AuditSql has:
//   Session                              the store session of AuditError
//   kSql..., kOp...                      the statements and the step names that prefix their failures
//   kLogTarget                           the log target of the bridge notice
//   open_chain(b), chain_transaction(s, fn)
//                                        the chain transaction's session (its failures mapped as the
//                                        append maps them) and the transaction itself
//   lock_tail(s, tenant)                 the tenant's chain locked and its tail read, in the transaction
//   EntryRow, entry_row(a)               the entry's bound form; insert_entry(s, row) writes it
//   read_key(s, key_id)                  a granting key's window, in the transaction (KeyWindow)
//   upsert_grant(s, a, row)              the grant row written; answers its grant id
//   kAppendsAloneInOneStatement, append_alone(s, row)
//                                        whether (and how) an entry that writes nothing beside its
//                                        row is appended by one statement in its own transaction,
//                                        answering the tail it saw and whether the row was written
//   kSqlUnleaved, kOpLeafRepair, decode_entry(row), log_failure
//                                        the Merkle hook's repair read and the log's error mapper
//   Params, value(x), placeholder(n), kNoCondition, kListHead, list_rows(b, sql, params)
//                                        the listing's run-time query and its run
//   WalkRows, open_walk(b), walk_tail, walk_has_log, walk_batch
//                                        the rows of one walk, read batch by batch
//   list_tenants(b), tail_probe(b, tenant), locate_trace(b, trace_id), lineage(b, tenant, seq)
//   get_grant(b, id), lookup_grants(b, ..., now), list_grants(b, filter, now)
//   v020_trust_rows(b, pubkey), leaf_index(b, tenant, event), leaf_canonical_bytes(b, tenant, event)
//                                        one read each, with its session and decoding
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/merkle_store/store.hpp"
#include "audit/store.hpp"
#include "store/common/keyset_query.hpp"
#include "util/fmt.hpp"

namespace quarn::audit {

// A dialect's statements, step names, binders and row decoders; specialised in its dialect file.
template <class Dialect>
struct AuditSql;

namespace bodies {

// The Merkle hook inside the chain transaction, on the chain's own session: the leaves of every
// entry without one, a crash, an engine without the hook or a removal left behind (read with the
// dialect's repair statement, and only when the log does not cover the tail, see log_covers), each
// at its own place, then the entry's own, and the head over them. The
// repair's own read failure answers in its audit kind, under D::kOpLeafRepair; the log's failures
// go through D::log_failure, the dialect's Merkle error mapper.
template <class D, class Session>
Result<merkle::SignedTreeHead, AuditError> append_to_log(Session& s, const ChainTail& tail, const PreparedAppend& a) {
  const AuditEntry& e = a.entry;
  std::optional<AuditError> repair_failure;
  const merkle::LeadingLeaves missing =
      [&](const merkle::LogReach& reach) -> Result<std::vector<AuditLeaf>, std::string> {
        if (!tail || log_covers(reach, tail)) return std::vector<AuditLeaf>{};
        auto rows =
            s.all(store::same_steps(D::kOpLeafRepair), D::kSqlUnleaved, D::decode_entry, e.tenant_id, tail->first);
        if (!rows) {
          repair_failure = std::move(rows.error());
          return fail(std::string(D::kOpLeafRepair));
        }
        return leaves_of(std::move(*rows));
      };
  auto log = s.template borrowed<merkle::MerkleStoreError>(D::log_failure);
  auto head =
      merkle::append_leaves_and_head(log, e.tenant_id, missing, AuditLeaf{e, e.sequence_number}, *a.head_signer);
  if (!head) return fail(repair_failure ? std::move(*repair_failure) : log_append_failure(head.error()));
  return std::move(*head);
}

// The grant's keys: both registered, and a granting entry's granter in force at the entry's
// recorded_at and now. `read_key(key_id)` reads one key's window on the body's own connection,
// inside its chain transaction: Result<std::optional<KeyWindow>, AuditError>.
template <class ReadKey>
Result<void, AuditError> check_grant_keys(const PreparedAppend& a, ReadKey&& read_key) {
  const AuditEntry& e = a.entry;
  auto grantee = read_key(a.grant->payload.grantee_key);
  if (!grantee) return fail(std::move(grantee.error()));
  if (!*grantee) return fail(grantee_not_registered(a.grant->payload.grantee_key));
  auto granter = read_key(e.actor_id);
  if (!granter) return fail(std::move(granter.error()));
  if (!*granter) return fail(granter_not_registered(e.actor_id));
  if (!a.grant->revoking) {
    const UtcTime recorded = e.recorded_at.to_sys_micros();
    if (!key_in_force(**granter, std::min(recorded, a.now), std::max(recorded, a.now)))
      return fail(granter_not_in_force(e.actor_id));
  }
  return {};
}

}  // namespace bodies

// ---- the append ---------------------------------------------------------------------------------

template <class Dialect>
Result<ChainOutcome, AuditError> Store<Dialect>::append_for_tail(const std::string& tenant_id,
                                                                 const PrepareForTail& prepare) {
  using D = AuditSql<Dialect>;
  using Session = typename D::Session;
  auto session = D::open_chain(b);
  if (!session) return fail(std::move(session.error()));
  // On every refusal below, the transaction rolls back before the connection is given back.
  return D::chain_transaction(*session, [&](Session& s) -> Result<ChainOutcome, AuditError> {
    auto tail = D::lock_tail(s, tenant_id);
    if (!tail) return fail(std::move(tail.error()));
    auto prepared = prepare(*tail);
    if (!prepared) return fail(std::move(prepared.error()));
    const PreparedAppend& a = **prepared;
    const AuditEntry& e = a.entry;
    auto row = D::entry_row(a);
    if (!row) return fail(std::move(row.error()));
    auto chain = check_chain_rules(e, *tail);
    if (!chain) return fail(std::move(chain.error()));
    if (a.grant) {
      auto keys = bodies::check_grant_keys(a, [&](const std::string& id) { return D::read_key(s, id); });
      if (!keys) return fail(std::move(keys.error()));
    }
    if (auto inserted = D::insert_entry(s, *row); !inserted) return fail(std::move(inserted.error()));
    if (a.grant) {
      auto written = D::upsert_grant(s, a, *row);
      if (!written) return fail(std::move(written.error()));
      chain->grant_id = std::move(*written);
    }
    if (a.head_signer) {
      auto head = bodies::append_to_log<D>(s, *tail, a);
      if (!head) return fail(std::move(head.error()));
      chain->sth = std::move(*head);
    }
    return std::move(*chain);
  });
}

template <class Dialect>
Result<ChainOutcome, AuditError> Store<Dialect>::append_entry(const PreparedAppend& a) {
  using D = AuditSql<Dialect>;
  if constexpr (D::kAppendsAloneInOneStatement) {
    // An entry with a grant row or a leaf to write takes the chain transaction; one that writes its
    // row alone is appended by one statement, whose tail names the refusal.
    if (!a.grant && !a.head_signer) {
      auto row = D::entry_row(a);
      if (!row) return fail(std::move(row.error()));
      auto session = D::open_chain(b);
      if (!session) return fail(std::move(session.error()));
      auto written = D::append_alone(*session, *row);
      if (!written) return fail(std::move(written.error()));
      auto chain = check_chain_rules(a.entry, written->tail);
      if (!chain) return fail(std::move(chain.error()));
      if (!written->inserted) return fail(AuditError::internal(fmt::fill("{}: the row was not written", D::kOpInsert)));
      return std::move(*chain);
    }
  }
  return append_for_tail(a.entry.tenant_id,
                         [&](const ChainTail&) -> Result<const PreparedAppend*, AuditError> { return &a; });
}

template <class Dialect>
std::string_view Store<Dialect>::log_target() const {
  return AuditSql<Dialect>::kLogTarget;
}

template <class Dialect>
Result<ChainTail, AuditError> Store<Dialect>::chain_tail(std::string_view tenant_id) {
  return AuditSql<Dialect>::tail_probe(b, tenant_id);
}

// ---- the chain's reads ----------------------------------------------------------------------------

template <class Dialect>
Result<std::vector<AuditEntry>, AuditError> Store<Dialect>::list_entries(const ListQuery& q) {
  using D = AuditSql<Dialect>;
  const AuditFilter& f = *q.filter;
  store::KeysetQuery<D> k;
  k.add("tenant_id = ", std::string_view(f.tenant_id));
  for (auto [condition, value] :
       {std::pair{"action_type = ", &f.action_type}, std::pair{"actor_id = ", &f.actor_id},
        std::pair{"subject_kind = ", &f.subject_kind}, std::pair{"subject_id = ", &f.subject_id}}) {
    if (*value) k.add(condition, std::string_view(**value));
  }
  if (f.recorded_after) k.add("recorded_at >= ", *f.recorded_after);
  if (f.recorded_before) k.add("recorded_at <= ", *f.recorded_before);
  if (q.cursor_id) k.after("(recorded_at, entry_id)", *q.cursor_ts, *q.cursor_id);
  const std::string sql = k.sql(D::kListHead, "recorded_at DESC, entry_id DESC", q.limit);
  return D::list_rows(b, sql, k.params);
}

template <class Dialect>
Result<ChainVerification, AuditError> Store<Dialect>::verify_chain(std::string_view tenant_id,
                                                                   std::int64_t from_sequence,
                                                                   std::optional<std::int64_t> to_sequence,
                                                                   const WalkOptions& options) {
  using D = AuditSql<Dialect>;
  if (tenant_id.empty()) return fail(AuditError::invalid_argument("tenant_id must be non-empty"));
  if (from_sequence < 1) return fail(AuditError::invalid_argument("from_sequence must be >= 1"));
  if (tenant_id.find('\0') != std::string_view::npos)
    return fail(AuditError::invalid_argument("tenant_id must not contain U+0000"));
  auto walk = D::open_walk(b);
  if (!walk) return fail(std::move(walk.error()));
  const std::string tenant(tenant_id);
  ChainVerification v;
  v.tenant_id = tenant;
  v.from_sequence = from_sequence;
  std::int64_t upper = 0;
  if (to_sequence) {
    if (*to_sequence < from_sequence)
      return fail(AuditError::invalid_argument(
          fmt::fill("to_sequence ({}) < from_sequence ({})", *to_sequence, from_sequence)));
    upper = *to_sequence;
  } else {
    auto tail = D::walk_tail(*walk, tenant);
    if (!tail) return fail(std::move(tail.error()));
    upper = *tail;
  }
  v.to_sequence = upper;
  if (upper < from_sequence) return v;

  // Without a log of its own the engine asks whether the tenant has one; with one, an entry without
  // its leaf is a break even when the tenant has no leaf at all.
  auto log_kept = options.log_kept ? Result<bool, AuditError>(true) : D::walk_has_log(*walk, tenant);
  if (!log_kept) return fail(std::move(log_kept.error()));
  const std::int64_t batch_rows = std::max<std::int64_t>(1, options.batch_rows);
  ChainChecker checker(from_sequence, *log_kept);
  std::vector<AuditEntry> batch;
  std::vector<LeafHash> leaves;
  batch.reserve(static_cast<std::size_t>(std::min<std::int64_t>(batch_rows, 4096)));
  std::int64_t lo = from_sequence;
  for (;;) {
    if (options.stop && options.stop()) return fail(AuditError::internal("chain walk stopped"));
    if (auto r = D::walk_batch(*walk, tenant, lo, upper, batch_rows, batch, leaves); !r)
      return fail(std::move(r.error()));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto outcome = checker.check(batch[i], leaves[i]);
      if (!outcome) return fail(std::move(outcome.error()));
      if (*outcome) {
        v.entries_walked = checker.walked();
        v.broken = std::move(**outcome);
        return v;
      }
    }
    if (static_cast<std::int64_t>(batch.size()) < batch_rows) break;
    const std::int64_t last = batch.back().sequence_number;
    if (last >= upper) break;
    lo = last + 1;
  }
  v.entries_walked = checker.walked();
  return v;
}

template <class Dialect>
Result<std::vector<std::string>, std::string> Store<Dialect>::list_tenants() {
  return AuditSql<Dialect>::list_tenants(b);
}

template <class Dialect>
Result<AuditChainProof, std::string> Store<Dialect>::walk_lineage(std::string_view trace_id,
                                                                  std::string& located_tenant) {
  using D = AuditSql<Dialect>;
  AuditChainProof proof;
  proof.trace_id = std::string(trace_id);
  // The locate and the walk each hold the connection (or a pooled client) for their one statement.
  auto located = D::locate_trace(b, trace_id);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return proof;
  located_tenant = std::move((*located)->first);
  auto entries = D::lineage(b, located_tenant, (*located)->second);
  if (!entries) return fail(std::move(entries.error()));
  proof.entries = std::move(*entries);
  return proof;
}

// ---- the trust-grant projection -------------------------------------------------------------------

template <class Dialect>
Result<std::optional<TrustGrantRow>, AuditError> Store<Dialect>::get_trust_grant(const Uuid16& grant_id) {
  return AuditSql<Dialect>::get_grant(b, grant_id);
}

template <class Dialect>
Result<std::vector<TrustGrantRow>, AuditError> Store<Dialect>::lookup_trust_grants(std::string_view grantee_key,
                                                                                   TrustPurpose purpose,
                                                                                   std::string_view scope,
                                                                                   bool include_revoked,
                                                                                   bool include_expired, UtcTime now) {
  if (grantee_key.find('\0') != std::string_view::npos || scope.find('\0') != std::string_view::npos)
    return fail(AuditError::invalid_argument("lookup_trust_grant: text must not contain U+0000"));
  return AuditSql<Dialect>::lookup_grants(b, grantee_key, purpose, scope, include_revoked, include_expired, now);
}

namespace bodies {

inline Result<void, AuditError> check_filter_texts(const TrustGrantFilter& filter) {
  for (const auto* text : {&filter.grantee_key, &filter.granter_key, &filter.scope_prefix})
    if (*text && (*text)->find('\0') != std::string::npos)
      return fail(AuditError::invalid_argument("list_trust_grants: text must not contain U+0000"));
  return {};
}

}  // namespace bodies

template <class Dialect>
Result<std::vector<TrustGrantRow>, AuditError> Store<Dialect>::list_trust_grants(const TrustGrantFilter& filter,
                                                                                 UtcTime now) {
  if (auto ok = bodies::check_filter_texts(filter); !ok) return fail(std::move(ok.error()));
  return AuditSql<Dialect>::list_grants(b, filter, now);
}

template <class Dialect>
Result<std::string, AuditError> Store<Dialect>::list_trust_grants_json(const TrustGrantFilter& filter, UtcTime now) {
  if (auto ok = bodies::check_filter_texts(filter); !ok) return fail(std::move(ok.error()));
  auto rows = AuditSql<Dialect>::list_grants(b, filter, now);
  if (!rows) return fail(std::move(rows.error()));
  return serialize_trust_grant_rows(*rows);
}

template <class Dialect>
Result<std::vector<federation::V020TrustRow>, AuditError> Store<Dialect>::v020_trust_rows(
    std::string_view local_pubkey) {
  if (local_pubkey.empty()) return fail(AuditError::invalid_argument("local_pubkey must be non-empty"));
  if (local_pubkey.find('\0') != std::string_view::npos)
    return fail(AuditError::invalid_argument("local_pubkey must not contain U+0000"));
  return AuditSql<Dialect>::v020_trust_rows(b, local_pubkey);
}

// ---- the leaves the Merkle log holds for entries --------------------------------------------------

template <class Dialect>
Result<std::optional<std::int64_t>, AuditError> Store<Dialect>::leaf_index_for_chain_event(
    std::string_view tenant_id, std::int64_t chain_event_id) {
  return AuditSql<Dialect>::leaf_index(b, tenant_id, chain_event_id);
}

template <class Dialect>
Result<std::optional<std::vector<std::uint8_t>>, AuditError> Store<Dialect>::leaf_canonical_bytes_for_chain_event(
    std::string_view tenant_id, std::int64_t chain_event_id) {
  return AuditSql<Dialect>::leaf_canonical_bytes(b, tenant_id, chain_event_id);
}

}  // namespace quarn::audit
