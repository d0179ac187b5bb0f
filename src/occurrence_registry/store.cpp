// The backend-independent half of the occurrence registry: argument rules, the expiry, the
// encoding of the metadata, and one Store<Dialect> member run through engine::with_dialect.
#include "occurrence_registry/store.hpp"

#include <chrono>
#include <stdexcept>

#include "occurrence_registry/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::occurrence_registry {
namespace {

namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kOccurrence, std::move(message));
}

// Empty is tested first and gets its own message; the id is otherwise taken as given, with no
// trimming or change of case.
Result<void, TableStoreError> check_id(std::string_view occurrence_id) {
  if (occurrence_id.empty()) return fail(invalid("occurrence_id required"));
  if (text_contains_nul(occurrence_id)) return fail(invalid("occurrence_id contains U+0000"));
  return {};
}

// The largest ttl whose count of milliseconds fits a signed 64-bit integer, and the first second
// after year 262142: beyond either the expiry cannot be held at all.
constexpr std::int64_t kMaxTtlSeconds = 9'223'372'036'854'775;
constexpr std::int64_t kUnrepresentableFromSecond = 8'210'266'876'800;
// 10000-01-01T00:00:00Z. A later expiry is refused: SQLite writes it with a leading "+", which
// sorts below every four-digit year, so the row would be live on PostgreSQL only.
constexpr std::int64_t kYear10000Second = 253'402'300'800;

// Applies the limits from narrowest reason to widest effect: a ttl below 1 is an invalid argument,
// an unrepresentable expiry throws, and one past year 9999 is again an invalid argument. Callers
// therefore see both a returned error and an exception from here.
Result<UtcTime, TableStoreError> expiry(UtcTime now, std::int64_t ttl_seconds) {
  if (ttl_seconds < 1) return fail(invalid("ttl_seconds must be > 0"));
  // Flooring drops only the fraction of the current second. The ttl is whole seconds, so comparing
  // whole seconds decides the year limit exactly.
  const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // The ttl bound comes first so that the addition beside it cannot overflow: an admitted ttl is
  // at most about 9.2e15, far below the 64-bit limit of about 9.2e18 even with the current time
  // added.
  if (ttl_seconds > kMaxTtlSeconds || now_s + ttl_seconds >= kUnrepresentableFromSecond) {
    throw std::overflow_error(fmt::fill("occurrence expiry is not representable: now + {} seconds", ttl_seconds));
  }
  // With now at second 1,700,000,000, a ttl of 251,702,300,799 ends in the last second of year
  // 9999 and is accepted; one second more reaches the limit and is refused.
  if (now_s + ttl_seconds >= kYear10000Second) return fail(invalid("ttl_seconds puts the expiry after year 9999"));
  return now + std::chrono::seconds(ttl_seconds);
}

}  // namespace

// Every argument check, the expiry and the metadata encoding come before the dialect call, so
// refused input never reaches a statement. The first failing check decides the message.
Result<void, TableStoreError> register_occurrence(const engine::BackendDispatch& b, std::string_view occurrence_id,
                                                  std::string_view identity, std::int64_t ttl_seconds,
                                                  const std::optional<json::Value>& metadata) {
  if (auto ok = check_id(occurrence_id); !ok) return fail(std::move(ok.error()));
  if (identity.empty()) return fail(invalid("identity required"));
  // `expiry` repeats this test, but having it here settles which error wins: a zero ttl is
  // reported ahead of a U+0000 in the identity or metadata.
  if (ttl_seconds < 1) return fail(invalid("ttl_seconds must be > 0"));
  if (text_contains_nul(identity)) return fail(invalid("identity contains U+0000"));
  if (metadata && json_contains_nul(*metadata)) return fail(invalid("metadata contains U+0000"));
  const UtcTime now = utc_now();
  auto expires = expiry(now, ttl_seconds);
  if (!expires) return fail(std::move(expires.error()));
  auto text = encode_json_column(domain::kOccurrence, metadata);
  if (!text) {
    // Reported as internal and not as an invalid argument, because the metadata has already passed
    // the argument checks by this point.
    return fail(TableStoreError::internal(domain::kOccurrence, "encode metadata: " + text.error().message()));
  }
  // The unnamed first parameter only carries the dialect's type, which selects the matching
  // `Store<D>`. Capturing by reference avoids copying the encoded text.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::upsert(backend, occurrence_id, identity, now, *expires, *text);
  });
}

Result<bool, TableStoreError> heartbeat_occurrence(const engine::BackendDispatch& b, std::string_view occurrence_id,
                                                   std::int64_t ttl_seconds) {
  if (auto ok = check_id(occurrence_id); !ok) return fail(std::move(ok.error()));
  // One reading serves both columns, so the stored expires_at is exactly ttl_seconds after
  // last_heartbeat.
  const UtcTime now = utc_now();
  auto expires = expiry(now, ttl_seconds);
  if (!expires) return fail(std::move(expires.error()));
  return engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::heartbeat(backend, occurrence_id, now, *expires); });
}

Result<std::vector<OccurrenceRecord>, TableStoreError> list_live_occurrences(const engine::BackendDispatch& b,
                                                                             std::string_view identity) {
  // An empty identity is an error, so a caller's mistake is not taken for an identity with nothing
  // live.
  if (identity.empty()) return fail(invalid("identity required"));
  if (text_contains_nul(identity)) return fail(invalid("identity contains U+0000"));
  // Liveness is judged against this reading, passed in as a parameter, and not against the
  // database's clock.
  const UtcTime now = utc_now();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::live(backend, identity, now); });
}

// Needs no clock reading, because the row is removed whether or not it has expired.
Result<bool, TableStoreError> deregister_occurrence(const engine::BackendDispatch& b, std::string_view occurrence_id) {
  if (auto ok = check_id(occurrence_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::remove(backend, occurrence_id); });
}

}  // namespace quarn::occurrence_registry
