// The outbound queue's decisions, written once for both backends: strict span comparisons, the
// reason precedence of an abandonment, and the vocabularies and time text of the row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "outbound/row.hpp"
#include "outbound/store.hpp"

namespace quarn::outbound {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Both case tables add their ages to this fixed instant, so no result depends on the clock of the
// machine.
const UtcTime kBase = utc_time(2025, 3, 1, 10);

TEST(OutboundRules, ElapsedIsStrict) {
  struct Case {
    microseconds age;
    // The span is in whole seconds while age is in microseconds, so a case can sit one microsecond
    // past the limit.
    std::int64_t span;
    bool passed;
  } cases[] = {
      {seconds(60), 60, false},                          // exactly the span: not yet
      {seconds(60) + microseconds(1), 60, true},         // one microsecond more: passed
      {seconds(59), 60, false},
      {seconds(-5), 1, false},                           // a stored instant in the future
      {seconds(0), 0, false},
      {microseconds(1), 0, true},
      {seconds(3600), std::numeric_limits<std::int64_t>::max(), false},  // too large to add: never
      {seconds(3600), 9223372036854776, false},
  };
  // The last two spans are too large to be held as microseconds in 64 bits, so a comparison that
  // simply multiplied by 1,000,000 would overflow; the expected answer for both is "not elapsed".
  for (const Case& c : cases) {
    EXPECT_EQ(elapsed_beyond(kBase + c.age, kBase, c.span), c.passed) << c.age.count() << " vs " << c.span;
  }
}

// An abandonment by count needs attempts to reach max: 2 of 3 gives no reason, 3 of 3 gives
// MaxAttempts. Age is judged first, so 5 of 3 attempts at 61 seconds against a ttl of 60 reports
// TtlExpired.
TEST(OutboundRules, AbandonReasonPrecedence) {
  struct Case {
    std::int32_t attempts;
    std::int32_t max;
    microseconds age;
    std::int64_t ttl;
    std::optional<AbandonedReason> reason;
  } cases[] = {
      {1, 3, seconds(10), 60, std::nullopt},
      {2, 3, seconds(10), 60, std::nullopt},
      {3, 3, seconds(10), 60, AbandonedReason::MaxAttempts},
      {1, 1, seconds(10), 60, AbandonedReason::MaxAttempts},
      {1, 3, seconds(60), 60, std::nullopt},                      // exactly ttl_seconds old: not expired
      {1, 3, seconds(60) + microseconds(1), 60, AbandonedReason::TtlExpired},
      {5, 3, seconds(61), 60, AbandonedReason::TtlExpired},       // both hold: age wins
  };
  for (const Case& c : cases) {
    // The fields are positional: attempts made, attempts allowed, the instant the age counts from,
    // and the ttl in seconds. Swapping the first two would still compile.
    const RetryInputs in{c.attempts, c.max, kBase, c.ttl};
    EXPECT_EQ(abandon_reason(in, kBase + c.age), c.reason) << c.attempts << "/" << c.max;
  }
}

// The fraction takes the shortest of three widths: none for a whole second, three digits for whole
// milliseconds (250000 µs gives .250), otherwise six (1 µs gives .000001).
TEST(OutboundRules, QueueTimeText) {
  EXPECT_EQ(format_queue_time(utc_time(2025, 3, 1, 10)), "2025-03-01T10:00:00+00:00");
  EXPECT_EQ(format_queue_time(utc_time(2025, 3, 1, 10, 0, 0, 250000)), "2025-03-01T10:00:00.250+00:00");
  EXPECT_EQ(format_queue_time(utc_time(2025, 3, 1, 10, 0, 0, 1)), "2025-03-01T10:00:00.000001+00:00");
  // Text order is time order in this form.
  EXPECT_LT(format_queue_time(utc_time(2025, 3, 1, 10)), format_queue_time(utc_time(2025, 3, 1, 10, 0, 0, 1)));
  // The mixed widths still sort correctly because '+' comes before both '.' and the digits in
  // ASCII: after ".250" the first text has '+' where the second has '0'.
  EXPECT_LT(format_queue_time(utc_time(2025, 3, 1, 10, 0, 0, 250000)),
            format_queue_time(utc_time(2025, 3, 1, 10, 0, 0, 250001)));
}

// A status token must parse back to its own value, and parsing is case-sensitive. Unknown text
// gives nullopt rather than a default.
TEST(OutboundRules, Vocabularies) {
  for (auto s : {OutboundStatus::Pending, OutboundStatus::Sending, OutboundStatus::AwaitingAck,
                 OutboundStatus::Delivered, OutboundStatus::Abandoned}) {
    EXPECT_EQ(parse_outbound_status(to_token(s)), s);
  }
  EXPECT_EQ(parse_outbound_status("Pending"), std::nullopt);
  EXPECT_EQ(parse_outbound_status(""), std::nullopt);
  EXPECT_EQ(parse_abandoned_reason("operator_cancel"), AbandonedReason::OperatorCancel);
  EXPECT_EQ(parse_abandoned_reason("ack_timeout"), std::nullopt);
}

TEST(OutboundRules, RowDictionaryHas28KeysInColumnOrder) {
  OutboundRow row;
  // A default row leaves the digest without its 32 bytes, so they are set here for the check on
  // fields[6], which expects raw bytes and not hex.
  row.body_sha256.assign(32, 7);
  const auto fields = record_fields(&row);
  ASSERT_EQ(fields.size(), 28u);
  EXPECT_EQ(fields.front().name, "queue_id");
  EXPECT_EQ(fields[8].name, "status");
  EXPECT_EQ(fields.back().name, "claimed_by");
  std::string scratch;
  int nones = 0;
  for (const auto& f : fields) nones += f.read(row, scratch).kind == ffi::FieldValue::Kind::None;
  // This counts the fields of a default row that read as None. A new nullable column changes both
  // this number and the 28 above, a non-null one only the 28.
  EXPECT_EQ(nones, 13);
  EXPECT_EQ(fields[6].read(row, scratch).s, std::string(32, '\x07'));
  EXPECT_EQ(fields[8].read(row, scratch).s, "pending");
}

}  // namespace
}  // namespace quarn::outbound
