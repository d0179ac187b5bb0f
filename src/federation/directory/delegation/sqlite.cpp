// SQLite body of the delegation walks' read: a key's grants and retractions with the revocation
// state of the keys they name.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <span>

#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "federation/rules/authority.hpp"
#include "json/reader.hpp"
#include "store/common/time.hpp"
#include "store/common/session.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {
namespace {

// The effective times of the attested key's revocations come back as text and are compared as
// instants here: a stored time may differ in fraction width or be in SQLite's own form.
constexpr const char* kDelegationRowsBy =
    "SELECT a.attestation_id, a.attested_key_id, a.attestation_type, a.asserted_at, a.expires_at, "
    "a.attestation_envelope, (SELECT group_concat(r.effective_at, char(31)) FROM federation_revocations r "
    "WHERE r.revoked_key_id = a.attested_key_id) AS revoked_effective, "
    "(SELECT group_concat(r.effective_at, char(31)) FROM federation_revocations r "
    "WHERE r.revoked_key_id = a.attesting_key_id) AS issuer_revoked_effective "
    "FROM federation_attestations a WHERE a.attesting_key_id = ?1 AND a.tier = 'federation' "
    "AND a.attestation_type IN ('delegates_to', 'withdraws', 'recants') "
    "ORDER BY a.asserted_at DESC, a.attestation_id DESC";

constexpr const char* kOperation = "delegation_rows_by";

using Session = store::SqliteSession<FederationError>;

Result<Timestamp, std::string> stored_instant(std::string_view text) {
  auto t = quarn::parse_stored_time(text);
  if (!t) return fail(std::move(t.error()));
  return Timestamp::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(*t));
}

// Whether one of the effective times (separated by U+001F) is at or before `at`.
Result<bool, std::string> revoked_by(std::string_view effective_times, Timestamp at) {
  while (true) {
    const std::size_t cut = effective_times.find('\x1f');
    auto when = stored_instant(effective_times.substr(0, cut));
    if (!when) return fail(std::move(when.error()));
    if (*when <= at) return true;
    if (cut == std::string_view::npos) return false;
    effective_times.remove_prefix(cut + 1);
  }
}

FederationError decode_failure(std::string_view what) {
  return FederationError::backend(store::step_message(kOperation, what));
}

// One key's rows on a connection already held.
DirResult<std::vector<DelegationWalkRow>> rows_by(Session& session, std::string_view attesting_key_id,
                                                  Timestamp at) {
  if (auto ok = refuse_nul("key_id", attesting_key_id); !ok) return fail(std::move(ok.error()));
  struct Read {
    DelegationWalkRow row;
    std::string asserted_at;  // read as an instant only when there is an order to decide
  };
  std::vector<Read> rows;
  std::optional<FederationError> failure;
  {
    auto scan = session.each(
        store::StepNames::same(kOperation), kDelegationRowsBy,
        [&](store::SqliteRow& r) -> Result<void, store::SqliteError> {
          if (failure) return {};
          Read read;
          auto id = r.text_view(0);
          auto attested = r.text_view(1);
          auto type = r.text_view(2);
          auto asserted = r.text_view(3);
          auto envelope = r.text_view(5);
          if (!id || !attested || !type || !asserted || !envelope) {
            failure = decode_failure("unreadable column");
            return {};
          }
          read.row.attestation_id = std::string(*id);
          read.row.attested_key_id = std::string(*attested);
          read.row.attestation_type = std::string(*type);
          read.asserted_at = std::string(*asserted);
          if (!r.is_null(4)) {
            auto expires = r.text_view(4);
            auto expires_at = expires ? stored_instant(*expires) : Result<Timestamp, std::string>(fail(std::string("expires_at")));
            if (!expires_at) {
              failure = decode_failure(expires_at.error());
              return {};
            }
            read.row.expires_at = *expires_at;
          }
          auto parsed = json::parse(*envelope);
          if (!parsed) {
            failure = decode_failure("attestation_envelope: " + parsed.error().message());
            return {};
          }
          read.row.attestation_envelope = std::move(*parsed);
          for (int column : {6, 7}) {
            if (r.is_null(column)) continue;
            auto effective = r.text_view(column);
            if (!effective) {
              failure = decode_failure("revoked_effective");
              return {};
            }
            auto revoked = revoked_by(*effective, at);
            if (!revoked) {
              failure = decode_failure(revoked.error());
              return {};
            }
            (column == 6 ? read.row.attested_key_revoked : read.row.attesting_key_revoked) = *revoked;
          }
          rows.push_back(std::move(read));
          return {};
        },
        attesting_key_id);
    if (!scan) return fail(std::move(scan.error()));
  }
  if (failure) return fail(std::move(*failure));
  std::vector<DelegationWalkRow> out;
  out.reserve(rows.size());
  if (rows.size() > 1) {
    // The instants decide the order; the statement's id order stays within one instant.
    std::vector<std::pair<Timestamp, std::size_t>> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto when = stored_instant(rows[i].asserted_at);
      if (!when) return fail(decode_failure(when.error()));
      order.emplace_back(*when, i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [when, i] : order) out.push_back(std::move(rows[i].row));
    return out;
  }
  if (rows.size() == 1) {
    if (auto when = stored_instant(rows[0].asserted_at); !when) return fail(decode_failure(when.error()));
    out.push_back(std::move(rows[0].row));
  }
  return out;
}

}  // namespace

template <>
DirResult<std::vector<DelegationWalkRow>> SqliteFederationDirectory::delegation_rows_by(
    std::string_view attesting_key_id, Timestamp at) {
  auto s = Session::lock(*backend_, kOperation);
  if (!s) return fail(std::move(s.error()));
  return rows_by(*s, attesting_key_id, at);
}

// Several keys are read inside one deferred transaction: the file's read lock is taken once for all
// of them instead of once per statement, and every key is read from the same snapshot.
template <>
std::vector<DirResult<std::vector<DelegationWalkRow>>> SqliteFederationDirectory::delegation_rows_by_each(
    std::span<const std::string> attesting_key_ids, Timestamp at) {
  using Rows = DirResult<std::vector<DelegationWalkRow>>;
  std::vector<Rows> out;
  out.reserve(attesting_key_ids.size());
  if (attesting_key_ids.empty()) return out;
  auto s = Session::lock(*backend_, kOperation);
  if (!s) {
    out.assign(attesting_key_ids.size(), Rows(fail(std::move(s.error()))));
    return out;
  }
  auto read_all = [&](Session& held) {
    for (const auto& key : attesting_key_ids) out.push_back(rows_by(held, key, at));
    return true;
  };
  if (attesting_key_ids.size() > 1) {
    s->read(read_all);
  } else {
    read_all(*s);
  }
  return out;
}

namespace {

// The walk's reads on a connection already held, inside the walk's read transaction.
struct HeldDelegationReads {
  Session& session;
  std::vector<DirResult<std::vector<DelegationWalkRow>>> delegation_rows_by_each(
      std::span<const std::string> attesting_key_ids, Timestamp at) {
    std::vector<DirResult<std::vector<DelegationWalkRow>>> out;
    out.reserve(attesting_key_ids.size());
    for (const auto& key : attesting_key_ids) out.push_back(rows_by(session, key, at));
    return out;
  }
};

}  // namespace

template <>
DirResult<bool> SqliteFederationDirectory::delegation_reachable_in_one_read(
    std::string_view start, const std::set<std::string>& targets, std::string_view scope, std::uint64_t max_depth,
    bool attenuate, bool honour_withdrawals, Timestamp now) {
  auto s = Session::lock(*backend_, kOperation);
  if (!s) return fail(std::move(s.error()));
  // Every level of the walk reads the same snapshot (each on its own when the transaction cannot begin).
  return s->read([&](Session& held) {
    HeldDelegationReads reads{held};
    return rules::delegation_reachable(
        reads, start, targets, scope, max_depth,
        rules::DelegationWalk{.attenuate = attenuate, .honour_withdrawals = honour_withdrawals}, now);
  });
}

}  // namespace quarn::federation
