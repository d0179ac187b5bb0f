// The media-sharing classification of a takedown's legal basis, with and without a configuration,
// the configuration's wire reading and writing, and the takedown report and content-hash texts.
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "quarnnode/media/config.hpp"
#include "quarnnode/media/takedown.hpp"

namespace quarn::quarnnode {
namespace {

// Pins down how a takedown's legal basis becomes a classification and how the surrounding values
// are read and written as text. Most tests run a table of inputs through one function and compare
// exact results, so a changed word or member order fails. The classification tests pass either a
// null configuration, which selects the built-in table, or one built by the local helper. The
// remaining tests cover strict reading of names and digests, including the exact error texts. No
// state is shared between tests.
constexpr std::int64_t kDay = 86400;

// One expected row of the built-in table; an empty window means the basis admits no
// counter-notice, which differs from a window of 0 seconds.
struct DefaultCase {
  LegalBasis basis;
  bool immediate;
  bool age_gated;
  std::optional<std::int64_t> window;
};

TEST(MediaClassification, DefaultTableForEveryBasis) {
  // The windows are whole days in seconds: 864000 is 10 days, 1209600 is 14 and 2592000 is 30. In
  // this table no basis that is immediate or age-gated has a window.
  const DefaultCase cases[] = {
      {LegalBasis::Dmca512, false, false, 864000},
      {LegalBasis::DsaArticle16, false, false, 1209600},
      {LegalBasis::TvecTerrorist, true, false, std::nullopt},
      {LegalBasis::NcmecCsam, true, false, std::nullopt},
      {LegalBasis::GifctCip, true, false, std::nullopt},
      {LegalBasis::CommunityStandards, false, false, 2592000},
      {LegalBasis::PerceptualHashCsam, true, false, std::nullopt},
      {LegalBasis::OsaIllegalContent, false, false, 1209600},
      {LegalBasis::AvmsdAgeInappropriate, false, true, std::nullopt},
      {LegalBasis::CourtOrder, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const TakedownClassification got = classify_takedown_basis(nullptr, c.basis);
    // The wire name goes into the failure text because all rows share these three checks.
    EXPECT_EQ(got.immediate, c.immediate) << json::wire_name(c.basis);
    EXPECT_EQ(got.age_gated, c.age_gated) << json::wire_name(c.basis);
    EXPECT_EQ(got.counter_notice_seconds, c.window) << json::wire_name(c.basis);
  }
}

MultimediaConfig config(std::initializer_list<LegalBasis> immediate, std::initializer_list<LegalBasis> age_gate,
                        std::uint32_t days) {
  MultimediaConfig c;
  for (auto b : immediate) c.immediate_legal_bases.insert(b);
  for (auto b : age_gate) c.age_gate_legal_bases.insert(b);
  c.counter_notice_window_days = days;
  return c;
}

TEST(MediaClassification, AnInstalledConfigurationReplacesTheDefaultsWhole) {
  // CourtOrder stands in both sets on purpose, to fix the precedence: the age gate wins and the
  // immediate flag stays false.
  const MultimediaConfig both = config({LegalBasis::CourtOrder}, {LegalBasis::CourtOrder}, 30);
  const auto court = classify_takedown_basis(&both, LegalBasis::CourtOrder);
  EXPECT_TRUE(court.age_gated);
  EXPECT_FALSE(court.immediate);
  EXPECT_EQ(court.counter_notice_seconds, std::nullopt);

  // Left out of both sets: neither, and still no counter-notice window.
  const auto csam = classify_takedown_basis(&both, LegalBasis::NcmecCsam);
  EXPECT_FALSE(csam.immediate);
  EXPECT_FALSE(csam.age_gated);
  EXPECT_EQ(csam.counter_notice_seconds, std::nullopt);

  // One window for every basis that admits a counter-notice; 0 days is a window of 0 seconds.
  EXPECT_EQ(classify_takedown_basis(&both, LegalBasis::Dmca512).counter_notice_seconds, 30 * kDay);
  // The default for this basis is 14 days, so 30 here shows that the configured window replaces
  // it.
  EXPECT_EQ(classify_takedown_basis(&both, LegalBasis::DsaArticle16).counter_notice_seconds, 30 * kDay);
  EXPECT_EQ(classify_takedown_basis(&both, LegalBasis::TvecTerrorist).counter_notice_seconds, std::nullopt);
  const MultimediaConfig none = config({}, {}, 0);
  EXPECT_EQ(classify_takedown_basis(&none, LegalBasis::CommunityStandards).counter_notice_seconds, 0);
  // The largest 32-bit day count gives 4294967295 * 86400 = 371085174288000 seconds, so the
  // product has to be formed in 64 bits.
  const MultimediaConfig widest = config({}, {}, 4294967295u);
  EXPECT_EQ(classify_takedown_basis(&widest, LegalBasis::Dmca512).counter_notice_seconds,
            std::int64_t{4294967295} * kDay);
}

TEST(MediaConfigWire, ReadsNormalisesAndWrites) {
  // The input repeats ncmec_csam, lists it before court_order and leaves the age-gate list out.
  // Reading collapses the repeat, and the missing list becomes an empty one.
  auto wire = json::decode<MultimediaConfigWire>(
      R"({"immediate_legal_bases":["ncmec_csam","court_order","ncmec_csam"],"counter_notice_window_days":14})");
  ASSERT_TRUE(wire);
  auto c = multimedia_config_from_wire(*wire);
  ASSERT_TRUE(c);
  EXPECT_EQ(multimedia_config_json(*c),
            R"({"counter_notice_window_days":14,"immediate_legal_bases":["court_order","ncmec_csam"],)"
            R"("age_gate_legal_bases":[]})");
}

TEST(MediaConfigWire, UnknownNamesAreQuotedLiterals) {
  struct Case {
    std::vector<std::string> names;
    std::string expected;
  };
  const Case cases[] = {
      {{"DMCA_512"}, "MultimediaConfigWire: unknown LegalBasis variant \"DMCA_512\" in immediate_legal_bases"},
      {{"a\"b\\c"}, "MultimediaConfigWire: unknown LegalBasis variant \"a\\\"b\\\\c\" in immediate_legal_bases"},
      {{"x\ny\x01"}, "MultimediaConfigWire: unknown LegalBasis variant \"x\\ny\\u{1}\" in immediate_legal_bases"},
  };
  for (const auto& c : cases) {
    auto r = parse_legal_bases(c.names, "immediate_legal_bases");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
  }
}

TEST(TakedownReport, SortedMembersAndTheOffsetForm) {
  TakedownReport r;
  r.holders_seen = 3;
  r.withdraws_emitted = 2;
  r.withdraws_failed = 1;
  r.holders_evicted = 2;
  r.holders_evict_failed = 1;
  r.age_gate_applied = true;
  // Half a second is written with three fraction digits, and the Z comes back as +00:00.
  r.scheduled_eviction_at = *json::parse_rfc3339("2026-03-11T10:00:00.5Z");
  EXPECT_EQ(*takedown_report_to_json(r),
            R"({"age_gate_applied":true,"holders_evict_failed":1,"holders_evicted":2,"holders_seen":3,)"
            R"("scheduled_eviction_at":"2026-03-11T10:00:00.500+00:00","withdraws_emitted":2,"withdraws_failed":1})");
  // An absent time stays in the text as null; the member is not dropped.
  r.scheduled_eviction_at = std::nullopt;
  EXPECT_NE(takedown_report_to_json(r)->find("\"scheduled_eviction_at\":null"), std::string::npos);
  // A window of millions of days runs past what a timestamp text can hold.
  r.scheduled_eviction_at = json::Timestamp{253402300800, 0};
  // 253402300800 is 10000-01-01T00:00:00Z, one second past the last four-digit year, so the writer
  // has to fail.
  EXPECT_FALSE(takedown_report_to_json(r));
}

TEST(TakedownContentHash, DecodesEitherCaseAndNamesTheFault) {
  const std::string good(64, 'A');
  auto d = decode_content_sha256(good);
  ASSERT_TRUE(d);
  // Two hex digits make one byte, so 64 times 'A' gives 32 bytes of 0xAA.
  EXPECT_EQ((*d)[0], 0xAA);
  struct Case {
    std::string text;
    std::string reason;
  };
  std::string g = std::string(64, 'a');
  g[5] = 'g';
  // The order of the checks shows here: 63 digits fail as odd before the length is judged, while
  // 62 and 0 are even and fail on length. A bad character is reported with its zero-based
  // position.
  const Case cases[] = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {g, "Invalid character 'g' at position 5"},
      {"", "Invalid string length"},
  };
  for (const auto& c : cases) {
    auto r = decode_content_sha256(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid argument: content_sha256 hex decode: " + c.reason + " (got " + c.text + ")");
  }
}

}  // namespace
}  // namespace quarn::quarnnode
