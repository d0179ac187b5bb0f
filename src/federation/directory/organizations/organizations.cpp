/*
 * Reads signed organizations, memberships and partner records from JSON, writes stored ones back,
 * and supplies the checks that an admission is put together from. The readers decode into the
 * reading forms, and to_record moves those into the plain records. The checks share no state: each
 * returns success or the error that refuses the record. The signature check covers only the signed
 * envelope, and check_fields_match_envelope compares the typed fields with that envelope, so the
 * typed fields are tied to a signature only when both have run. Envelope times go through a
 * tolerant date-time reader, while the since bound uses an exact one.
 */
#include "federation/directory/organizations/organizations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <utility>

#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/directory/organizations/reading_forms.hpp"
#include "json/object_scan.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/threshold.hpp"
#include "store/common/key_text.hpp"
#include "store/common/time.hpp"

// ---- the reading forms: reading_forms.hpp ---------------------------------------------------------

namespace json = quarn::json;

namespace quarn::federation::organizations {
namespace {

// Unwraps the reading form's optional time, keeping "absent" as an empty optional.
std::optional<Timestamp> time_of(const OptTime& t) {
  if (!t) return std::nullopt;
  return t->t;
}

// The members are given by position, and many neighbours are strings, so two swapped lines would
// still compile and put values in the wrong fields. Keep the order equal to the declaration of
// Organization.
Organization to_record(OrganizationIn&& in) {
  return Organization{std::move(in.attestation_id), std::move(in.org_id), std::move(in.name),
                      std::move(in.org_type), std::move(in.parent_org_id), std::move(in.partner_id),
                      std::move(in.status), in.asserted_at.t, time_of(in.valid_until),
                      std::move(in.attesting_key_id), std::move(in.signed_envelope),
                      std::move(in.ed25519_signature_base64), std::move(in.mldsa65_signature_base64),
                      time_of(in.withdrawn_at), std::move(in.dizoziz_row_hash)};
}

// Positional like the overload above, but with user_id and role in place of the organization's
// descriptive fields.
OrgMembership to_record(OrgMembershipIn&& in) {
  return OrgMembership{std::move(in.attestation_id), std::move(in.user_id), std::move(in.org_id),
                       std::move(in.role), std::move(in.status), in.asserted_at.t, time_of(in.valid_until),
                       std::move(in.attesting_key_id), std::move(in.signed_envelope),
                       std::move(in.ed25519_signature_base64), std::move(in.mldsa65_signature_base64),
                       time_of(in.withdrawn_at), std::move(in.dizoziz_row_hash)};
}

// issued_at, expires_at and asserted_at are required and taken directly; only withdrawn_at may be
// absent. No author key or signature appears here, because the steward signatures sit beside the
// record in SignedPartnerRecord.
PartnerRecord to_record(PartnerRecordIn&& in) {
  return PartnerRecord{std::move(in.attestation_id), std::move(in.license_id), std::move(in.partner_id),
                       std::move(in.org_id), std::move(in.license_type), std::move(in.max_autonomy_tier),
                       in.requires_supervisor, in.deployment_limit, in.offline_grace_hours, std::move(in.status),
                       in.revision, in.issued_at.t, in.expires_at.t, in.asserted_at.t,
                       std::move(in.signed_envelope), time_of(in.withdrawn_at), std::move(in.dizoziz_row_hash)};
}

// ---- the lenient date-time reader ----------------------------------------------------------------

constexpr std::string_view kInvalid = "input contains invalid characters";
// The input ended where more was needed; a wrong character in the same place gives kInvalid
// instead.
constexpr std::string_view kShort = "premature end of input";
// A complete date and time was read, but something other than blanks follows the offset.
constexpr std::string_view kTrailing = "trailing input";
// The text is well formed but a number is outside its bounds, such as month 13. parse_since
// reports this text too.
constexpr std::string_view kRange = "input is out of range";
// Each part is within its own bounds but the date does not exist, such as 30 February.
constexpr std::string_view kImpossible = "no possible date and time matching input";

// The bytes of one Unicode white-space character at the front of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  // The result is a length in bytes, so that callers can cut off a whole multi-byte character; 0
  // is what ends the loop in skip_blanks.
  if (s.empty()) return 0;
  // Compared as unsigned, since a plain char may be negative for bytes above 0x7F and the
  // comparisons below would then fail.
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[2]);
    if (c >= 0x80 && c <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

// Accepts ASCII digits only and does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over borrowed text: reading shortens the view from the front and nothing is copied, so
// the text must outlive the object. A failed read is not rolled back, as lenient_time gives up at
// the first error.
class TimeText {
 public:
  explicit TimeText(std::string_view s) : s_(s) {}

  void skip_blanks() {
    while (std::size_t n = white_space_at(s_)) s_.remove_prefix(n);
  }
  bool at_end() const { return s_.empty(); }
  // Answers NUL at the end of the text, so comparing with an expected character simply fails.
  // Where "ended" and "wrong character" need different errors, at_end has to be asked first.
  char peek() const { return s_.empty() ? '\0' : s_[0]; }
  // Does not check the length: removing more than is left is undefined, so callers look at the
  // text before they take from it.
  void take(std::size_t n = 1) { s_.remove_prefix(n); }
  std::string_view rest() const { return s_; }

  // `min`..`max` decimal digits after optional blanks.
  Result<std::int64_t, std::string_view> number(std::size_t min_digits, std::size_t max_digits) {
    skip_blanks();
    if (s_.empty()) return fail(kShort);
    std::size_t n = 0;
    std::int64_t v = 0;
    // Stops at max_digits without judging what follows. An unsigned year "12345-01" is read as
    // 1234, and the separator check then refuses the "5".
    while (n < max_digits && n < s_.size() && is_digit(s_[n])) {
      // Tested before multiplying, so v stays near 10^12 at most and cannot overflow even for the
      // 64 digits a signed year may have.
      if (v > 100'000'000'000LL) return fail(kRange);
      v = v * 10 + (s_[n] - '0');
      ++n;
    }
    // Too few digits has two causes: another character stands in the way (kInvalid) or the text
    // ran out (kShort).
    if (n < min_digits) return fail(n < s_.size() ? kInvalid : kShort);
    s_.remove_prefix(n);
    return v;
  }

  // A separator character, blanks allowed around it.
  Result<void, std::string_view> separator(char c) {
    // Skips the blanks before the separator; those after it are skipped by the next call to
    // number().
    skip_blanks();
    if (s_.empty()) return fail(kShort);
    if (s_[0] != c) return fail(kInvalid);
    s_.remove_prefix(1);
    return {};
  }

 private:
  std::string_view s_;
};

// Seconds from 1970-01-01 to 0000-01-01 and to 10000-01-01: the range every stored time keeps.
constexpr std::int64_t kYear0Seconds = -62167219200LL;
// An exclusive bound: the last accepted second is 9999-12-31T23:59:59 UTC.
constexpr std::int64_t kYear10000Seconds = 253402300800LL;

// Reads the parts from left to right, checks the ranges once the whole text has been read, then
// converts to UTC. For "2024-03-05T06:07:08.5+02:00" the date is day 19787, so the local second is
// 19787 * 86400 + 22028 = 1709618828; subtracting the offset of 7200 gives 1709611628, with
// 500000000 nanoseconds. The returned errors are views of the constants above and so never dangle.
Result<Timestamp, std::string_view> lenient_time(std::string_view text) {
  TimeText p(text);
  p.skip_blanks();
  if (p.at_end()) return fail(kShort);
  // The year: up to four digits, or any number of them after an explicit sign.
  std::int64_t year = 0;
  // A signed year may be far outside the accepted range. It is still read here, so that it ends in
  // a range error instead of a complaint about its characters.
  if (p.peek() == '+' || p.peek() == '-') {
    const bool negative = p.peek() == '-';
    p.take();
    auto y = p.number(1, 64);
    if (!y) return fail(y.error());
    year = negative ? -*y : *y;
  } else {
    auto y = p.number(1, 4);
    if (!y) return fail(y.error());
    year = *y;
  }
  if (auto s = p.separator('-'); !s) return fail(s.error());
  auto month = p.number(1, 2);
  if (!month) return fail(month.error());
  if (auto s = p.separator('-'); !s) return fail(s.error());
  auto day = p.number(1, 2);
  if (!day) return fail(day.error());
  // Asked separately because peek() answers NUL at the end, which the next test would report as an
  // invalid character.
  if (p.at_end()) return fail(kShort);
  if (p.peek() != 'T' && p.peek() != 't' && p.peek() != ' ') return fail(kInvalid);
  p.take();
  auto hour = p.number(1, 2);
  if (!hour) return fail(hour.error());
  if (auto s = p.separator(':'); !s) return fail(s.error());
  auto minute = p.number(1, 2);
  if (!minute) return fail(minute.error());
  if (auto s = p.separator(':'); !s) return fail(s.error());
  auto second = p.number(1, 2);
  if (!second) return fail(second.error());
  std::uint32_t nanos = 0;
  // The fraction is optional, but its point must follow the seconds directly, as no blanks are
  // skipped before it.
  if (p.peek() == '.') {
    p.take();
    std::string_view rest = p.rest();
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) {
      // Digits after the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // the value within 32 bits.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(rest[n] - '0');
      ++n;
    }
    // A point with no digit after it is an error, not a zero fraction.
    if (n == 0) return fail(rest.empty() ? kShort : kInvalid);
    // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, and seven more
    // multiplications make it 250000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    p.take(n);
  }
  // The offset, in seconds east of UTC.
  p.skip_blanks();
  // The offset is mandatory: a time without one is refused as incomplete and is not assumed to be
  // UTC.
  if (p.at_end()) return fail(kShort);
  std::int64_t offset = 0;
  const std::string_view rest = p.rest();
  // Lowers ASCII letters only, which is enough to accept "UTC" in any mix of case.
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (rest[0] == 'Z' || rest[0] == 'z') {
    p.take();
  } else if (rest.size() >= 3 && lower(rest[0]) == 'u' && lower(rest[1]) == 't' && lower(rest[2]) == 'c') {
    p.take(3);
  } else {
    int sign = 0;
    if (rest[0] == '+') {
      sign = 1;
      p.take();
    } else if (rest[0] == '-') {
      sign = -1;
      p.take();
    } else if (rest.starts_with("\xE2\x88\x92")) {
      sign = -1;
      // Three bytes, the length of the prefix just matched.
      p.take(3);
    } else {
      return fail(kInvalid);
    }
    // Reads exactly two digits with no blanks skipped before them. `r` is a copy of the view, so
    // it still shows the digits after take() has moved the cursor on. For minutes the first digit
    // alone decides the range: "+05:60" fails because 6 is above 5.
    auto two_digits = [&](bool minutes) -> Result<int, std::string_view> {
      std::string_view r = p.rest();
      // One digit and then the end is incomplete input, while one character that is not a digit is
      // invalid.
      if (r.size() < 2) return fail(r.empty() || is_digit(r[0]) ? kShort : kInvalid);
      if (!is_digit(r[0]) || !is_digit(r[1])) return fail(kInvalid);
      if (minutes && r[0] > '5') return fail(kRange);
      p.take(2);
      return (r[0] - '0') * 10 + (r[1] - '0');
    };
    auto oh = two_digits(false);
    if (!oh) return fail(oh.error());
    // Hours and minutes may be split by any run of colons and blanks, or by nothing: "+0530",
    // "+05:30" and "+05 : 30" are equal. The minutes themselves are required, so "+05" ends in
    // kShort.
    while (!p.at_end()) {
      if (p.peek() == ':') {
        p.take();
      } else if (std::size_t n = white_space_at(p.rest())) {
        p.take(n);
      } else {
        break;
      }
    }
    auto om = two_digits(true);
    if (!om) return fail(om.error());
    if (*oh >= 24) return fail(kRange);
    // Positive is east of UTC: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800, and subtracting that
    // below moves the time later.
    offset = sign * (*oh * 3600 + *om * 60);
  }
  p.skip_blanks();
  if (!p.at_end()) return fail(kTrailing);

  // Runs before the casts to chrono types below, which rely on small, non-negative values. Second
  // 60 is let through at any minute, for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return fail(kRange);
  if (year < -100'000 || year > 100'000) return fail(kRange);
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Catches what the plain bounds cannot, such as day 31 in April or 29 February outside a leap
  // year.
  if (!ymd.ok()) return fail(kImpossible);
  // Days since 1970-01-01, negative for earlier dates.
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // A leap second is held as second 59 with the extra second in the nanoseconds.
  const bool leap = *second == 60;
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + (leap ? 59 : *second) - offset;
  // Second 60.5 becomes second 59 with 1500000000 nanoseconds. The largest possible sum,
  // 1999999999, still fits in 32 bits.
  if (leap) nanos += 1'000'000'000U;
  // Has to come after the offset is applied: "0000-01-01T00:00:00+01:00" has an acceptable year
  // but lies 3600 seconds before the lower bound.
  if (seconds < kYear0Seconds || seconds >= kYear10000Seconds) return fail(kRange);
  return Timestamp{seconds, nanos};
}

// ---- envelope members ----------------------------------------------------------------------------

const json::Value* envelope_member(const json::Value& envelope, std::string_view name) {
  // An envelope that is not an object is treated as having no members, so callers handle both
  // cases with one null test. The pointer refers into the envelope.
  const auto* object = envelope.if_object();
  return object ? object->find(name) : nullptr;
}

// A missing member, one that is not a string and an unreadable time all give an empty result;
// callers that treat these differently must look at the member itself. Cutting to microseconds
// lets signed times be compared with values held at that precision.
std::optional<Timestamp> envelope_time(const json::Value& envelope, std::string_view name) {
  const auto* v = envelope_member(envelope, name);
  if (!v || !v->is_string()) return std::nullopt;
  auto t = lenient_time(*v->as_string());
  if (!t) return std::nullopt;
  return t->truncated_to_micros();
}

// The result is a view, so the envelope has to outlive it; org_role_authority_check copies the
// text where it keeps it.
std::optional<std::string_view> envelope_text(const json::Value& envelope, std::string_view name) {
  const auto* v = envelope_member(envelope, name);
  if (!v) return std::nullopt;
  return v->as_string();
}

// Reported as an invalid signature, because a field that contradicts the envelope is not what was
// signed.
FederationError mismatch(std::string_view field) {
  return FederationError::signature_invalid("field `" + std::string(field) +
                                            "` differs from the same member of the signed envelope");
}

// The typed fields of a record as a JSON object in the writer's form, and which of them are times.
template <class R>
DirResult<void> match_envelope(const R& record, std::span<const std::string_view> fields,
                               std::span<const std::string_view> time_fields) {
  const auto* envelope = record.signed_envelope.if_object();
  if (!envelope) return {};
  // The record goes through its own JSON form, so both sides are compared as JSON values under the
  // same member names. The names in `fields` are therefore JSON names, not C++ ones.
  auto typed = json::decode<json::Value>(json::encode(record));
  if (!typed || !typed->is_object()) return fail(FederationError::backend("typed record as JSON"));
  const json::Object& own = *typed->if_object();
  for (std::string_view name : fields) {
    const json::Value* signed_value = envelope->find(name);
    // Only contradictions are refused here: a member that the envelope does not have is not
    // compared.
    if (!signed_value) continue;
    const json::Value* typed_value = own.find(name);
    if (!typed_value) {
      // A typed field missing from the JSON form agrees with an explicit null in the envelope, and
      // with nothing else.
      if (!signed_value->is_null()) return fail(mismatch(name));
      continue;
    }
    // Times are compared as instants, not as text: 12:00:00Z and 14:00:00+02:00 on the same day
    // match, although their strings differ.
    if (std::find(time_fields.begin(), time_fields.end(), name) != time_fields.end()) {
      auto a = envelope_time(record.signed_envelope, name);
      auto b = lenient_time(*typed_value->as_string());
      // If either side cannot be read as a time, that counts as a mismatch too.
      if (!a || !b || *a != b->truncated_to_micros()) return fail(mismatch(name));
      continue;
    }
    if (!(*signed_value == *typed_value)) return fail(mismatch(name));
  }
  return {};
}

// ---- U+0000 ------------------------------------------------------------------------------------------

// Any string of the value, member names and the envelope included, read back from its JSON form
// (a form that does not read back is refused alike). The form repeats no key, so reading it
// without building a value answers as the parsed value would.
template <class T>
DirResult<void> refuse_nul_anywhere(const T& value, std::string_view what) {
  if (!json::text_free_of_nul(json::encode(value)))
    return fail(FederationError::invalid_argument(std::string(what) + " holds U+0000"));
  return {};
}

// Joins records into one JSON array. `write` appends to the shared buffer instead of returning a
// string, and an empty span gives "[]".
template <class Write, class T>
std::string list_text(std::span<const T> records, Write write) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    write(out, records[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

// ---- times ---------------------------------------------------------------------------------------

Result<Timestamp, std::string> parse_lenient_time(std::string_view text) {
  // Copies the error text into an owned string. The time keeps its nanoseconds here, unlike in
  // envelope_time, which truncates.
  auto t = lenient_time(text);
  if (!t) return fail(std::string(t.error()));
  return *t;
}

Result<std::optional<Timestamp>, std::string> parse_since(std::optional<std::string_view> text) {
  // An empty string means the same as no argument: the listing starts from the beginning.
  if (!text || text->empty()) return std::optional<Timestamp>{};
  // Uses the exact parser on purpose apart from lenient_time: the tolerance given to signed
  // envelopes does not extend to this argument.
  auto t = parse_rfc3339_exact(*text);
  if (!t) return fail(std::string(t.error()));
  const std::int64_t seconds = t->seconds.time_since_epoch().count();
  // Only an offset can carry a four-digit year out of the range every stored time keeps, where
  // SQLite's text order and PostgreSQL's time order part ways.
  if (seconds < kYear0Seconds || seconds >= kYear10000Seconds) return fail(std::string(kRange));
  // Cut to microseconds, the same precision envelope_time uses.
  return std::optional<Timestamp>(Timestamp{seconds, t->nanos}.truncated_to_micros());
}


// ---- readers -------------------------------------------------------------------------------------

Result<SignedOrganization, json::Error> signed_organization_from_json(std::string_view text) {
  // Only decodes and converts. The envelope, signatures and authority are judged by the separate
  // checks further down.
  auto in = json::decode<SignedOrganizationIn>(text);
  if (!in) return fail(std::move(in.error()));
  return SignedOrganization{to_record(std::move(in->organization))};
}

Result<SignedOrgMembership, json::Error> signed_org_membership_from_json(std::string_view text) {
  auto in = json::decode<SignedOrgMembershipIn>(text);
  if (!in) return fail(std::move(in.error()));
  return SignedOrgMembership{to_record(std::move(in->org_membership))};
}

Result<SignedPartnerRecord, json::Error> signed_partner_record_from_json(std::string_view text) {
  auto in = json::decode<SignedPartnerRecordIn>(text);
  if (!in) return fail(std::move(in.error()));
  // Signatures and threshold are carried along as received; nothing here counts or verifies them.
  return SignedPartnerRecord{to_record(std::move(in->partner_record)), std::move(in->steward_signatures),
                             in->threshold};
}

Result<std::vector<ThresholdMember>, json::Error> read_threshold_members(std::string_view text) {
  // Serves both key directories and steward rosters. Duplicate members are not looked for, and an
  // empty array gives an empty list.
  return json::decode<std::vector<ThresholdMember>>(text);
}

Result<std::vector<std::string>, json::Error> read_root_stewards(std::string_view text) {
  return json::decode<std::vector<std::string>>(text);
}

// ---- writers -------------------------------------------------------------------------------------

std::string organizations_to_json(std::span<const Organization> records) {
  // Each record is written with the same encoder that match_envelope uses for its comparison.
  return list_text(records, [](std::string& out, const Organization& r) { out += json::encode(r); });
}

std::string org_memberships_to_json(std::span<const OrgMembership> records) {
  return list_text(records, [](std::string& out, const OrgMembership& r) { out += json::encode(r); });
}

std::string partner_records_to_json(std::span<const PartnerRecord> records) {
  return list_text(records, [](std::string& out, const PartnerRecord& r) { out += json::encode(r); });
}

std::string signed_partner_records_to_json(std::span<const SignedPartnerRecord> records) {
  // The outer object is written by hand, in the order partner_record, steward_signatures,
  // threshold. The threshold goes out as a bare number, not as a string.
  return list_text(records, [](std::string& out, const SignedPartnerRecord& r) {
    out += "{\"partner_record\":";
    out += json::encode(r.partner_record);
    out += ",\"steward_signatures\":";
    out += json::encode(r.steward_signatures);
    out += ",\"threshold\":";
    out += std::to_string(r.threshold);
    out.push_back('}');
  });
}

// ---- admission rules -----------------------------------------------------------------------------

DirResult<void> refuse_nul_in(const Organization& record) { return refuse_nul_anywhere(record, "organization"); }
DirResult<void> refuse_nul_in(const OrgMembership& record) { return refuse_nul_anywhere(record, "org_membership"); }
DirResult<void> refuse_nul_in(const SignedPartnerRecord& record) {
  // The record and its signatures are checked one after the other, so that the error names the
  // part holding the character.
  if (auto ok = refuse_nul_anywhere(record.partner_record, "partner_record"); !ok) return ok;
  return refuse_nul_anywhere(record.steward_signatures, "steward_signatures");
}
namespace {
// Takes pairs of member name and text. The pairs are views into the caller's record, and an owned
// message is made only when a text is too long.
DirResult<void> refuse_long(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  if (auto too_long = store::key_text_too_long(texts)) {
    return fail(FederationError::invalid_argument(std::move(*too_long)));
  }
  return {};
}
}  // namespace
// Only identifiers are limited here; free text such as the name is not part of this check.
DirResult<void> refuse_long_keys_in(const Organization& r) {
  return refuse_long({{"attestation_id", r.attestation_id}, {"org_id", r.org_id}});
}
// A membership has one identifier more, because it ties a user to an organization.
DirResult<void> refuse_long_keys_in(const OrgMembership& r) {
  return refuse_long({{"attestation_id", r.attestation_id}, {"user_id", r.user_id}, {"org_id", r.org_id}});
}
// Checks the licence id in place of an organization id, as partner records are listed and revised
// per licence.
DirResult<void> refuse_long_keys_in(const SignedPartnerRecord& record) {
  const PartnerRecord& r = record.partner_record;
  return refuse_long({{"attestation_id", r.attestation_id}, {"license_id", r.license_id}});
}
DirResult<void> refuse_nul_in(std::span<const ThresholdMember> members, std::string_view argument) {
  // Copied into a vector so that the members can be encoded as a single JSON array and scanned in
  // one pass.
  return refuse_nul_anywhere(std::vector<ThresholdMember>(members.begin(), members.end()), argument);
}
DirResult<void> refuse_nul_in(std::span<const std::string> key_ids, std::string_view argument) {
  // Plain strings need no trip through JSON; each one is checked directly, and the first failure
  // ends the loop.
  for (const auto& k : key_ids)
    if (auto ok = refuse_nul(argument, k); !ok) return ok;
  return {};
}

namespace {
// JSON names of the fields compared with the envelope. A field left out, as the signatures and the
// row hash are, is never compared, so a new signed field has to be added here or a contradiction
// in it would pass unnoticed.
constexpr std::array<std::string_view, 11> kOrganizationFields = {
    "attestation_id", "org_id", "name", "org_type", "parent_org_id", "partner_id",
    "status", "asserted_at", "valid_until", "attesting_key_id", "withdrawn_at"};
// The array size is written out, so it must be raised along with each added name.
constexpr std::array<std::string_view, 9> kMembershipFields = {
    "attestation_id", "user_id", "org_id", "role", "status", "asserted_at", "valid_until", "attesting_key_id",
    "withdrawn_at"};
// Shared by organizations and memberships. A time listed only among the fields would be compared
// as text, and equal instants written with different offsets would then be refused.
constexpr std::array<std::string_view, 3> kOrgTimes = {"asserted_at", "valid_until", "withdrawn_at"};
// Includes numbers and a flag, which are compared as JSON values. There is no attesting_key_id,
// because partner records carry steward signatures instead of one author.
constexpr std::array<std::string_view, 15> kPartnerFields = {
    "attestation_id", "license_id", "partner_id", "org_id", "license_type", "max_autonomy_tier",
    "requires_supervisor", "deployment_limit", "offline_grace_hours", "status", "revision", "issued_at",
    "expires_at", "asserted_at", "withdrawn_at"};
// Each name here must also be in kPartnerFields, since match_envelope walks that list and uses
// this one only to choose the kind of comparison.
constexpr std::array<std::string_view, 4> kPartnerTimes = {"issued_at", "expires_at", "asserted_at", "withdrawn_at"};
}  // namespace

DirResult<void> check_fields_match_envelope(const Organization& record) {
  return match_envelope(record, kOrganizationFields, kOrgTimes);
}
DirResult<void> check_fields_match_envelope(const OrgMembership& record) {
  return match_envelope(record, kMembershipFields, kOrgTimes);
}
DirResult<void> check_fields_match_envelope(const PartnerRecord& record) {
  return match_envelope(record, kPartnerFields, kPartnerTimes);
}

// Finds the author's keys by id, canonicalizes the envelope and verifies the signature over those
// bytes. The typed fields play no part, so a success here says nothing about them.
DirResult<void> verify_record_signature(const json::Value& envelope, std::string_view attesting_key_id,
                                        std::string_view ed25519_signature_base64,
                                        const std::optional<std::string>& mldsa65_signature_base64,
                                        std::span<const ThresholdMember> key_directory) {
  // With a repeated member_id the first entry is used, so the order of the directory matters.
  const auto member = std::find_if(key_directory.begin(), key_directory.end(),
                                   [&](const ThresholdMember& m) { return m.member_id == attesting_key_id; });
  if (member == key_directory.end())
    return fail(FederationError::signature_invalid("attesting key " + std::string(attesting_key_id) +
                                                   " is not in the key directory"));
  // The signature covers the canonical form (JCS), so the member order and spacing of the received
  // JSON make no difference. An envelope that cannot be canonicalized is refused as an invalid
  // signature.
  auto bytes = verify::jcs_canonicalize(envelope);
  if (!bytes) return fail(FederationError::signature_invalid(bytes.error().display()));
  // A record may come without its ML-DSA-65 half; a half that is present must verify under the
  // member's ML-DSA-65 key.
  std::optional<std::string_view> pq_sig;
  std::optional<std::string_view> pq_key;
  if (mldsa65_signature_base64) {
    pq_sig = *mldsa65_signature_base64;
    if (member->mldsa65_public_key_base64) pq_key = *member->mldsa65_public_key_base64;
  }
  // A view into `bytes`, which must stay alive and unchanged until verification is done.
  const auto message = crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto outcome = verify::verify_hybrid(message, ed25519_signature_base64, pq_sig, member->ed25519_public_key_base64,
                                       pq_key, verify::HybridPolicy{verify::PolicyEd25519Fallback{}}, std::nullopt);
  if (!outcome) return fail(FederationError::signature_invalid("record signature: " + outcome.error().display()));
  return {};
}

// Accepts a root steward at once. For any other actor it reduces the memberships to those in force
// at `now` and asks the chain search whether they give OrgAdmin in org_id. User, organization,
// status and times are read from the signed envelopes and not from the typed columns; only
// attestation_id and the signatures come from the row.
DirResult<void> org_role_authority_check(std::string_view actor, std::string_view org_id,
                                         std::span<const OrgMembership> memberships, Timestamp now,
                                         std::span<const ThresholdMember> key_directory,
                                         std::span<const std::string> root_stewards) {
  // Root stewards need no membership, so this also works while no memberships are stored.
  if (std::find(root_stewards.begin(), root_stewards.end(), actor) != root_stewards.end()) return {};

  // The memberships whose envelopes say who, where and when; one per distinct signed envelope.
  struct Signed {
    const OrgMembership* row;
    std::string user_id;
    std::string org_id;
    Timestamp asserted_at;
  };
  std::map<std::string, Signed> by_envelope;  // JCS bytes -> the first row (by attestation_id) carrying them
  for (const OrgMembership& m : memberships) {
    auto user = envelope_text(m.signed_envelope, "user_id");
    auto org = envelope_text(m.signed_envelope, "org_id");
    auto asserted = envelope_time(m.signed_envelope, "asserted_at");
    // An incomplete membership is skipped, not reported, so one bad row cannot block an actor
    // whose other grants are sound.
    if (!user || !org || !asserted) continue;
    auto bytes = verify::jcs_canonicalize(m.signed_envelope);
    if (!bytes) continue;
    Signed s{&m, std::string(*user), std::string(*org), *asserted};
    // `s` is passed as an lvalue and copied, so it is still intact when the next line moves it.
    // The smaller attestation_id wins among equal envelopes, which makes the outcome independent
    // of the order of the input rows.
    auto [it, inserted] = by_envelope.try_emplace(std::move(*bytes), s);
    if (!inserted && m.attestation_id < it->second.row->attestation_id) it->second = std::move(s);
  }
  // The latest membership about each (user, organization): later envelope asserted_at, then the
  // larger attestation_id.
  std::map<std::pair<std::string, std::string>, const Signed*> latest;
  for (const auto& [bytes, s] : by_envelope) {
    // The stored pointers refer into by_envelope. That map is not changed after this point, so
    // they stay valid.
    auto [it, inserted] = latest.try_emplace({s.user_id, s.org_id}, &s);
    if (inserted) continue;
    const Signed& held = *it->second;
    if (std::pair(s.asserted_at, std::string_view(s.row->attestation_id)) >
        std::pair(held.asserted_at, std::string_view(held.row->attestation_id)))
      it->second = &s;
  }
  // Filtering comes after the latest membership has been chosen, and the order matters. If a user
  // was active at 10:00 and a newer membership at 11:00 has another status, nothing is in force;
  // filtering first would bring the older grant back to life.
  std::vector<const OrgMembership*> in_force;
  for (const auto& [who, s] : latest) {
    const json::Value& env = s->row->signed_envelope;
    // A missing status is an empty optional, which is not equal to "active", so that membership is
    // dropped too.
    if (envelope_text(env, "status") != std::optional<std::string_view>("active")) continue;
    // Any value other than null counts as withdrawn, whatever time it holds.
    if (const auto* w = envelope_member(env, "withdrawn_at"); w && !w->is_null()) continue;
    if (const auto* v = envelope_member(env, "valid_until"); v && !v->is_null()) {
      auto until = envelope_time(env, "valid_until");
      // The end is exclusive: a membership whose valid_until equals `now` has already expired. A
      // value that cannot be read as a time also drops the membership, instead of counting as no
      // limit.
      if (!until || *until <= now) continue;
    }
    in_force.push_back(s->row);
  }
  // Record order (ascending attestation_id), as the chain search walks the grants.
  std::sort(in_force.begin(), in_force.end(),
            [](const OrgMembership* a, const OrgMembership* b) { return a->attestation_id < b->attestation_id; });
  // The grants carry the envelope and its signatures and leave the typed fields behind, so the
  // chain search works from signed content.
  std::vector<verify::MembershipGrant> grants;
  grants.reserve(in_force.size());
  for (const OrgMembership* m : in_force)
    grants.push_back({m->signed_envelope, m->ed25519_signature_base64, m->mldsa65_signature_base64});

  // Copied because the spans have to be handed over as vectors.
  const std::vector<ThresholdMember> directory(key_directory.begin(), key_directory.end());
  const std::vector<std::string> roots(root_stewards.begin(), root_stewards.end());
  const auto verdict = verify::verify_org_record_roots(actor, org_id, verify::OrgRole::OrgAdmin, grants, directory, roots);
  if (verdict.authorized) return {};
  // The message includes the reason from the chain search, so a refusal can be told apart from
  // others with the same actor and organization.
  return fail(FederationError::operational_authority("actor " + std::string(actor) + " lacks OrgAdmin in org " +
                                                     std::string(org_id) + " (reason: " +
                                                     std::string(verify::authority_reason_debug(verdict.reason)) + ")"));
}

// Requires a strictly higher revision. With stored revisions 3, 7 and 5 the highest is 7, so 7 is
// refused as a rollback and 8 is accepted; gaps are allowed, and the order of the stored values
// does not matter.
DirResult<void> check_revision_rises(const PartnerRecord& record, std::span<const std::uint64_t> stored_revisions) {
  // The first record of a licence may have any revision, 0 included. The early return also
  // protects the next line, where max_element of an empty span would give an end iterator that
  // must not be dereferenced.
  if (stored_revisions.empty()) return {};
  const std::uint64_t highest = *std::max_element(stored_revisions.begin(), stored_revisions.end());
  if (record.revision <= highest)
    return fail(FederationError::partner_record_rollback(record.license_id, record.revision, highest));
  return {};
}

}  // namespace quarn::federation::organizations
