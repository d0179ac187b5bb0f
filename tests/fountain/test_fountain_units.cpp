// Pure parts of the fountain store: AGG-META-v1 bytes, member commitments, tier keep counts, the
// exact-number envelope, stored-row narrowing and the content read's state rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fountain/records.hpp"
#include "fountain/verify.hpp"
#include "json/record.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/wholeness_witness.hpp"

namespace quarn::fountain {
namespace {

// Pins the byte layout, so any change to field order or width fails here. Integers are four bytes,
// big-endian, and each text is a four-byte length followed by its bytes, so "c" becomes 00000001
// 63. The pieces of the expected hex add up as 11 + 5 + 4 + 5 + 5 + 4 + 5 + 4 + 32 + 4 = 79 bytes.
TEST(AggMetaBytes, SeventyNineByteVector) {
  AggregationMetaVerifyInputsV1 in;
  in.version = 1;
  in.content_id = "c";
  in.corpus_kind = "k";
  in.tier = 2;
  in.aggregation_algorithm_id = "a";
  in.source_count = 3;
  const std::array<std::uint8_t, 32> zero{};
  const std::string bytes = aggregation_meta_canonical_bytes(in, zero);
  ASSERT_EQ(bytes.size(), 79u);
  const std::string expected_hex = std::string("4147472d4d4554412d7631") + "0000000000" + "00000001" + "0000000163" +
                                   "000000016b" + "00000002" + "0000000161" + "00000003" + std::string(64, '0') +
                                   "00000000";
  EXPECT_EQ(crypto::hex_encode(crypto::as_bytes(bytes)), expected_hex);
}

// The two messages show the order of the checks. 62 and 66 digits decode to 31 and 33 bytes and
// fail on length, as does the empty text with 0 bytes; 63 digits cannot be paired into bytes, so
// they are reported as not hex although the length is wrong too. The case ending in "g" has the
// right 64 characters but a bad digit.
TEST(MemberCommitment, DecodesEitherCaseAndRefusesBadInput) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  ASSERT_TRUE(decode_member_commitment(lower));
  EXPECT_EQ(*decode_member_commitment(lower), *decode_member_commitment(upper));
  struct Case {
    std::string text;
    std::string display;
  };
  const Case cases[] = {
      {std::string(62, 'a'), "aggregation_meta verify: malformed verification input (member_commitment_hex not 32 bytes)"},
      {std::string(66, 'a'), "aggregation_meta verify: malformed verification input (member_commitment_hex not 32 bytes)"},
      {std::string(63, 'a'), "aggregation_meta verify: malformed verification input (member_commitment_hex not hex)"},
      {std::string(63, 'a') + "g", "aggregation_meta verify: malformed verification input (member_commitment_hex not hex)"},
      {"", "aggregation_meta verify: malformed verification input (member_commitment_hex not 32 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = decode_member_commitment(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), "aggregation_meta_invalid");
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(WholenessRoot, ExamplesOfTheDescentGate) {
  auto h = [](std::string_view s) { return crypto::sha256(crypto::as_bytes(s)); };
  // Joins two 32-byte digests and hashes the 64 bytes, so swapping left and right gives another
  // result.
  auto pair = [](const auto& l, const auto& r) {
    std::vector<std::uint8_t> both(l.begin(), l.end());
    both.insert(both.end(), r.begin(), r.end());
    return crypto::sha256(both);
  };
  // A single member's root is its leaf hash, with no further hashing on top.
  EXPECT_EQ(verify::wholeness_merkle_root({"a"}), h("a"));
  // Members are sorted by text before pairing, so the order in which they are passed does not
  // matter.
  EXPECT_EQ(verify::wholeness_merkle_root({"b", "a"}), pair(h("a"), h("b")));
  // With an odd count the last node is paired with itself: c is hashed with c, then joined to the
  // a-b node.
  EXPECT_EQ(verify::wholeness_merkle_root({"c", "a", "b"}), pair(pair(h("a"), h("b")), pair(h("c"), h("c"))));
  EXPECT_EQ(verify::wholeness_merkle_root({}), h("WW-v1-empty"));
  // Duplicates count as members of their own; if they were removed, both sides would have the same
  // root.
  EXPECT_NE(verify::wholeness_merkle_root({"a", "a", "b"}), verify::wholeness_merkle_root({"a", "b"}));
}

// In these rows Full is n + k, T2 is n, T4 is the smaller of n and m, and T5 keeps nothing; T3
// lies between T4 and T2. The row with m = 12 shows the cap at n = 10. The last row needs 64-bit
// sums, because 4294967295 + 4294967295 = 8589934590 would wrap in 32 bits.
TEST(TierKeepCount, Table) {
  struct Case {
    std::uint32_t n, k, m;
    std::uint64_t full, t2, t3, t4, t5;
  };
  const Case cases[] = {
      {10, 5, 6, 15, 10, 8, 6, 0},
      {10, 5, 9, 15, 10, 9, 9, 0},
      {10, 5, 12, 15, 10, 10, 10, 0},
      {0, 3, 2, 3, 0, 0, 0, 0},
      {4294967295u, 4294967295u, 0, 8589934590ull, 4294967295u, 2147483648u, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tier_keep_count(FountainTier::Full, c.n, c.k, c.m), c.full);
    EXPECT_EQ(tier_keep_count(FountainTier::T2, c.n, c.k, c.m), c.t2);
    EXPECT_EQ(tier_keep_count(FountainTier::T3, c.n, c.k, c.m), c.t3) << c.n << " " << c.m;
    EXPECT_EQ(tier_keep_count(FountainTier::T4, c.n, c.k, c.m), c.t4);
    EXPECT_EQ(tier_keep_count(FountainTier::T5, c.n, c.k, c.m), c.t5);
  }
}

// Object keys come out sorted at both levels while array order stays. Each number keeps its source
// text: going through a double would turn 1.50 into 1.5 and 1e2 into 100.
TEST(ExactJson, KeepsEveryNumberText) {
  const std::string text = R"({"b":[-0,1.50,1e2,-0.0,7],"a":{"z":-0,"y":"s"}})";
  auto v = parse_exact(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(envelope_json(*v), R"({"a":{"y":"s","z":-0},"b":[-0,1.50,1e2,-0.0,7]})");
}

TEST(Narrowing, StoredManifestColumns) {
  struct Case {
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*set)(RawManifestRow&);
    const char* display;
  };
  // The numbers sit just outside their ranges: 65536 is one above the u16 maximum, 4294967296 one
  // above the u32 maximum, and -1 one below zero. "{}" is valid JSON of the wrong shape, and "[1]"
  // is an array with the wrong element type.
  const Case cases[] = {
      {[](RawManifestRow& r) { r.manifest_version = 65536; }, "backend: manifest_version out of u16 range"},
      {[](RawManifestRow& r) { r.n_source = -1; }, "backend: n_source out of u32 range"},
      {[](RawManifestRow& r) { r.n_source = 4294967296; }, "backend: n_source out of u32 range"},
      {[](RawManifestRow& r) { r.original_content_length = -1; }, "backend: original_content_length out of u64 range"},
      {[](RawManifestRow& r) { r.symbol_hashes = "{}"; }, "backend: symbol_hashes not a JSON array"},
      {[](RawManifestRow& r) { r.symbol_hashes = "[1]"; }, "backend: symbol_hashes element not a string"},
  };
  for (const auto& c : cases) {
    // Every case starts from the same baseline row and then spoils one column, so the error has to
    // name that column.
    RawManifestRow r;
    r.manifest_version = 1;
    r.symbol_hashes = "[]";
    r.envelope = "{}";
    c.set(r);
    auto m = narrow_manifest(r);
    ASSERT_FALSE(m) << c.display;
    EXPECT_EQ(m.error().display(), c.display);
  }
}

TEST(ContentRead, StateThresholds) {
  // n_source 10, min_viable 6, k_repair 4: held 14 full, 10 full, 9 partial, 6 partial, 5 envelope only.
  FountainManifestV1 m;
  m.n_source = 10;
  m.k_repair = 4;
  m.min_viable_symbols = 6;
  std::vector<FountainSymbolV1> all;
  for (std::uint32_t i = 0; i < 14; ++i) {
    FountainSymbolV1 s{"c", i, 0, {static_cast<std::uint8_t>(i)}};
    // The manifest carries the hash of each symbol at the index of its id, which is what lets the
    // unaltered symbols pass the integrity check.
    m.symbol_hashes.push_back(symbol_sha256_hex(s.symbol_bytes));
    all.push_back(s);
  }
  struct Case {
    std::size_t held;
    ContentState state;
    std::uint32_t present;
  };
  const Case cases[] = {{14, ContentState::Full, 14},
                        {10, ContentState::Full, 10},
                        {9, ContentState::Partial, 9},
                        {6, ContentState::Partial, 6},
                        {5, ContentState::EnvelopeOnly, 0}};
  for (const auto& c : cases) {
    // Passes the first c.held symbols, ids 0 to c.held - 1, against a manifest that lists all 14
    // hashes.
    auto r = build_fountain_read(m, std::vector<FountainSymbolV1>(all.begin(), all.begin() + c.held));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->present, c.present);
    // Below min_viable_symbols the symbols are withheld altogether: with 5 held, the read reports
    // none present and returns an empty list.
    EXPECT_EQ(r->symbols.size(), c.state == ContentState::EnvelopeOnly ? 0u : c.held);
  }
  auto altered = all;
  // Symbol 3 held the byte 3 and now holds 99, while the manifest keeps the old hash. One mismatch
  // fails the whole read, even though the 13 intact symbols would be enough for Full.
  altered[3].symbol_bytes = {99};
  auto bad = build_fountain_read(m, altered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), "fountain_integrity");
  EXPECT_EQ(bad.error().display(), "fountain integrity: stored symbol 3 sha256 " + symbol_sha256_hex(altered[3].symbol_bytes) +
                                       " != signed hash " + m.symbol_hashes[3]);
}

TEST(ContentRead, SymbolBytesAsTheIntegerWriterWritesThem) {
  // The answer writes symbol bytes from a table of their texts; each array must read exactly as the
  // JSON integer writer writes the same values.
  std::vector<std::uint8_t> every(256), reversed(256);
  for (int v = 0; v < 256; ++v) {
    every[v] = static_cast<std::uint8_t>(v);
    reversed[v] = static_cast<std::uint8_t>(255 - v);
  }
  // Covers every byte value in both directions, the empty array, and the steps between one, two
  // and three digits such as 9 to 10 and 99 to 100.
  const std::vector<std::vector<std::uint8_t>> cases = {every, reversed, {}, {0}, {7}, {10}, {99}, {100}, {255},
                                                        {255, 0, 9, 10, 100, 199, 200}};
  // Filled in by hand instead of through build_fountain_read, so no threshold or hash check
  // applies and the ten symbols need not fit n_source = 1.
  FountainContentRead read;
  read.manifest.n_source = 1;
  read.state = ContentState::Full;
  for (std::uint32_t i = 0; i < cases.size(); ++i) read.symbols.push_back({"c", i, 0, cases[i]});
  read.present = static_cast<std::uint32_t>(cases.size());
  const std::string text = content_read_json(read);
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::uint64_t> values(cases[i].begin(), cases[i].end());
    const std::string expected =
        "{\"content_id\":\"c\",\"retention_priority\":0,\"symbol_bytes\":" + json::encode(values) +
        ",\"symbol_id\":" + std::to_string(i) + "}";
    // The search starts where the previous match ended, so the symbols have to appear in the order
    // they were added.
    const std::size_t found = text.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "symbol " << i;
    at = found + expected.size();
  }
  // After the last symbol only the closing of the array and the object may follow, so no further
  // symbol or key can come after it.
  EXPECT_EQ(text.substr(at), "]}");
}

// A returned value is a refusal, and an empty one means the offer fits. The offered symbol has id
// 1, so it is compared with entry 1 of each held list, and the "x" at entry 0 plays no part. A
// list with one entry has no entry 1 and gives the range error. In the last call the first
// manifest agrees, but the second has "y" there, and one disagreement is enough to refuse.
TEST(HeldCheck, OfferedSymbolsAgainstHeldManifests) {
  const std::vector<FountainSymbolV1> offered{{"c", 1, 0, {1}}};
  const std::vector<std::string> computed{symbol_sha256_hex(offered[0].symbol_bytes)};
  EXPECT_FALSE(check_against_held({{"x", computed[0]}}, offered, computed));
  auto range = check_against_held({{"x"}}, offered, computed);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->kind(), "fountain_admit_symbol_id_range");
  auto hash = check_against_held({{"x", computed[0]}, {"x", "y"}}, offered, computed);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->kind(), "fountain_admit_symbol_hash");
}

}  // namespace
}  // namespace quarn::fountain
