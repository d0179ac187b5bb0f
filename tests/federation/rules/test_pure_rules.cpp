// Table tests of the directory's pure admission rules: tokens, dimensions, consent records,
// operational checks, and the shared text forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/rules/consent_record.hpp"
#include "federation/rules/dimension.hpp"
#include "federation/rules/operational.hpp"
#include "federation/rules/text.hpp"
#include "federation/rules/tokens.hpp"
#include "json/reader.hpp"

namespace quarn::federation::rules {
namespace {

// ASSERT_* macros return void, so a helper that yields a value can only use EXPECT_*. On bad JSON
// it records the failure with the text and returns an empty value, and the calling test runs on,
// so a typo in a fixture can show up as two failures.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Same contract as js(): an unparsable time is reported here and replaced by a default Timestamp,
// so later comparisons in that test mean nothing until the literal is corrected.
json::Timestamp ts(std::string_view text) {
  auto t = json::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : json::Timestamp{};
}

// ---- tokens --------------------------------------------------------------------------------------

TEST(CohortScopeTokens, ClosedSetExact) {
  // Order is irrelevant here, but each spelling matters: the plural "affiliations" is the accepted
  // token and the singular is refused below.
  for (const char* ok : {"self", "family", "species", "community", "biosphere", "federation", "affiliations"})
    EXPECT_TRUE(parse_cohort_scope(ok).has_value()) << ok;
  // Near misses show that matching is exact. Neither case nor surrounding spaces are normalised,
  // unlike dimensions, which are trimmed before they are judged.
  for (const char* bad : {"", "Self", "self ", " self", "affiliation", "FAMILY"}) {
    auto r = parse_cohort_scope(bad);
    // ASSERT rather than EXPECT, because the next line reads error(), which has meaning only after
    // a refusal.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), "federation_cohort_scope_rejected");
  }
}

// Pins the order in which the message lists the set. It differs from the order of the table above,
// so reordering the list in the message breaks this test even when the accepted tokens stay the
// same.
TEST(CohortScopeTokens, EmptyTextShowsNothingBeforeIsNot) {
  auto r = parse_cohort_scope("");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("is not in the closed set {self, family, community, affiliations, species, "
                                     "biosphere, federation}"),
            std::string::npos);
}

TEST(DeviceClassTokens, ClosedSetExact) {
  for (const char* ok : {"phone", "agent", "laptop", "server", "service", "embedded"})
    EXPECT_TRUE(parse_device_class(ok).has_value()) << ok;
  // "desktop" is a plausible word outside the set; the other rows differ from it in case, in a
  // trailing space or in being empty.
  for (const char* bad : {"", "Phone", "phone ", "desktop"}) {
    auto r = parse_device_class(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), "federation_device_class_rejected");
    EXPECT_NE(r.error().display().find("is not in the closed set {phone, laptop, server, embedded, agent, service}"),
              std::string::npos);
  }
}

// ---- dimensions ----------------------------------------------------------------------------------

struct DimCase {
  // Compared exactly: the rows "Scores" and " scores" rely on not being taken for "scores".
  const char* type;
  // nullopt means the dimension is absent, while an empty string is present but blank. The row
  // owns its text, so the views taken in the loop stay valid.
  std::optional<std::string> dimension;
  std::optional<std::string> identity_type;
  const char* kind;  // "" for success
  // Substring sought in the error text. Rows that leave it empty have only their kind checked.
  const char* reason = "";
};

// Each row goes through validate_dimension under the default policy. Rows where two rules could
// fire fix their order: "system:harm:v1" from an agent reports the emitter mismatch, and only the
// permitted emitter "substrate_dizoziz" gets as far as the morally_charged_stem refusal.
TEST(ValidateDimension, Table) {
  // A version segment is a lower-case v followed by digits alone, after the first segment:
  // "a:v10:b" passes, while "v2:helpfulness", "helpfulness:v" and "helpfulness:v2x" fail. One good
  // segment is enough, so "x:v2x:y:v3" passes. The identity:canonical_binding: and attestation:l2:
  // forms do without a version but need a non-empty tail. Stems are matched inside longer words
  // and without regard to case, so "harmony" and "Deception" are refused, whereas reserved
  // prefixes are case-sensitive, so "System:health:v1" is not reserved.
  const std::vector<DimCase> cases = {
      {"recants", std::nullopt, std::nullopt, ""},
      {"Scores", std::string("harm"), std::string("agent"), ""},
      {" scores", std::string(""), std::string("agent"), ""},
      {"scores", std::nullopt, std::string("agent"), "federation_dimension_rejected", "empty_or_missing_dimension"},
      {"scores", std::string(" \t\u3000"), std::string("agent"), "federation_dimension_rejected",
       "empty_or_missing_dimension"},
      {"scores", std::string(" scores:helpfulness:v2 "), std::string("agent"), ""},
      {"scores", std::string("tovrel:oath:v1"), std::string("agent"),
       "federation_tovrel_dimension_requires_tovrel_holder"},
      {"scores", std::string("tovrel:oath:v1"), std::nullopt, "federation_tovrel_dimension_requires_tovrel_holder"},
      {"scores", std::string("tovrel:oath:v1"), std::string("tovrel_holder"), ""},
      {"scores", std::string("system:health:v1"), std::string("witness"), "federation_reserved_prefix_emitter_mismatch"},
      {"scores", std::string("transparency_log:cosigned:root:v1"), std::string("witness"), ""},
      {"scores", std::string("System:health:v1"), std::string("witness"), ""},
      {"scores", std::string("system:harm:v1"), std::string("substrate_dizoziz"), "federation_dimension_rejected",
       "morally_charged_stem"},
      {"scores", std::string("system:harm:v1"), std::string("agent"), "federation_reserved_prefix_emitter_mismatch"},
      {"scores", std::string("scores:harmony:v1"), std::string("agent"), "federation_dimension_rejected",
       "morally_charged_stem"},
      {"scores", std::string("scores:Deception:v2"), std::string("agent"), "federation_dimension_rejected",
       "morally_charged_stem"},
      {"scores", std::string("helpfulness"), std::string("agent"), "federation_dimension_rejected",
       "missing_version_segment"},
      {"scores", std::string("helpfulness:V2"), std::string("agent"), "federation_dimension_rejected",
       "missing_version_segment"},
      {"scores", std::string("helpfulness:v"), std::string("agent"), "federation_dimension_rejected",
       "missing_version_segment"},
      {"scores", std::string("helpfulness:v2x"), std::string("agent"), "federation_dimension_rejected",
       "missing_version_segment"},
      {"scores", std::string("v2:helpfulness"), std::string("agent"), "federation_dimension_rejected",
       "missing_version_segment"},
      {"scores", std::string("helpfulness:v2"), std::string("agent"), ""},
      {"scores", std::string("a:v10:b"), std::string("agent"), ""},
      {"scores", std::string("x:v2x:y:v3"), std::string("agent"), ""},
      {"scores", std::string("identity:canonical_binding:k1"), std::string("agent"), ""},
      {"scores", std::string("identity:canonical_binding:"), std::string("agent"), "federation_dimension_rejected",
       "missing_version_segment"},
      {"scores", std::string("attestation:self_verify"), std::string("agent"), ""},
      {"scores", std::string("attestation:l2:foo"), std::string("agent"), ""},
      {"scores", std::string("attestation:l2:"), std::string("agent"), "federation_dimension_rejected",
       "missing_version_segment"},
      {"scores", std::string("attestation:lx:foo"), std::string("agent"), "federation_dimension_rejected",
       "missing_version_segment"},
      {"scores", std::string("content_rating:pg:v1"), std::string("trusted_publisher"), ""},
  };
  const auto policy = default_tier_policy();
  for (const auto& c : cases) {
    // Both views start unset and are filled only when the row has a value. This keeps "absent"
    // distinct from "empty" on the way into the validator.
    std::optional<std::string_view> dim, idt;
    if (c.dimension) dim = *c.dimension;
    if (c.identity_type) idt = *c.identity_type;
    auto r = validate_dimension(policy, c.type, dim, idt);
    const std::string label = std::string(c.type) + "|" + c.dimension.value_or("<none>");
    // Wrapped in a string_view because comparing a const char* with "" would compare addresses,
    // not text.
    if (std::string_view(c.kind).empty()) {
      // error() is read only on the failing branch, since a successful result has none to show.
      EXPECT_TRUE(r.has_value()) << label << ": " << (r ? "" : r.error().display());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().kind(), c.kind) << label;
    // Several refusal kinds carry no reason word, such as the tovrel and reserved-prefix ones; the
    // full text of a reserved-prefix refusal is checked in TextsShowTrimmedDimension.
    if (!std::string_view(c.reason).empty()) {
      EXPECT_NE(r.error().display().find(c.reason), std::string::npos) << label << ": " << r.error().display();
    }
  }
}

TEST(ValidateDimension, StrictLevelDimensionsRefusesLevelForm) {
  // A separate copy, so turning the flag on cannot affect the other tests.
  auto policy = default_tier_policy();
  policy.strict_level_dimensions = true;
  // The default policy admits this same dimension in the table above, so the refusal comes from
  // the flag alone.
  EXPECT_FALSE(validate_dimension(policy, "scores", std::string_view("attestation:l2:foo"), std::string_view("agent")));
  // The flag is narrow: the self_verify form has no version segment either, yet it stays admitted.
  EXPECT_TRUE(validate_dimension(policy, "scores", std::string_view("attestation:self_verify"),
                                 std::string_view("agent")));
}

// Compares whole messages, so any change of wording, quoting or spacing has to be made here too.
TEST(ValidateDimension, TextsShowTrimmedDimension) {
  auto r = validate_dimension(default_tier_policy(), "scores", std::string_view("  helpfulness "),
                              std::string_view("agent"));
  ASSERT_FALSE(r);
  // The input had spaces on both sides; the message quotes the trimmed form that was judged.
  EXPECT_EQ(r.error().display(),
            "dimension rejected by admission policy: missing_version_segment (dimension=\"helpfulness\")");
  // A missing dimension is printed as an empty quoted string, so the message alone does not
  // separate missing from blank.
  auto e = validate_dimension(default_tier_policy(), "scores", std::nullopt, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "dimension rejected by admission policy: empty_or_missing_dimension (dimension=\"\")");
  // This message lists the identity types the prefix allows, then the one received. It contains a
  // non-ASCII sign, so this source has to be read as UTF-8.
  auto m = validate_dimension(default_tier_policy(), "scores", std::string_view("system:health:v1"),
                              std::string_view("witness"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(),
            "reserved-prefix emitter mismatch: dimension \"system:health:v1\" requires identity_type ∈ "
            "[\"substrate_dizoziz\"] but got identity_type=\"witness\"");
}

// Guards against silent edits of the default policy. Adding or dropping a stem or a prefix changes
// a count and must be a deliberate change here as well.
TEST(ValidateDimension, DefaultPolicyShape) {
  const auto p = default_tier_policy();
  EXPECT_EQ(p.refused_stems.size(), 7u);
  // ASSERT, because the lines below index up to element 9 and would read out of bounds on a
  // shorter list.
  ASSERT_EQ(p.reserved_prefixes.size(), 10u);
  // First and last entries are pinned, so the order of the list is partly fixed, not just its
  // length.
  EXPECT_EQ(p.reserved_prefixes[0].prefix, "system:");
  EXPECT_EQ(p.reserved_prefixes[9].prefix, "age_assurance:");
  EXPECT_TRUE(p.require_version_segment);
  EXPECT_FALSE(p.strict_level_dimensions);
}

TEST(JsonDimensionField, OnlyStringMemberOfObject) {
  // The spaces survive: extraction returns the raw member, and trimming is left to validation.
  // Keep the parsed value within this one statement, since a view into js()'s temporary would
  // dangle after it.
  EXPECT_EQ(json_dimension_field(js(R"({"dimension":" a:v1 "})")), std::optional<std::string_view>(" a:v1 "));
  EXPECT_FALSE(json_dimension_field(js(R"({"dimension":3})")));
  EXPECT_FALSE(json_dimension_field(js(R"({})")));
  // The word occurs here as an array element, not as a member name, so nothing is found.
  EXPECT_FALSE(json_dimension_field(js(R"(["dimension"])")));
}

// ---- consent records -----------------------------------------------------------------------------

TEST(ConsentRecord, NotAConsentRecordPasses) {
  // Type "recants" would be refused for a real consent record, so a pass shows that the envelope
  // was not treated as one.
  EXPECT_TRUE(check_consent_record_admission("recants", js(R"({})"), "local"));
  // The trailing space is enough to make it a different subject kind, since the comparison is
  // exact.
  EXPECT_TRUE(check_consent_record_admission("recants", js(R"({"subject_kind":"consent_record "})"), "local"));
  EXPECT_TRUE(check_consent_record_admission("recants", js(R"("consent_record")"), "local"));
}

// Each envelope satisfies the rules of the rows before it and breaks the next one, which fixes the
// order: attestation type, subject_key_id, stance, asserted_at, closed set of stances, the ban on
// "expired", then the tier rule for "revoked".
TEST(ConsentRecord, RefusalsInOrder) {
  struct Case {
    const char* type;
    const char* envelope;
    const char* tier;
    const char* message;  // "" for success
  };
  // The first row lacks every other field too, yet only the type is reported. A subject key of two
  // spaces counts as empty, and a number counts as no string. The value "x" is enough for
  // asserted_at, so this check wants non-empty text and does not parse a time. "expired" belongs
  // to the closed set but has its own refusal. The last three rows isolate the tier: "revoked"
  // fails as local and passes as federation, and "granted" passes as local.
  const Case cases[] = {
      {"recants", R"({"subject_kind":"consent_record"})", "federation",
       "invalid argument: consent_record subject_kind must ride attestation_type='scores' (ZOL §5.6.8.7), got "
       "'recants'"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"  "})", "federation",
       "invalid argument: consent_record requires a non-empty string 'subject_key_id' (ZOL §5.6.8.7 admission rule "
       "1)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":5})", "federation",
       "invalid argument: consent_record requires a non-empty string 'subject_key_id' (ZOL §5.6.8.7 admission rule "
       "1)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k"})", "federation",
       "invalid argument: consent_record requires a non-empty string 'stance' (ZOL §5.6.8.7 admission rule 1)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"granted"})", "federation",
       "invalid argument: consent_record requires a non-empty string 'asserted_at' (ZOL §5.6.8.7 admission rule 1)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"Granted","asserted_at":"x"})",
       "federation",
       "invalid argument: consent_record stance 'Granted' is not in the closed set {granted, revoked, expired} (ZOL "
       "§5.6.8.7 admission rule 2)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":" granted","asserted_at":"x"})",
       "federation",
       "invalid argument: consent_record stance ' granted' is not in the closed set {granted, revoked, expired} (ZOL "
       "§5.6.8.7 admission rule 2)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"expired","asserted_at":"x"})",
       "federation",
       "invalid argument: consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT "
       "assert it (ZOL §5.6.8.7 admission rule 2)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"revoked","asserted_at":"x"})",
       "local",
       "invalid argument: a consent_record with stance 'revoked' is NOT local-tier-eligible (ZOL §10.1.3 / §5.6.8.7 "
       "admission rule 3): it carries subject revocation authority — it must be federation-tier (hybrid-signed) or "
       "promoted within the §10.1.3 bounded window"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"revoked","asserted_at":"x"})",
       "federation", ""},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"granted","asserted_at":"x"})",
       "local", ""},
  };
  for (const auto& c : cases) {
    auto r = check_consent_record_admission(c.type, js(c.envelope), c.tier);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(r.has_value()) << c.envelope;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.envelope;
    EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
    // Equality rather than a substring search, so the rule number cited in each message is fixed
    // as well.
    EXPECT_EQ(r.error().display(), c.message);
  }
}

// The first segment that reads as a number wins and earlier segments are skipped: "v1:45" gives 45
// and "x:12:13" gives 12, not 13.
TEST(ConsentDeletionSla, Table) {
  // The limits are those of an unsigned 32-bit value: 4294967295 is returned, and 4294967296 gives
  // nothing instead of wrapping to 0. A plus sign is allowed before digits but not by itself, and
  // a minus sign is refused. The empty segment in "::0" is skipped, and the 0 after it is a real
  // answer. "deletion_slax" shows that the colon is part of the prefix.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"consent:deletion_sla:30", 30u},
      {"consent:deletion_sla:v1:45", 45u},
      {"consent:deletion_sla:+7", 7u},
      {"consent:deletion_sla:", std::nullopt},
      {"consent:deletion_sla:-5", std::nullopt},
      {"consent:deletion_sla:4294967296", std::nullopt},
      {"consent:deletion_sla:4294967295", 4294967295u},
      {"consent:deletion_sla:x:12:13", 12u},
      {"consent:deletion_sla:+", std::nullopt},
      {"consent:deletion_sla::0", 0u},
      {"consent:deletion_slax:3", std::nullopt},
  };
  // Comparing optionals keeps a parsed 0 apart from no value at all.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_consent_deletion_sla(text), want) << text;
}

// ---- operational records -------------------------------------------------------------------------

TEST(OperationalRecord, ClockSkewBound) {
  // A fixed now keeps the test independent of the real clock and lets the bound be hit to the
  // nanosecond.
  const auto now = ts("2026-01-01T00:00:00Z");
  const auto body = js(R"({"a":"b"})");
  // Exactly five minutes ahead still passes, so the limit is inclusive.
  EXPECT_TRUE(check_operational_record(ts("2026-01-01T00:05:00Z"), now, body));
  // The bound is one-sided: a record a full year old is not a skew violation.
  EXPECT_TRUE(check_operational_record(ts("2025-01-01T00:00:00Z"), now, body));
  // One nanosecond past the limit is refused, which would be missed if the difference were rounded
  // to seconds first.
  auto r = check_operational_record(ts("2026-01-01T00:05:00.000000001Z"), now, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_clock_skew_violation");
  EXPECT_EQ(r.error().display(),
            "clock-skew violation: asserted_at 2026-01-01T00:05:00.000000001+00:00 is more than 5 minutes past now "
            "2026-01-01T00:00:00+00:00 (§0.7)");
}

// Covers object values, object keys, bare array strings and deep nesting; a hit at any of these
// places refuses the whole envelope.
TEST(OperationalRecord, PaymentProcessorScan) {
  // Matching is purely textual, so ordinary words such as "in_review" and "sub_team" are refused
  // as well. The last row must pass: "inbox" has no underscore, "CUS_1" is upper case, "in_" has
  // nothing after the prefix, and booleans, numbers and null are not text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":"in_review"})", "in_"},
      {R"(["re_run"])", "re_"},
      {R"({"team":"sub_team"})", "sub_"},
      {R"({"ch_x":1})", "ch_"},
      {R"({"b":"card_4242","a":"tok_7"})", "tok_"},
      {R"([{"x":[{"y":["pi_3"]}]}])", "pi_"},
      {R"({"a":"inbox","b":"CUS_1","c":"in_","d":"","e":[1,true,null]})", ""},
  };
  for (const auto& [text, prefix] : cases) {
    auto r = scan_payment_processor_ids(js(text));
    if (std::string_view(prefix).empty()) {
      EXPECT_TRUE(r.has_value()) << text;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), "federation_payment_processor_identifier");
    // The message names only the matched prefix. Because the whole text is compared, echoing the
    // identifier itself would fail here.
    EXPECT_EQ(r.error().display(),
              std::string("operational envelope carries a payment-processor identifier (matched prefix \"") + prefix +
                  "\"); billing data MUST NOT federate");
  }
}

TEST(OperationalRecord, PrefixNeedsOneMoreCharacter) {
  // A bare prefix identifies nothing, so at least one character must follow it; the return value
  // is the prefix, not the full identifier.
  EXPECT_FALSE(payment_processor_prefix("cus_"));
  EXPECT_EQ(payment_processor_prefix("cus_9xQ"), std::optional<std::string_view>("cus_"));
}

// No signatures are supplied although the threshold is 1, so a quorum failure would also be
// possible. Getting the unsorted error proves that the order of the set is checked first.
TEST(PartnerRecord, UnsortedSetRefusedBeforeSignatures) {
  auto body = js(R"({"capabilities_granted":["b","a"]})");
  auto r = verify_partner_record(body, {}, 1, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_set_semantics_unsorted");
  // rfind with position 0 tests for a leading match, so text may follow this part without breaking
  // the test.
  EXPECT_EQ(r.error().display().rfind("partner_record set-semantics array not sorted: Integrity check error: "
                                      "set-semantics array `capabilities_granted` is not lexicographically sorted",
                                      0),
            0u)
      << r.error().display();
}

TEST(PartnerRecord, ZeroThresholdIsOperationalAuthority) {
  // The list is sorted this time, so the set check passes and the threshold is what decides.
  auto body = js(R"({"capabilities_granted":["a","b"]})");
  // A threshold of 0 would be met by no signatures at all, so it has to be refused outright
  // instead of being counted.
  auto r = verify_partner_record(body, {}, 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_operational_authority");
  EXPECT_EQ(r.error().display(),
            "operational-data authority not established: partner_record quorum: Integrity check error: "
            "partner_record steward quorum not met: threshold of 0 is never accepted");
}

// ---- text forms ----------------------------------------------------------------------------------

TEST(TextForms, PlusOffsetAndFractionDigits) {
  // Fractions print in groups of three digits, as short as the value allows: none, 3, 6 or 9. The
  // Z of the input comes back as +00:00.
  EXPECT_EQ(rfc3339_plus_offset(ts("2026-01-01T00:00:00Z")), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_plus_offset(ts("2026-01-01T00:00:00.001Z")), "2026-01-01T00:00:00.001+00:00");
  EXPECT_EQ(rfc3339_plus_offset(ts("2026-01-01T00:00:00.000001Z")), "2026-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(rfc3339_plus_offset(ts("2026-01-01T00:00:00.000000001Z")), "2026-01-01T00:00:00.000000001+00:00");
}

TEST(TextForms, TrimUnicodeWhiteSpace) {
  // Trimming covers no-break and em spaces as well as ASCII ones, and the space between a and b is
  // kept.
  EXPECT_EQ(trim_unicode_white_space(" \t a b \u00a0\u2003"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\u3000"), "");
  // A letter of more than one byte must come back whole, so trimming may not cut inside a
  // character.
  EXPECT_EQ(trim_unicode_white_space("é"), "é");
}

}  // namespace
}  // namespace quarn::federation::rules
