// Location proofs: the coarse-cell check by bits, the insert and the per-subject list.
#include <gtest/gtest.h>

#include <cstdio>

#include "../directory/directory_test_support.hpp"
#include "federation/directory/location_proof/location_proof.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;
using testing::TestKeys;

// A cell index built from its fields: mode 1, base cell, resolution, the digits in use, 7 below.
std::string cell(unsigned base, unsigned res, std::vector<unsigned> digits) {
  // The base cell has the seven bits 45 to 51, so a base above 127 would spill into the
  // resolution. Below it lie fifteen digits of three bits each.
  std::uint64_t h = (std::uint64_t{1} << 59) | (std::uint64_t{res} << 52) | (std::uint64_t{base} << 45);
  for (unsigned i = 1; i <= 15; ++i) {
    // A level in use but absent from the list becomes 0, so cell(20, 8, {}) has eight zero digits
    // followed by seven 7s.
    std::uint64_t d = i <= res ? (i - 1 < digits.size() ? digits[i - 1] : 0) : 7;
    // Digit 1 lands at bit 42 and digit 15 at bit 0. Values are not masked, so a digit above 7
    // would change its neighbour.
    h |= d << ((15 - i) * 3);
  }
  // Sixteen hex digits for 64 bits, plus the terminator.
  char buf[17];
  // Nothing pads the number: 0x08001fffffffffff prints as the 15 characters "8001fffffffffff", in
  // lower case as the check demands.
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  return buf;
}

// An admitted cell gives the empty string and a refused one its full message, so one string
// comparison covers both outcomes.
std::string display_of(std::string_view id, std::uint8_t res) {
  auto r = validate_location_cell_id(id, res);
  return r ? "" : r.error().display();
}

TEST(LocationCell, BitLayoutVectors) {
  EXPECT_EQ(cell(0, 0, {}), "8001fffffffffff");
  EXPECT_EQ(display_of(cell(0, 0, {}), 0), "");
  // Both limits at once: 121 is the highest base cell and 7 the finest resolution admitted.
  EXPECT_EQ(display_of(cell(121, 7, {1, 2, 3, 4, 5, 6, 0}), 7), "");
  // The third hex digit of the padded number, 9, is the resolution, so argument and cell agree and
  // only the bound refuses. The expected text is split after \xA7 because a hex escape takes in
  // every hex digit that follows, and "0" would join it.
  EXPECT_EQ(display_of("8928308280fffff", 9),
            "invalid argument: location_proof resolution 9 exceeds the \xC2\xA7"
            "0.8.1 rough-only bound (7) \xE2\x80\x94 over-precise location is refused");
  std::string r8 = cell(5, 8, {1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_NE(display_of(r8, 8).find("exceeds"), std::string::npos);
  // Both 6 and 7 are within the bound, so the disagreement alone is the cause.
  EXPECT_EQ(display_of(cell(5, 7, {}), 6),
            "invalid argument: location_proof cell_resolution 6 disagrees with cell_id's encoded resolution 7");
  // Base cells run from 0 to 121, which makes 122 the first one out of range although seven bits
  // can hold it.
  std::string base122 = cell(122, 3, {});
  EXPECT_EQ(display_of(base122, 3), "invalid argument: location_proof cell_id is not a valid H3 cell: " + base122);
  // 7 marks an unused level, so it may not stand at a level the resolution puts in use.
  std::string digit7 = cell(5, 3, {1, 7, 0});
  EXPECT_NE(display_of(digit7, 3).find("is not a valid H3 cell"), std::string::npos);
  // A finer digit other than 7.
  std::string finer = cell(5, 3, {});
  // The last 'f' holds digit 15 in its low three bits. 'e' turns that digit from 7 into 6, while
  // resolution 3 requires digits 4 to 15 to be 7.
  finer.back() = 'e';
  EXPECT_NE(display_of(finer, 3).find("is not a valid H3 cell"), std::string::npos);
  // Pentagons: a first non-zero digit of 1 is the deleted subsequence; 2 is fine.
  EXPECT_NE(display_of(cell(4, 2, {0, 1}), 2).find("is not a valid H3 cell"), std::string::npos);
  EXPECT_EQ(display_of(cell(4, 2, {0, 2}), 2), "");
  // At resolution 0 no digit is in use, so a pentagon base cell has no subsequence to reject.
  EXPECT_EQ(display_of(cell(4, 0, {}), 0), "");
  EXPECT_EQ(display_of(cell(5, 2, {1, 1}), 2), "");
}

// Compares whole messages, so each row fixes the reason for a refusal and the cell id echoed in
// it.
TEST(LocationCell, MoreBitLayoutVectors) {
  const std::string invalid = "invalid argument: location_proof cell_id is not a valid H3 cell: ";
  struct Case {
    std::string cell;
    std::uint8_t res;
    std::string display;  // empty: admitted
  } cases[] = {
      {cell(121, 0, {}), 0, ""},
      {cell(122, 0, {}), 0, invalid + cell(122, 0, {})},
      {cell(127, 7, {1, 2, 3, 4, 5, 6, 0}), 7, invalid + cell(127, 7, {1, 2, 3, 4, 5, 6, 0})},
      // A digit in use equal to 7, first and last.
      {cell(5, 7, {7, 1, 1, 1, 1, 1, 1}), 7, invalid + cell(5, 7, {7, 1, 1, 1, 1, 1, 1})},
      {cell(5, 7, {1, 1, 1, 1, 1, 1, 7}), 7, invalid + cell(5, 7, {1, 1, 1, 1, 1, 1, 7})},
      // Pentagons: only the first non-zero digit counts.
      {cell(117, 3, {0, 0, 1}), 3, invalid + cell(117, 3, {0, 0, 1})},
      {cell(14, 7, {0, 0, 0, 0, 0, 0, 1}), 7, invalid + cell(14, 7, {0, 0, 0, 0, 0, 0, 1})},
      {cell(14, 7, {0, 0, 0, 0, 0, 0, 0}), 7, ""},
      {cell(117, 3, {2, 1, 1}), 3, ""},
      {cell(4, 0, {}), 0, ""},
      // Not a pentagon: a leading 1 is an ordinary digit.
      {cell(15, 3, {0, 0, 1}), 3, ""},
      // Resolution 8: agreement first, then the bound.
      {cell(5, 8, {1, 1, 1, 1, 1, 1, 1, 1}), 7,
       "invalid argument: location_proof cell_resolution 7 disagrees with cell_id's encoded resolution 8"},
      {cell(5, 8, {1, 1, 1, 1, 1, 1, 1, 1}), 8,
       "invalid argument: location_proof resolution 8 exceeds the \xC2\xA7"
       "0.8.1 rough-only bound (7) \xE2\x80\x94 over-precise location is refused"},
      // Leading zeros and a plus sign read as the same number.
      {"0" + cell(5, 2, {1, 1}), 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_of(c.cell, c.res), c.display) << c.cell;
}

// The text passes three stages, each with its own message: lower-case form, parsing as a 64-bit
// number, then the bit layout. The empty string already stops at the first.
TEST(LocationCell, TextRefusals) {
  EXPECT_EQ(display_of("", 0), "invalid argument: location_proof cell_id must be lowercase hex (got )");
  EXPECT_EQ(display_of("8001FFFFFFFFFFF", 0),
            "invalid argument: location_proof cell_id must be lowercase hex (got 8001FFFFFFFFFFF)");
  // A space is not upper case, so this passes the first stage and fails in parsing.
  EXPECT_EQ(display_of("80 1", 0), "invalid argument: location_proof cell_id is not hex: 80 1");
  EXPECT_EQ(display_of("+", 0), "invalid argument: location_proof cell_id is not hex: +");
  // This is 2 to the power 64, one more than 64 bits can hold, so overflow is reported as not hex.
  EXPECT_EQ(display_of("10000000000000000", 0), "invalid argument: location_proof cell_id is not hex: 10000000000000000");
  // Differs from the valid 8001fffffffffff only in bit 56, which the layout above leaves at zero.
  EXPECT_EQ(display_of("9001fffffffffff", 0), "invalid argument: location_proof cell_id is not a valid H3 cell: 9001fffffffffff");
}

class LocationProofTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it is tested
    // here before dir() is used. The leading :: is needed because quarn::federation has a testing
    // namespace of its own.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    // A proof refers to its subject's key row by foreign key, so the key has to be stored first.
    auto ok = dir().put_public_key(testing::self_signed("subj", keys_, false));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  }
  LocationProof proof(std::string_view asserted) {
    LocationProof p;
    p.subject_key_id = "subj";
    p.cell_id = cell(20, 5, {1, 2, 3, 4, 5});
    // Must equal the resolution built into cell_id, or the insert is refused.
    p.cell_resolution = 5;
    p.asserted_at = testing::ts(asserted);
    p.dizoziz_row_hash = "x";
    return p;
  }
  TestKeys keys_ = TestKeys::make();
};

TEST_P(LocationProofTest, StoresAndListsInAssertionOrder) {
  // Stored first but asserted later, so the list has to sort by assertion time to put it second.
  auto late = proof("2026-03-01T00:00:00.5Z");
  late.attestation_evidence = std::vector<std::uint8_t>{1, 2, 255};
  late.withdrawn_at = testing::ts("2026-04-01T00:00:00.25Z");
  auto stored = dir().put_location_proof(late);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  ASSERT_TRUE(dir().put_location_proof(proof("2026-03-01T00:00:00.000001Z")).has_value());
  // The same subject, cell and instant again is an error from the store, not a silent success.
  auto again = dir().put_location_proof(proof("2026-03-01T00:00:00.000001Z"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().token(), "federation_backend");
  auto list = dir().list_location_proofs_for("subj");
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].asserted_at, testing::ts("2026-03-01T00:00:00.000001Z"));
  EXPECT_EQ((*list)[1].attestation_evidence, late.attestation_evidence);
  EXPECT_EQ((*list)[1].withdrawn_at, late.withdrawn_at);
  // The hash must not depend on the hash field: late was stored with "x", and changing it to
  // "other" still has to give the stored value.
  late.dizoziz_row_hash = "other";
  EXPECT_EQ((*list)[1].dizoziz_row_hash, *location_proof_row_hash(late));
  auto fk = proof("2026-03-01T00:00:00Z");
  fk.subject_key_id = "nobody";
  auto r = dir().put_location_proof(fk);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix only, as the rest of the message comes from the
  // backend.
  EXPECT_EQ(r.error().display().rfind("invalid argument: FK constraint violated on location_proof insert: ", 0), 0u)
      << r.error().display();
  auto fine = proof("2026-03-01T00:00:00Z");
  // The cell really encodes resolution 8, so the precision bound is what refuses it and not a
  // disagreement.
  fine.cell_id = cell(20, 8, {});
  fine.cell_resolution = 8;
  auto refused = dir().put_location_proof(fine);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().token(), "federation_invalid_argument");
  // A subject without proofs gives an empty list and no error, and the insert refused above left
  // no row.
  EXPECT_TRUE(dir().list_location_proofs_for("nobody")->empty());
}

QUARN_BOTH_BACKENDS(LocationProofTest);

}  // namespace
}  // namespace quarn::federation
