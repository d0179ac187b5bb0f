/*
 * Decides what a listing of attestations says about consent and deletion, does the time arithmetic
 * for deadlines and windows, and builds the hard-case events for missed ones. Nothing here reads
 * storage or the clock: the caller passes the listing and the instants. In the sweep, the latest
 * SLA gives the days, the days and the revocation time give the deadline, and a breach event
 * follows only when no later completion exists and the deadline has passed. The overdue check is
 * separate and uses the effective promotion window.
 */
#include "federation/rules/consent.hpp"

#include "federation/rules/text.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::rules {

namespace {
// 2^63 - 1 milliseconds.
constexpr std::uint64_t kMaxWindowSeconds = 9'223'372'036'854'775ull;
// The part of the limit below one second: 9,223,372,036,854,775,807 ms is 9,223,372,036,854,775 s
// and 807 ms.
constexpr std::uint32_t kMaxWindowNanos = 807'000'000u;
// 9999-12-31T23:59:59Z: the last second an RFC 3339 text can show.
constexpr std::int64_t kLastWritableSecond = 253'402'300'799;

// Nanoseconds since the epoch outgrow 64 bits after about 292 years, so the widening cast has to
// come before the multiplication.
__int128 total_nanos(Timestamp t) { return static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanos; }
}  // namespace

std::optional<std::string_view> attestation_dimension(const Attestation& a) {
  const json::Value* d = a.attestation_envelope.get("dimension");
  return d ? d->as_string() : std::nullopt;
}

ConsentState consent_state_from(std::span<const Attestation> about, std::string_view attester, Timestamp at) {
  const Attestation* current = nullptr;
  for (const auto& a : about) {
    if (a.attesting_key_id != attester) continue;
    auto d = attestation_dimension(a);
    if (!d || !d->starts_with("consent:state:")) continue;
    // An attestation expiring exactly at `at` already counts as expired, and skipping it lets an
    // older unexpired one decide.
    if (a.expires_at && !(*a.expires_at > at)) continue;
    if (!current || a.asserted_at >= current->asserted_at) current = &a;
  }
  if (!current) return ConsentState::Undetermined;
  const auto d = *attestation_dimension(*current);
  // Prefix matching accepts trailing segments, so "consent:state:granted:v1" reads as Granted; an
  // unknown state ends as Undetermined.
  if (d.starts_with("consent:state:granted")) return ConsentState::Granted;
  if (d.starts_with("consent:state:revoked")) return ConsentState::Revoked;
  if (d.starts_with("consent:state:expired")) return ConsentState::Expired;
  return ConsentState::Undetermined;
}

Duration effective_promotion_window(Duration window) {
  if (window.seconds > kMaxWindowSeconds || (window.seconds == kMaxWindowSeconds && window.nanos > kMaxWindowNanos))
    return Duration{86'400, 0};
  return window;
}

std::optional<std::uint32_t> latest_deletion_sla(std::span<const Attestation> about) {
  const Attestation* latest = nullptr;
  std::optional<std::uint32_t> days;
  for (const auto& a : about) {
    auto d = attestation_dimension(a);
    if (!d) continue;
    auto n = parse_consent_deletion_sla(*d);
    // A dimension without readable days is passed over and does not displace an earlier SLA.
    if (!n) continue;
    if (!latest || a.asserted_at >= latest->asserted_at) {
      latest = &a;
      days = n;
    }
  }
  return days;
}

bool deletion_completed_after(std::span<const Attestation> about, Timestamp revoked_at) {
  for (const auto& a : about) {
    auto d = attestation_dimension(a);
    if (d && d->starts_with("consent:deletion_complete") && a.asserted_at > revoked_at) return true;
  }
  return false;
}

std::optional<Timestamp> consent_sla_deadline(Timestamp revoked_at, std::uint32_t days) {
  // Widening days first avoids 32-bit wraparound, which would start at 49,711 days. A 30-day SLA
  // adds 2,592,000 seconds and keeps the nanoseconds of the revocation.
  const std::int64_t seconds = revoked_at.seconds + static_cast<std::int64_t>(days) * 86'400;
  if (seconds > kLastWritableSecond) return std::nullopt;
  return Timestamp{seconds, revoked_at.nanos};
}

bool elapsed_longer_than(Timestamp asserted_at, Timestamp now, Duration window) {
  // An assertion time after now gives a negative difference, which exceeds no window. With a
  // window of 86,400 s, exactly one day is not longer, but one nanosecond more is.
  const __int128 elapsed = total_nanos(now) - total_nanos(asserted_at);
  const __int128 limit = static_cast<__int128>(window.seconds) * 1'000'000'000 + window.nanos;
  return elapsed > limit;
}

HardCaseEvent consent_sla_breach_event(const Attestation& r, std::uint32_t days, Timestamp deadline, Timestamp now) {
  json::Object detail = json::Object::from_unsorted({
      {"sla_days", json::Value(days)},
      {"revocation_at", json::Value(rfc3339_plus_offset(r.asserted_at))},
      {"deadline", json::Value(rfc3339_plus_offset(deadline))},
  });
  // The leading text depends on the subject and the revocation time, not on now, so repeated
  // sweeps build the same text for the same revocation.
  return HardCaseEvent{fmt::concat("consent_sla_breach:", r.attested_key_id, ":", whole_unix_seconds(r.asserted_at)),
                       "consent_sla_breach",
                       r.attested_key_id,
                       r.attesting_key_id,
                       json::Value(std::move(detail)),
                       now};
}

HardCaseEvent consent_promotion_overdue_event(const Attestation& r, Duration caller_window, Timestamp now) {
  json::Object detail = json::Object::from_unsorted({
      {"revocation_at", json::Value(rfc3339_plus_offset(r.asserted_at))},
      {"promotion_window_secs", json::Value(caller_window.seconds)},
  });
  return HardCaseEvent{fmt::concat("consent_revocation_promotion_overdue:", r.attested_key_id, ":",
                                   whole_unix_seconds(r.asserted_at)),
                       "consent_revocation_promotion_overdue",
                       r.attested_key_id,
                       r.attesting_key_id,
                       json::Value(std::move(detail)),
                       now};
}

}  // namespace quarn::federation::rules
