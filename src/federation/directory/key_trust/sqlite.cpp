// Key trust on SQLite: the steps of the directory's key-trust members. The grant is one UPDATE in
// autocommit; expiry is decided on parsed instants (to the microsecond) rather than by julianday,
// so a stored time that cannot be read is an error, never "expired".
#include <algorithm>
#include <chrono>

#include "federation/directory/backends.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "federation/directory/key_trust/store.hpp"
#include "federation/rows/rows.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::federation {
namespace {

// Keeps key trust in columns of federation_keys, with times as text and domain lists as JSON text.
// Where the current time matters it comes from the caller or, for the listing, from json::now_utc.
// SQL narrows the rows by key, granter, type and relationship, while expiry and domain membership
// are decided in C++ on decoded values. Ending a grant is therefore a read followed by a guarded
// update, repeated when the row changed in between. A separate scan reads the keys of one granter
// and reports audit errors instead of federation errors.
constexpr const char* kGrantTrust =
    "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, trusted_by = ?5, "
    "trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1 "
    "AND EXISTS (SELECT 1 FROM federation_keys granter WHERE granter.key_id = ?5)";
// Supplies the expiry that kRevokeTrust compares against. The comparison is on stored text, so the
// value has to be handed back exactly as read, not parsed and written out again.
constexpr const char* kTrustState = "SELECT trusted_by, expires_at FROM federation_keys WHERE key_id = ?1";
// Compare-and-set on the expiry read just before, so a concurrent change is noticed, not overwritten.
constexpr const char* kRevokeTrust =
    "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by IS NOT NULL AND expires_at IS ?3";
// Ends in WHERE, so each user has to append a condition.
constexpr const char* kTrustColumns =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
    "FROM federation_keys WHERE ";
// The relationship test keeps out rows with a NULL there, which the scan reads into a plain
// string. Expiry is not tested, so grants that have run out are returned too.
constexpr const char* kScanV020 =
    "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, trusted_at, expires_at "
    "FROM federation_keys WHERE trusted_by = ?1 AND trust_relationship IS NOT NULL ORDER BY trusted_at ASC, key_id ASC";

// The stored time form of key trust: RFC 3339 in UTC with "+00:00".
std::string stored_time(Timestamp t) { return store::SqliteDialect::time(t); }

using Session = store::SqliteSession<FederationError>;

Result<TrustRow, store::SqliteError> decode_trust_row(store::SqliteRow& r) {
  return rows::sqlite_row_to_trust_row(r);
}

// Writes a compact JSON array: two domains a and b give ["a","b"] without spaces, and an empty
// vector gives []. Elements go through json::write_string so that quotes inside a domain do not
// break the array when it is decoded again.
std::string domain_list_text(const std::vector<std::string>& domains) {
  std::string out = "[";
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, domains[i]);
  }
  out.push_back(']');
  return out;
}

Timestamp from_utc(UtcTime t) { return Timestamp::from_sys_micros(t); }

}  // namespace

DirResult<std::uint64_t> key_trust_rows::write_grant(store::SqliteBackend& backend, const TrustGrant& grant,
                                                     Timestamp now) {
  constexpr std::string_view op = "grant_trust UPDATE";
  // Left unset, this binds as NULL; a list that is present but empty is stored as [] instead.
  std::optional<std::string> domains;
  if (grant.trust_domains) domains = domain_list_text(*grant.trust_domains);
  std::optional<std::string> expires;
  if (grant.expires_at) expires = stored_time(*grant.expires_at);
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  // The UPDATE replaces the whole set of trust columns. A new grant without expires_at therefore
  // clears an earlier expiry, and a key whose trust was ended is in force again. No row changes
  // when the key or the granter has no row.
  auto changed =
      s->exec(store::StepNames::same(op), kGrantTrust, grant.key, trust_type_text(grant.trust_type),
              trust_relationship_text(grant.trust_relationship), domains, grant.trusted_by, stored_time(now), expires);
  if (!changed) return fail(std::move(changed.error()));
  return static_cast<std::uint64_t>(*changed);
}

DirResult<bool> key_trust_rows::end_grant(store::SqliteBackend& backend, std::string_view key, Timestamp now) {
  constexpr std::string_view op = "revoke_trust";
  // Rendered once, before the lock and the loop, so each attempt writes the same instant however
  // long the waiting takes.
  const std::string now_text = stored_time(now);
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  // A row changed by another writer between the read and the update is read again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    using State = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // Both columns are read as optional because NULL has a meaning in each: no trusted_by is a key
    // never granted trust, no expires_at a grant that does not run out.
    auto state = s->one(
        store::StepNames::same(op), kTrustState,
        [](store::SqliteRow& r) -> Result<State, store::SqliteError> {
          auto by = r.opt_text(0);
          if (!by) return fail(std::move(by.error()));
          auto expires = r.opt_text(1);
          if (!expires) return fail(std::move(expires.error()));
          return State{std::move(*by), std::move(*expires)};
        },
        key);
    if (!state) return fail(std::move(state.error()));
    if (!*state || !(*state)->first) return false;  // no row, or never granted
    const std::optional<std::string>& expires_text = (*state)->second;
    if (expires_text) {
      auto expires = parse_stored_time(*expires_text);
      if (!expires) return fail(FederationError::backend("revoke_trust: " + expires.error()));
      // An expiry equal to now counts as passed: a grant expiring at 10:00:00 and revoked at
      // 10:00:00 returns false and keeps its stored time.
      if (from_utc(*expires) <= now) return false;  // already expired
    }
    // expires_text is bound as read, NULL included. The statement compares with IS, which matches
    // NULL to NULL; with = a grant without an expiry could not be ended. Zero rows changed means
    // the row no longer matches what was read, and the next pass decides afresh, perhaps finding
    // it gone or expired.
    auto changed = s->exec(store::StepNames::same(op), kRevokeTrust, key, now_text, expires_text);
    if (!changed) return fail(std::move(changed.error()));
    if (*changed > 0) return true;
  }
  // Reached after eight updates in a row matched nothing. It is an error and not false, because
  // false would tell the caller there was no grant in force to end.
  return fail(FederationError::backend("revoke_trust: the row kept changing under the revocation"));
}

DirResult<std::optional<TrustRow>> key_trust_rows::lookup_trust(store::SqliteBackend& backend, std::string_view key) {
  constexpr std::string_view op = "lookup_trust";
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  // A grant that was ended keeps its trusted_by and is still found here; its expires_at shows that
  // it is over.
  return s->one(store::StepNames::same(op), std::string(kTrustColumns) + "key_id = ?1 AND trusted_by IS NOT NULL",
                decode_trust_row, key);
}

DirResult<std::vector<TrustRow>> key_trust_rows::list_trusted_keys(store::SqliteBackend& backend,
                                                                   const TrustFilter& filter) {
  constexpr std::string_view op = "list_trusted_keys";
  // One instant serves the whole scan, so rows are not judged against different times.
  const Timestamp now = json::now_utc();
  std::string sql = std::string(kTrustColumns) + "trusted_by IS NOT NULL";
  std::vector<store::SqlValue> values;
  if (filter.trust_type) {
    values.emplace_back(std::string(trust_type_text(*filter.trust_type)));
    sql += fmt::fill(" AND trust_type = ?{}", values.size());
  }
  if (filter.trust_relationship) {
    values.emplace_back(std::string(trust_relationship_text(*filter.trust_relationship)));
    // The number is the count after the push: ?1 when only the relationship is filtered, ?2 when
    // the type is as well.
    sql += fmt::fill(" AND trust_relationship = ?{}", values.size());
  }
  // Declared outside the block that holds the session, so the session ends before the rows are
  // sorted.
  std::vector<TrustRow> out;
  {
    auto s = Session::lock(backend, op);
    if (!s) return fail(std::move(s.error()));
    auto scan = s->each(
        store::StepNames::same(op), sql,
        [&](store::SqliteRow& r) -> Result<void, store::SqliteError> {
          // Decoding comes before the expiry and domain tests, so a row that cannot be read fails
          // the listing even if those tests would have dropped it.
          auto row = rows::sqlite_row_to_trust_row(r);
          if (!row) return fail(std::move(row.error()));
          // In force while expires_at is strictly later than now.
          if (!filter.include_expired && row->expires_at && *row->expires_at <= now) return {};
          // Matching is exact and case-sensitive. A row without a domain list does not match any
          // domain, the same outcome as = ANY over NULL on PostgreSQL.
          if (filter.domain) {
            if (!row->trust_domains) return {};
            const auto& d = *row->trust_domains;
            if (std::find(d.begin(), d.end(), *filter.domain) == d.end()) return {};
          }
          out.push_back(std::move(*row));
          return {};
        },
        values);
    if (!scan) return fail(std::move(scan.error()));
  }
  // The query has no ORDER BY; the order is made here from the parsed times, with the key breaking
  // ties.
  sort_trusted_keys(out);
  return out;
}

Result<std::vector<V020TrustRow>, errors::AuditError> scan_v020_trust_rows(store::SqliteBackend& backend,
                                                                   std::string trusted_by) {
  using AuditSession = store::SqliteSession<errors::AuditError>;
  // Prepared anew for every scan.
  static constexpr store::StepNames kSteps{"prepare v020 rows", "query v020 rows", "row v020 rows", true};
  auto s = AuditSession::lock(backend, kSteps.prepare);
  if (!s) return fail(std::move(s.error()));
  return s->all(
      kSteps, kScanV020,
      [](AuditSession::Row& r) -> Result<V020TrustRow, errors::AuditError> {
        V020TrustRow row;
        std::optional<std::string> domains, expires;
        std::string trusted_at;
        // Column reads fail with SqliteError but the row decoder returns AuditError. Gathering the
        // reads in one lambda lets a single place below convert the error and add the row step's
        // name.
        auto columns = [&]() -> Result<void, store::SqliteError> {
// Leaves the enclosing lambda at the first failed read, so it fits only where r is in scope and
// the return type accepts a SqliteError.
#define QUARN_READ(target, call)               \
  {                                            \
    auto v = r.call;                           \
    if (!v) return fail(std::move(v.error())); \
    target = std::move(*v);                    \
  }
          QUARN_READ(row.key_id, text(0));
          QUARN_READ(row.pubkey_ed25519_base64, text(1));
          QUARN_READ(row.trust_type, text(2));
          QUARN_READ(row.trust_relationship, text(3));
          QUARN_READ(domains, opt_text(4));
          QUARN_READ(trusted_at, text(5));
          QUARN_READ(expires, opt_text(6));
#undef QUARN_READ
          return {};
        };
        if (auto read = columns(); !read) {
          return fail(errors::AuditError::backend(store::step_message(kSteps.row, read.error().message)));
        }
        // A NULL column and an empty text both leave trust_domains unset, whereas a stored []
        // gives a list that is present and empty.
        if (domains && !domains->empty()) {
          auto list = json::decode<std::vector<std::string>>(*domains);
          if (!list) return fail(errors::AuditError::backend("trust_domains decode: " + list.error().message()));
          row.trust_domains = std::move(*list);
        }
        // A time that cannot be parsed is returned as an audit error; the row is not skipped or
        // given a default time.
        auto at = parse_db_datetime(trusted_at);
        if (!at) return fail(errors::AuditError::backend(std::move(at.error())));
        row.trusted_at = from_utc(*at);
        // A NULL expiry stays unset in the row, which keeps a grant without an end distinct from
        // one that has run out.
        if (expires) {
          auto until = parse_db_datetime(*expires);
          if (!until) return fail(errors::AuditError::backend(std::move(until.error())));
          row.expires_at = from_utc(*until);
        }
        return row;
      },
      std::string_view(trusted_by));
}

}  // namespace quarn::federation
