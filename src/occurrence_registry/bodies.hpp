// The members of Store<Dialect> (store.hpp), written once over the dialect's OccurrenceSql (`D`
// below): each checks its arguments and reads the host clock once, then runs its statement.
// Included by the dialect files alone, each of which defines its OccurrenceSql and then
// instantiates the Store. An OccurrenceSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   time(t), json(text)          binders of an instant and of an optional JSON text
//   decode(row)                  one stored row as an OccurrenceRecord
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "occurrence_registry/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "store/common/session.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"

namespace quarn::occurrence_registry {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct OccurrenceSql;

namespace bodies {

namespace domain = errors::domain;

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kOccurrence, std::move(message));
}

inline Result<void, TableStoreError> check_id(std::string_view occurrence_id) {
  return require_text(domain::kOccurrence, "occurrence_id", occurrence_id);
}

// 10000-01-01T00:00:00Z. A later expiry is refused: SQLite writes it with a leading "+", which
// sorts below every four-digit year, so the row would be live on PostgreSQL only.
inline constexpr std::int64_t kYear10000Second = 253'402'300'800;

// The caller's ttl is judged against the room left before year 10000 before it is added, so no
// ttl, up to the largest 64-bit one, reaches the instant arithmetic unchecked.
inline Result<UtcTime, TableStoreError> expiry(UtcTime now, std::int64_t ttl_seconds) {
  if (ttl_seconds < 1) return fail(invalid("ttl_seconds must be > 0"));
  const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (ttl_seconds >= kYear10000Second - now_s) return fail(invalid("ttl_seconds puts the expiry after year 9999"));
  return now + std::chrono::seconds(ttl_seconds);
}

}  // namespace bodies

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(std::string_view occurrence_id, std::string_view identity,
                                                     std::int64_t ttl_seconds,
                                                     const std::optional<json::Value>& metadata) {
  using D = OccurrenceSql<Dialect>;
  if (auto ok = bodies::check_id(occurrence_id); !ok) return fail(std::move(ok.error()));
  if (identity.empty()) return fail(bodies::invalid("identity required"));
  if (ttl_seconds < 1) return fail(bodies::invalid("ttl_seconds must be > 0"));
  if (text_contains_nul(identity)) return fail(bodies::invalid("identity contains U+0000"));
  if (metadata && json_contains_nul(*metadata)) return fail(bodies::invalid("metadata contains U+0000"));
  // The key and the identity the live listing's index holds.
  if (auto too_long = store::key_text_too_long({{"occurrence_id", occurrence_id}, {"identity", identity}})) {
    return fail(bodies::invalid(std::move(*too_long)));
  }
  const UtcTime now = utc_now();
  auto expires = bodies::expiry(now, ttl_seconds);
  if (!expires) return fail(std::move(expires.error()));
  auto text = encode_json_column(bodies::domain::kOccurrence, metadata, json::NumberText::SignedExponent);
  if (!text) {
    return fail(TableStoreError::internal(bodies::domain::kOccurrence, "encode metadata: " + text.error().message()));
  }
  auto s = D::open(b, D::kOpRegister);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpRegister), D::kSqlRegister, occurrence_id, identity, D::time(now),
                   D::time(now), D::time(*expires), D::json(*text));
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::heartbeat(std::string_view occurrence_id, std::int64_t ttl_seconds) {
  using D = OccurrenceSql<Dialect>;
  if (auto ok = bodies::check_id(occurrence_id); !ok) return fail(std::move(ok.error()));
  const UtcTime now = utc_now();
  auto expires = bodies::expiry(now, ttl_seconds);
  if (!expires) return fail(std::move(expires.error()));
  auto s = D::open(b, D::kOpHeartbeat);
  if (!s) return fail(std::move(s.error()));
  auto n =
      s->exec(store::same_steps(D::kOpHeartbeat), D::kSqlHeartbeat, occurrence_id, D::time(now), D::time(*expires));
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::vector<OccurrenceRecord>, TableStoreError> Store<Dialect>::live(std::string_view identity) {
  using D = OccurrenceSql<Dialect>;
  if (auto ok = require_text(bodies::domain::kOccurrence, "identity", identity); !ok) return fail(std::move(ok.error()));
  const UtcTime now = utc_now();
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, D::kSqlLive, D::decode, identity, D::time(now));
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::remove(std::string_view occurrence_id) {
  using D = OccurrenceSql<Dialect>;
  if (auto ok = bodies::check_id(occurrence_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpDeregister);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpDeregister), D::kSqlDeregister, occurrence_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace quarn::occurrence_registry
