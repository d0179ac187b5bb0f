// The replication rules without storage (the decay score and its order, the watermark, the hash a
// holds-bytes envelope names, the 24-hour window) and the background sweeper's control through the
// engine: started at construction, restarted by every finite budget, stopped by the unbounded one
// and by close, on a clock moved by hand, with its log events captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "blobs/store.hpp"
#include "engine/lifecycle.hpp"
#include "json/object_scan.hpp"
#include "json/reader.hpp"
#include "../support/sqlite_plan.hpp"
#include "quarn/crypto/hash.hpp"
#include "replication/store.hpp"
#include "store/sqlite/backend.hpp"
#include "store/sqlite/session.hpp"
#include "util/log.hpp"

namespace quarn::replication {
namespace {

using namespace std::chrono_literals;

// The budget the control tests pass as the unbounded one: setting it stops the loop and starts
// none. The watermark table uses this value less 1, the largest finite budget.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Only the first hash byte is set from the id, so the ranking tests can tell candidates apart by
// sha256[0]. The size keeps its default unless a test sets it.
EvictionCandidate candidate(std::uint8_t id, std::uint64_t count, UtcTime accessed) {
  EvictionCandidate c;
  c.sha256[0] = id;
  c.access_count = count;
  c.last_accessed_at = accessed;
  return c;
}

// The expected scores follow (count + 1) * 0.5^(age in days / half-life). A count of 9 last read
// 120 days ago with a half-life of 30 gives 10 * 2^-4 = 0.625, and a count of 4 read just now
// gives 5.
TEST(Ranking, Scores) {
  const UtcTime now = utc_time(2026, 6, 1);
  const double day = 86400;
  struct Case {
    std::uint64_t count;
    UtcTime accessed;
    double half_life;
    double score;
  };
  const Case cases[] = {
      {0, now - std::chrono::seconds(30 * 86400), 30, 0.5},
      {9, now - std::chrono::seconds(120 * 86400), 30, 0.625},
      {4, now, 30, 5},
      {4, now + 3600s, 30, 5},                               // a future access counts as now
      {2, now - 900ms, 30, 3},                              // 0.9 s is 0 whole seconds
      {0, now - 1s, effective_half_life_days(0), 0},        // a half-life of 0: everything older decays to 0
      {0, now - 1s, effective_half_life_days(-3), 0},
      {0, now - 1s, effective_half_life_days(std::nan("")), 0},
      {0, now - std::chrono::seconds(1), 1.0 / day, 0.5},   // a one-second half-life
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(eviction_decay_score(candidate(0, c.count, c.accessed), now, c.half_life), c.score)
        << c.count << " " << c.half_life;
  }
  // A half-life that is zero, negative or NaN becomes 2^-52 days, which keeps the division
  // defined. An age of one second is then about 5 * 10^10 half-lives, so the power underflows to
  // exactly 0, while an age of zero still scores count + 1.
  EXPECT_EQ(effective_half_life_days(0), std::ldexp(1.0, -52));
  EXPECT_EQ(effective_half_life_days(7.5), 7.5);
}

TEST(Ranking, StableAscending) {
  const UtcTime now = utc_time(2026, 6, 1);
  std::vector<EvictionCandidate> list = {
      candidate(1, 0, now),                                          // 1
      candidate(2, 9, now - std::chrono::seconds(120 * 86400)),      // 0.625
      candidate(3, 0, now - std::chrono::seconds(30 * 86400)),       // 0.5
      candidate(4, 0, now + 10s),                                    // 1, ties keep their order
      candidate(5, 1, now - std::chrono::seconds(30 * 86400)),       // 1
  };
  // Ranks in place, lowest score first.
  rank_eviction_candidates(list, now, 30);
  std::vector<int> ids;
  for (const auto& c : list) ids.push_back(c.sha256[0]);
  // 0.5 and 0.625 come first, then the three candidates that score 1 in the order they were
  // entered. An unstable sort could swap 1, 4 and 5.
  EXPECT_EQ(ids, (std::vector<int>{3, 2, 1, 4, 5}));
  // Size plays no part.
  std::vector<EvictionCandidate> sized = {candidate(1, 0, now), candidate(2, 0, now)};
  // Both candidates score 1 and now differ in size, so the entry order must stand.
  sized[0].size_bytes = 1'000'000;
  rank_eviction_candidates(sized, now, 30);
  EXPECT_EQ(sized[0].sha256[0], 1);
}

TEST(Watermark, Table) {
  struct Case {
    std::uint64_t budget;
    double utilization;
    std::uint64_t watermark;
  };
  // The product is rounded down: 10 * 0.92 = 9.2 gives 9, and 87 * 0.92 = 80.04 gives 80.
  // Utilizations below 0 or NaN give 0, those above 1 give the whole budget. The last two rows are
  // past what a double holds exactly: kU64Max - 1 converts to 2^64, so 1.0 must return the budget
  // itself and not an overflowed product, while 0.5 gives 2^63.
  const Case cases[] = {
      {10, 0.92, 9},   {87, 0.92, 80},        {1000, 0, 0},          {1000, -0.5, 0},
      {1000, std::nan(""), 0}, {1000, 1, 1000}, {1000, 7, 1000},       {0, 0.92, 0},
      {kU64Max - 1, 1.0, kU64Max - 1},       {kU64Max - 1, 0.5, 9223372036854775808ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eviction_watermark(c.budget, c.utilization), c.watermark) << c.budget << " x " << c.utilization;
  }
}

// The hash comes from the first item of evidence_refs alone, which must be a string of exactly 64
// hex digits in either case. A good hash in second place does not rescue a bad first item, and a
// bad second item does not spoil a good first one. The kind member is not needed.
TEST(HolderView, HeldHash) {
  const std::string hex(64, 'a');
  Sha256 aa{};
  aa.fill(0xaa);
  const std::pair<std::string, std::optional<Sha256>> cases[] = {
      {R"({"evidence_refs":[")" + hex + R"("]})", aa},
      {R"({"evidence_refs":[")" + std::string(64, 'A') + R"("]})", aa},
      {R"({"evidence_refs":[")" + hex + R"(", "x"]})", aa},
      {R"({"evidence_refs":["x", ")" + hex + R"("]})", std::nullopt},
      {R"({"evidence_refs":[")" + hex.substr(1) + R"("]})", std::nullopt},
      {R"({"evidence_refs":[")" + hex + R"(0"]})", std::nullopt},
      {R"({"evidence_refs":[")" + std::string(63, 'a') + R"(g"]})", std::nullopt},
      {R"({"evidence_refs":[]})", std::nullopt},
      {R"({"evidence_refs":")" + hex + R"("})", std::nullopt},
      {R"({"evidence_refs":[1]})", std::nullopt},
      {R"({"kind":"holds_bytes"})", std::nullopt},
      {R"([")" + hex + R"("])", std::nullopt},
      {"not json", std::nullopt},
  };
  // The cast names the overload that reads raw text. The one that takes a parsed value is compared
  // with it in ScannedEnvelopesAnswerAsParsedOnes.
  for (const auto& [text, want] : cases) EXPECT_EQ(held_hash(std::string_view(text)), want) << text;
}

// Every byte at every place of a 64-digit text: the hash is read only from hex digits of either
// case, each pair one byte, high half first.
TEST(HolderView, HashOfHexReadsEveryPlace) {
  // The digit at place i has the value i % 16, so the expected bytes repeat every eight: 0x01,
  // 0x23, up to 0xEF.
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  Sha256 want{};
  for (std::size_t i = 0; i < 32; ++i) want[i] = static_cast<std::uint8_t>(((2 * i) % 16) << 4 | ((2 * i + 1) % 16));
  EXPECT_EQ(hash_of_hex(lower), want);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hash_of_hex(upper), want);
  // All 256 byte values at all 64 places, NUL and bytes above 127 included; the int loop variable
  // lets the count reach 255 and end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = std::isxdigit(b) != 0;
    for (std::size_t at = 0; at < 64; ++at) {
      std::string text = lower;
      text[at] = c;
      const auto got = hash_of_hex(text);
      ASSERT_EQ(got.has_value(), digit) << b << " at " << at;
      if (!digit) continue;
      // Reached for hex digits only. Setting bit 0x20 folds upper case into lower, so 'B' (0x42)
      // becomes 'b' (0x62) and gives 11.
      const std::uint8_t v = static_cast<std::uint8_t>(b <= '9' ? b - '0' : (b | 0x20) - 'a' + 10);
      Sha256 changed = want;
      std::uint8_t& byte = changed[at / 2];
      // An even place is the high half of its byte, an odd place the low half. Putting 'f' at
      // place 2 turns byte 1 from 0x23 into 0xF3, and at place 3 into 0x2F.
      byte = at % 2 == 0 ? static_cast<std::uint8_t>((byte & 0x0F) | (v << 4)) : static_cast<std::uint8_t>((byte & 0xF0) | v);
      ASSERT_EQ(*got, changed) << b << " at " << at;
    }
  }
}

// The listings read envelopes without parsing them into values; every answer must equal the one
// drawn from the parsed envelope, over texts that are valid, broken, repeated or escaped.
TEST(HolderView, ScannedEnvelopesAnswerAsParsedOnes) {
  const std::string hex(64, 'b');
  const std::string other(64, 'c');
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::string texts[] = {
      R"({"evidence_refs":[")" + hex + R"("]})",
      R"(  {"kind":"holds_bytes", "evidence_refs" : [ ")" + hex + R"(" , 1 ] }  )",
      R"({"evidence_refs":[")" + hex + R"("],"evidence_refs":[")" + other + R"("]})",
      R"({"evidence_refs":[")" + other + R"("],"evidence_refs":[")" + hex + R"("]})",
      R"({"evidence_refs":[")" + hex + R"("],"evidence_refs":5})",
      R"({"evidence_refs":[{"a":[")" + hex + R"("]},")" + hex + R"("]})",
      R"({"evidence\u005frefs":["\u0062)" + hex.substr(1) + R"("]})",
      R"({"evidence_refs":[")" + hex + R"("]} x)",
      R"({"evidence_refs":[")" + hex + R"("],})",
      R"({"evidence_refs":[")" + hex + R"(",]})",
      R"({"evidence_refs":[")" + hex + R"("], "n": 1e400, "m": -0.5E-3})",
      R"({"evidence_refs":[")" + hex + R"("], "n": 01})",
      R"({"evidence_refs":[")" + hex + R"("], "s": "\ud800"})",
      "{\"evidence_refs\":[\"" + hex + "\"], \"s\": \"\xff\"}",
      "{\"evidence_refs\":[\"" + hex + "\"], \"s\": \"a\tb\"}",
      R"({"evidence_refs":[")" + hex + R"("], "deep": )" + std::string(127, '[') + std::string(127, ']') + "}",
      R"({"evidence_refs":[")" + hex + R"("], "deep": )" + std::string(128, '[') + std::string(128, ']') + "}",
      R"({"references_attestation_id":")" + id + R"("})",
      R"({"references_attestation_id":")" + id + R"(","references_attestation_id":"x"})",
      R"({"references_attestation_id":"x","references_attestation_id":")" + id + R"("})",
      R"({"references_attestation_id":[")" + id + R"("]})",
      R"({"references_attestation_id":"\u0031)" + id.substr(1) + R"("})",
      R"({"evidence_refs":[")" + hex + R"("],"kind":"holds_bytes"})",
      R"({"kind":"holds_bytes","evidence_refs":[")" + hex + R"("]})",
      R"({"evidence_refs":[")" + std::string(64, 'B') + R"("],"kind":"holds_bytes"})",
      R"({"evidence_refs":[[")" + hex + R"("],")" + hex + R"("]})",
      R"({"evidence_refs":[null,")" + hex + R"("]})",
      R"({"evidence_refs":[{"k":")" + hex + R"("}]})",
      R"({"evidence_refs":[")" + hex + R"(", {"a":[true,false,null]}],"k":{"x":[]}})",
      R"({"evidence_refs":[")" + hex + R"("],"evidence_refs":[]})",
      R"({"evidence_refs":[")" + hex.substr(0, 63) + R"(g"]})",
      R"({"evidence_refs":[")" + hex + R"("],"kind":"holds_bytes")",
      R"({"evidence_refs":[")" + hex + R"("],"kind":"hold\u0073_bytes"})",
      "{\"evidence_refs\":[\"" + hex + "\"],\"kind\":\"\xc3\xa9\"}",
      R"(["evidence_refs"])",
      R"("evidence_refs")",
      "",
      "{",
      "{}",
      "null",
  };
  for (const std::string& text : texts) {
    // When the parser refuses a text, all pointers below stay null and the expected answers are
    // "nothing". A scanner must then answer nothing too, even if it met a good hash before the
    // broken place, so it cannot stop at the first match.
    auto parsed = json::parse(text);
    const json::Value* refs = parsed ? parsed->get("evidence_refs") : nullptr;
    const json::Array* items = refs ? refs->if_array() : nullptr;
    bool names = false;
    if (items) {
      // This looks at all items and compares the exact lower-case text, unlike held_hash, which
      // takes the first item in either case. The row with 64 'B' digits therefore names no blob
      // here, though its hash is held.
      for (const json::Value& v : *items) names = names || (v.if_string() && *v.if_string() == hex);
    }
    const std::optional<Sha256> want = parsed ? held_hash(*parsed) : std::nullopt;
    EXPECT_EQ(held_hash(std::string_view(text)), want) << text;
    Sha256 sha{};
    // Filled with 0xbb, whose hex form is the 64 'b' digits of hex.
    sha.fill(0xbb);
    EXPECT_EQ(blobs::HolderList(sha).names_blob("k", text), names) << text;
    const json::Value* ref = parsed ? parsed->get("references_attestation_id") : nullptr;
    const std::string* ref_text = ref ? ref->if_string() : nullptr;
    // A withdrawal needs a string member equal to the id; an array that holds the id does not
    // count.
    EXPECT_EQ(blobs::envelope_withdraws(text, id), ref_text && *ref_text == id) << text;
    std::string member;
    // True for a string of whatever content, "x" included. The text written to member is compared
    // only when there is such a string.
    EXPECT_EQ(json::object_string_member(text, "references_attestation_id", member), ref_text != nullptr) << text;
    if (ref_text) {
      EXPECT_EQ(member, *ref_text) << text;
    }
  }
}

// Lists of every size list each hash once, at its first place, whether pushed or added.
TEST(HolderView, HeldListListsEachHashOnce) {
  // The number sits in the last four bytes, so different numbers give different hashes, while the
  // first eight bytes take just seven values.
  auto hash = [](std::uint32_t n) {
    Sha256 sha{};
    sha[0] = static_cast<std::uint8_t>(n % 7);
    std::memcpy(sha.data() + 28, &n, sizeof n);
    return sha;
  };
  // The sizes lie on both sides of 2048 and go well beyond it. At 0 and 1 both lists stay empty,
  // because index 0 is skipped below.
  for (std::uint32_t size : {0u, 1u, 2047u, 2048u, 2049u, 9000u}) {
    HeldList pushed;
    // One list is built without an argument and the other with 3; the listing must not depend on
    // it.
    HeldList added(3);
    std::vector<Sha256> want;
    for (std::uint32_t i = 0; i < size; ++i) {
      // Of each six indexes four are used and they give three hashes: 1, 2, 4 and 5 halve to 0, 1,
      // 2 and 2. The last is the repeat that both lists must drop.
      if (i % 3 == 0) continue;
      pushed.push(hash(i / 2));
      // A linear search through the hashes met so far is the plain rule that add's answer is held
      // against.
      const bool fresh = std::find(want.begin(), want.end(), hash(i / 2)) == want.end();
      EXPECT_EQ(added.add(hash(i / 2)), fresh) << size << " " << i;
      if (fresh) want.push_back(hash(i / 2));
    }
    EXPECT_EQ(pushed.take(), want) << size;
    EXPECT_EQ(added.take(), want) << size;
  }
}

// Checks add alone, on a list that starts from 2 and receives 5000 hashes, so the order must
// survive all the growth on the way.
TEST(HolderView, HeldListKeepsFirstPlaces) {
  HeldList held(2);
  std::vector<Sha256> want;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    Sha256 sha{};
    // Equal first eight bytes for many hashes: the index must still tell them apart.
    sha[0] = static_cast<std::uint8_t>(i % 3);
    // The index is spread over the last two bytes, so all 5000 hashes differ and the first add of
    // each must report it as new.
    sha[31] = static_cast<std::uint8_t>(i);
    sha[30] = static_cast<std::uint8_t>(i >> 8);
    const bool fresh = std::find(want.begin(), want.end(), sha) == want.end();
    EXPECT_EQ(held.add(sha), fresh) << i;
    if (fresh) want.push_back(sha);
    // The same hash again at once: it must be found straight after it was put in, also when that
    // add made the list grow.
    EXPECT_FALSE(held.add(sha)) << i;
  }
  EXPECT_EQ(held.take(), want);
}

TEST(HolderView, HashArrayJsonIsTheHexArray) {
  // Zero, one and three hashes cover the empty array, one item without a comma, and items with
  // commas between them.
  for (std::size_t n : {0u, 1u, 3u}) {
    std::vector<Sha256> hashes;
    std::vector<std::string> hex;
    for (std::size_t i = 0; i < n; ++i) {
      Sha256 sha{};
      // Gives each hash its own run of bytes, wrapping at 256: the second starts 0x61, 0x6e, 0x7b.
      for (std::size_t k = 0; k < sha.size(); ++k) sha[k] = static_cast<std::uint8_t>(i * 97 + k * 13);
      hashes.push_back(sha);
      hex.push_back(blobs::to_hex(sha));
    }
    // The writer that works straight from hashes must give the same text as the general string
    // writer fed with their hex forms.
    EXPECT_EQ(hash_array_json(hashes), string_array_json(hex)) << n;
  }
}

// Hashes pushed (placed a group at a time) are listed as added ones: each once, at its first place,
// across group and growth boundaries.
TEST(HolderView, PushedHashesListAsAddedOnes) {
  // The same sequence goes to one list by add and to the other by push, so the added list serves
  // as the expected answer.
  HeldList added;
  HeldList pushed(4);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    Sha256 sha{};
    sha[0] = static_cast<std::uint8_t>(i % 5);
    // i * 7 modulo 1001 takes 143 values, since 1001 is 7 * 143. With the five first bytes that
    // makes 715 different hashes, after which the sequence repeats; the other 2285 of the 3000
    // must be dropped.
    sha[31] = static_cast<std::uint8_t>((i * 7) % 1001);
    sha[30] = static_cast<std::uint8_t>(((i * 7) % 1001) >> 8);
    added.add(sha);
    pushed.push(sha);
  }
  const std::vector<Sha256> want = added.take();
  EXPECT_LT(want.size(), 3000u);  // repeats were met
  EXPECT_EQ(pushed.take(), want);
  // A single push directly followed by take must still be listed, although no later push or add
  // comes to complete a group. An all-zero hash counts like another.
  HeldList few;
  few.push(Sha256{});
  EXPECT_EQ(few.take(), std::vector<Sha256>{Sha256{}});
}

// An add after pushes sees the pushed hashes: a repeat of one is not added, and the order stays
// the first places.
TEST(HolderView, AddAfterPushSeesPushedHashes) {
  auto hash = [](std::uint8_t n) {
    Sha256 sha{};
    sha[0] = 1;  // equal first bytes: told apart by the rest
    sha[31] = n;
    return sha;
  };
  HeldList held;
  held.push(hash(1));
  held.push(hash(2));
  held.push(hash(1));
  // hash(2) was only pushed so far, so add has to take the waiting pushes into account before it
  // answers.
  EXPECT_FALSE(held.add(hash(2)));
  EXPECT_TRUE(held.add(hash(3)));
  // A push repeating an added hash is dropped as well, and hash(4), pushed next, must be visible
  // to the add after it.
  held.push(hash(3));
  held.push(hash(4));
  EXPECT_FALSE(held.add(hash(4)));
  EXPECT_EQ(held.take(), (std::vector<Sha256>{hash(1), hash(2), hash(3), hash(4)}));
}

// A hold counts while its age is under 86400 seconds, compared finer than whole seconds: exactly
// 24 hours is outside and one microsecond less is inside. A time in the future is inside.
TEST(HolderView, WindowIsStrict) {
  const UtcTime now = utc_time(2026, 6, 1, 12);
  EXPECT_FALSE(within_hold_window(now - 86400s, now));
  EXPECT_TRUE(within_hold_window(now - 86399s, now));
  EXPECT_TRUE(within_hold_window(now - 86400s + 1us, now));
  EXPECT_TRUE(within_hold_window(now + 10s, now));
}

TEST(HolderView, ReportJson) {
  // The braces fill the report in the order evicted, emitted, failed, and the JSON keeps that
  // order.
  EXPECT_EQ(evict_actor_report_json({1, 2, 3}), R"({"blobs_evicted":1,"withdraws_emitted":2,"withdraws_failed":3})");
  EXPECT_EQ(string_array_json({}), "[]");
  // The quote inside the second string must come out escaped, or the array would not be valid
  // JSON.
  EXPECT_EQ(string_array_json({"a", "b\"c"}), R"(["a","b\"c"])");
}

// ---- the held-by listing on SQLite, against a plain reading of the same rows ----------------

// list_held_by as the rules read, with nothing skipped: the key's withdrawals, then every row whose
// type begins with the prefix (tested by substr()), in the attester's index order, each column
// read checked; a row counts when its envelope names a hash, its time reads and is inside the
// window, and no withdrawal names its id. A failure to read the withdrawals counts only once a row
// would count.
Result<std::vector<Sha256>, BlobError> held_by_read_plainly(store::SqliteBackend& b, std::string_view key,
                                                           UtcTime now) {
  using Session = store::SqliteSession<BlobError>;
  // The same operation name as the listing under test, because the fixture test compares the
  // display() texts of both errors.
  constexpr std::string_view op = "list_held_by";
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  std::optional<store::SqliteError> withdrawals_failed;
  std::vector<std::string> withdrawn;
  // The result is kept in w and not examined yet: the rows are read even if this step failed, and
  // whether the failure matters is settled after them.
  auto w = s->each(
      store::StepNames::same(op),
      "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2",
      [&](store::SqliteRow& r) -> Result<void, store::SqliteError> {
        auto text = r.text_view(0);
        if (!text) return fail(std::move(text.error()));
        std::string id;
        // An envelope without a string under this member withdraws nothing and is no error.
        if (json::object_string_member(*text, "references_attestation_id", id)) withdrawn.push_back(id);
        return {};
      },
      std::string_view("withdraws"), key);
  HeldList held;
  bool passed = false;
  // 19 is the length of "holds_bytes:sha256:" and must change with the prefix. For a type stored
  // as a blob substr() yields a blob, which SQLite never finds equal to a text, so such rows drop
  // out.
  auto rows = s->each(
      store::StepNames::same(op),
      "SELECT attestation_id, attestation_envelope, asserted_at FROM federation_attestations "
      "WHERE attesting_key_id = ?1 AND substr(attestation_type, 1, 19) = ?2",
      [&](store::SqliteRow& r) -> Result<void, store::SqliteError> {
        // The order of these reads decides which rows can fail the listing. Envelope, time and id
        // are each read only once the one before has let the row through, so a NULL id outside the
        // window is no error, while inside it fails the whole listing.
        auto envelope = r.text_view(1);
        if (!envelope) return fail(std::move(envelope.error()));
        auto sha = held_hash(*envelope);
        if (!sha) return {};
        auto at = r.text_view(2);
        if (!at) return fail(std::move(at.error()));
        auto asserted = quarn::parse_rfc3339(*at);
        // A time that is text but no date, such as "yesterday", skips the row; a time that cannot
        // be read as text fails the listing above.
        if (!asserted || !within_hold_window(*asserted, now)) return {};
        auto id = r.text_view(0);
        if (!id) return fail(std::move(id.error()));
        // Set before the withdrawals are consulted: if they could not be read, the list is
        // incomplete, and a row that got this far must bring the failure out.
        passed = true;
        if (std::find(withdrawn.begin(), withdrawn.end(), *id) != withdrawn.end()) return {};
        held.add(*sha);
        return {};
      },
      key, kHoldsBytesPrefix);
  // A failure among the rows is reported ahead of one among the withdrawals.
  if (!rows) return fail(std::move(rows.error()));
  if (passed && !w) return fail(std::move(w.error()));
  return held.take();
}

// Gives each test its own in-memory database and a way to write rows past the engine's checks,
// including values of a type or encoding the engine would have to refuse when it reads them.
class HeldBySqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    backend_ = *opened;
  }

  // A row of the key, written raw: each value is bound as given (text, blob or NULL), so the
  // stored type is whatever a writer outside the engine could leave.
  struct Cell {
    enum Kind { text, blob, null } kind = text;
    std::string bytes;
  };
  static Cell t(std::string s) { return {Cell::text, std::move(s)}; }
  static Cell blob(std::string s) { return {Cell::blob, std::move(s)}; }
  static Cell null() { return {Cell::null, {}}; }

  // Inserts one attestation through the SQLite C interface on the leased connection. The key also
  // stands in for the attested key and the scrub key, and the asserted time for the scrub time;
  // the remaining columns get fixed fillers.
  void row(const std::string& key, Cell id, Cell type, Cell envelope, Cell asserted) {
    auto s = store::SqliteSession<BlobError>::lock(*backend_, "seed");
    ASSERT_TRUE(s.has_value());
    sqlite3* db = s->lease().handle();
    // The key is no registered key: the rows are written with the references unchecked.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
                                 "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
                                 "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
                                 "dizoziz_row_hash) VALUES (?1, ?2, ?2, ?3, ?4, ?5, X'00', 'sig', ?2, ?4, 'h')",
                                 -1, &q, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // The length is passed explicitly, so texts with a NUL inside are stored whole, and SQLite
    // does not check that bound text is valid UTF-8. SQLITE_TRANSIENT makes it copy the bytes at
    // once.
    auto bind = [&](int at, const Cell& c) {
      const int n = static_cast<int>(c.bytes.size());
      switch (c.kind) {
        case Cell::text: sqlite3_bind_text(q, at, c.bytes.data(), n, SQLITE_TRANSIENT); break;
        case Cell::blob: sqlite3_bind_blob(q, at, c.bytes.data(), n, SQLITE_TRANSIENT); break;
        case Cell::null: sqlite3_bind_null(q, at); break;
      }
    };
    bind(1, id);
    sqlite3_bind_text(q, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    bind(3, type);
    // The numbers follow the SQL and not the order of row()'s arguments: the time is ?4 and the
    // envelope ?5.
    bind(4, asserted);
    bind(5, envelope);
    // An EXPECT, so a failed insert still goes on to finalize the statement and switch the
    // reference checks back on for this connection.
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(q);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  std::shared_ptr<store::SqliteBackend> backend_;
};

// Returns the hex of the seed's SHA-256, not of the seed itself, so short readable seeds give
// well-formed, distinct 64-digit hashes.
std::string hex_of(std::string_view seed) {
  const auto d = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
  Sha256 sha{};
  std::copy(d.begin(), d.end(), sha.begin());
  return blobs::to_hex(sha);
}

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which a plain char above 127 may
  // have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes each case's rows under a key of its own, then asks the real listing and the plain reading
// with the same key and time. They must agree on success or failure, on the hashes and their
// order, and on the error text. The table states no expected result itself.
TEST_F(HeldBySqlite, ListingAnswersAsAPlainReading) {
  const UtcTime now = utc_now();
  const std::string inside = format_trace_ts(now - 3600s);
  const std::string inside_other = format_trace_ts(now - 7200s);
  // 90000 seconds is 25 hours, one past the window. The others are one and two hours old, far
  // enough from the edge.
  const std::string outside = format_trace_ts(now - 90000s);
  const std::string holds = std::string(kHoldsBytesPrefix);
  auto plain = [](const std::string& hex) { return R"({"kind":"holds_bytes","evidence_refs":[")" + hex + R"("]})"; };
  auto type_of = [&](const std::string& hex) { return holds + hex.substr(0, 8); };
  auto withdraws = [](const std::string& id) {
    return R"({"kind":"withdraws","references_attestation_id":")" + id + R"("})";
  };

  struct Case {
    const char* name;
    // Rows of the key: id, type, envelope, asserted_at.
    std::vector<std::array<Cell, 4>> rows;
  };
  // Ids count on through all cases, because the cases share one database.
  int serial = 0;
  auto id = [&] { return t("id-" + std::to_string(++serial)); };
  // A well-formed hold: its type ends with the first eight digits of the hash its envelope names.
  // Only the time is left to the case.
  auto hold = [&](const std::string& seed, Cell at) {
    const std::string hex = hex_of(seed);
    return std::array<Cell, 4>{id(), t(type_of(hex)), t(plain(hex)), std::move(at)};
  };
  // Varies the type alone; envelope and time would let the row count, so the prefix test decides.
  auto typed = [&](Cell type, const std::string& seed) {
    return std::array<Cell, 4>{id(), std::move(type), t(plain(hex_of(seed))), t(inside)};
  };
  // Varies the envelope alone. The type's ending does not match the hash, which is taken from the
  // envelope and not from the type.
  auto enveloped = [&](Cell envelope) {
    return std::array<Cell, 4>{id(), t(holds + "00000000"), std::move(envelope), t(inside)};
  };
  // Over a mebibyte of padding after the hash, to check that a large envelope is read like a small
  // one.
  std::string big = R"({"kind":"holds_bytes","evidence_refs":[")" + hex_of("big") + R"("],"pad":")" +
                    std::string(1 << 20, 'x') + R"("})";
  // The checks after the loop use key-1 and key-4, the second and fifth case here, so new cases
  // belong behind those or the numbers must move with them. Among the types, ';' follows ':' and
  // '9' precedes it in byte order, which puts those rows just outside a range over the prefix. The
  // rows of other types hold unreadable columns that must not fail the listing.
  std::vector<Case> cases = {
      {"empty", {}},
      {"plain run", {hold("a", t(inside)), hold("b", t(inside)), hold("c", t(inside)), hold("a", t(inside))}},
      {"times change", {hold("a", t(inside)), hold("b", t(outside)), hold("c", t(inside_other)), hold("d", t(inside))}},
      {"unreadable times", {hold("a", t("yesterday")), hold("b", t("")), hold("c", t(inside))}},
      {"time as blob", {hold("a", blob(inside))}},
      {"time as blob after a readable one", {hold("a", t(inside)), hold("b", blob(inside))}},
      {"time invalid UTF-8", {hold("a", t(inside)), hold("b", t(inside + "\xff"))}},
      {"types at the prefix's edges",
       {typed(t(holds), "exact"), typed(t(holds.substr(0, 18)), "short"), typed(t("holds_bytes:sha256;"), "after"),
        typed(t("holds_bytes:sha2569"), "digit"), typed(t("HOLDS_BYTES:SHA256:00000000"), "upper"),
        typed(t("holds_bytesXsha256:00000000"), "wild"), typed(t(holds + "\xff\xfe"), "invalid tail"),
        typed(t(holds + "caf\xc3\xa9"), "accent"), typed(t(std::string("holds_bytes\0sha256:00", 22)), "nul"),
        typed(t(holds.substr(0, 18) + std::string("\0", 1)), "nul at 19"), typed(blob(holds + "00000000"), "blob"),
        typed(t("holds_bytes:sha256:" + std::string(300, 'z')), "long"), typed(t("h"), "one"),
        typed(t(""), "none"), typed(t("withdraws"), "withdraws")}},
      {"envelopes",
       {enveloped(t(plain(upper(hex_of("upper"))))), enveloped(t(plain(hex_of("short").substr(0, 63)))),
        enveloped(t(plain(std::string(64, 'g')))), enveloped(t(R"({"evidence_refs":["x",")" + hex_of("second") + "\"]}")),
        enveloped(t(R"({"note":"caf\u00e9","evidence_refs":[")" + hex_of("escaped") + "\"]}")),
        enveloped(t("{\"note\":\"caf\xc3\xa9\",\"evidence_refs\":[\"" + hex_of("accent") + "\"]}")),
        enveloped(t(R"({"evidence_refs":[")" + hex_of("spaced") + R"("] })")),
        enveloped(t(R"({"evidence_refs":[")" + hex_of("broken") + R"("]])")), enveloped(t("")), enveloped(t("[]")),
        enveloped(t(big)), enveloped(t(plain(hex_of("after"))))}},
      {"envelope as blob", {hold("a", t(inside)), enveloped(blob(plain(hex_of("b"))))}},
      {"rows of other types, unreadable, between holds",
       {hold("a", t(inside)), {null(), t("trust"), blob("x"), blob("y")},
        {blob("id-b"), t("holds_bytes:sha256"), t("{\xff"), t("later")}, {t("id-c"), blob("t"), blob("e"), blob("z")},
        hold("b", t(inside))}},
      {"envelope invalid UTF-8", {hold("a", t(inside)), enveloped(t("{\"note\":\"\xff\",\"evidence_refs\":[\"" + hex_of("b") + "\"]}"))}},
      {"ids",
       {{t("caf\xc3\xa9"), t(type_of(hex_of("a"))), t(plain(hex_of("a"))), t(inside)},
        {t(std::string(4096, 'i')), t(type_of(hex_of("b"))), t(plain(hex_of("b"))), t(inside)},
        {t(""), t(type_of(hex_of("c"))), t(plain(hex_of("c"))), t(inside)}}},
      {"id NULL", {{null(), t(type_of(hex_of("a"))), t(plain(hex_of("a"))), t(inside)}}},
      {"id NULL outside the window", {{null(), t(type_of(hex_of("a"))), t(plain(hex_of("a"))), t(outside)}}},
      {"id as blob", {hold("a", t(inside)), {blob("id-blob"), t(type_of(hex_of("b"))), t(plain(hex_of("b"))), t(inside)}}},
      {"id invalid UTF-8", {{t("id-\xff"), t(type_of(hex_of("a"))), t(plain(hex_of("a"))), t(inside)}}},
      {"withdrawn",
       {{t("gone"), t(type_of(hex_of("a"))), t(plain(hex_of("a"))), t(inside)},
        {t("w-1"), t("withdraws"), t(withdraws("gone")), t(inside)},
        {t("w-2"), t("withdraws"), t(R"({"references_attestation_id":["kept"]})"), t(inside)},
        {t("kept"), t(type_of(hex_of("b"))), t(plain(hex_of("b"))), t(inside)}}},
      {"withdrawal unreadable, no row counts",
       {{t("w-3"), t("withdraws"), blob(withdraws("x")), t(inside)}, hold("a", t(outside))}},
      {"withdrawal unreadable, a row counts",
       {{t("w-4"), t("withdraws"), blob(withdraws("x")), t(inside)}, hold("a", t(inside))}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "key-" + std::to_string(i);
    for (const auto& r : c.rows) row(key, r[0], r[1], r[2], r[3]);
    auto listed = Store<engine::SqliteDialect>(*backend_).list_held_by(key, now);
    auto expected = held_by_read_plainly(*backend_, key, now);
    // On a mismatch just one side holds an error, and the message prints that one.
    ASSERT_EQ(listed.has_value(), expected.has_value())
        << (listed ? expected.error().display() : listed.error().display());
    if (listed) {
      // Compared as JSON so that a difference is shown in readable hex.
      EXPECT_EQ(hash_array_json(*listed), hash_array_json(*expected));
    } else {
      // Failing is not enough: both must fail with the same words, which also pins which column
      // was met first.
      EXPECT_EQ(listed.error().display(), expected.error().display());
    }
  }
  // Some of the cases fail, some list hashes: the table reaches both answers.
  EXPECT_TRUE(Store<engine::SqliteDialect>(*backend_).list_held_by("key-1", now).has_value());
  // key-4 is the case whose time is stored as a blob, key-1 the plain run.
  EXPECT_FALSE(Store<engine::SqliteDialect>(*backend_).list_held_by("key-4", now).has_value());
}

// The holds are read through the attester's listing index, in its order: no scan, no sort.
TEST_F(HeldBySqlite, HoldsAreReadThroughTheAttestersIndex) {
  const UtcTime now = utc_now();
  row("k", t("id-1"), t(std::string(kHoldsBytesPrefix) + "00000000"), t(R"({"evidence_refs":[]})"),
      t(format_trace_ts(now)));
  ASSERT_TRUE(Store<engine::SqliteDialect>(*backend_).list_held_by("k", now).has_value());
  // The statement is picked by a piece of its select list, so a change to the listing's columns
  // needs the same change here. Exactly one statement may match.
  auto plans = quarn::testing::sqlite_plans_of(*backend_, "asserted_at, attestation_type FROM");
  ASSERT_EQ(plans.size(), 1u);
  const auto& plan = plans.front();
  EXPECT_TRUE(plan.mentions("USING INDEX federation_attestations_attesting_listing_order")) << plan.text();
  EXPECT_FALSE(plan.scans_table()) << plan.text();
  EXPECT_FALSE(plan.sorts()) << plan.text();
}

// ---- the sweeper's control ---------------------------------------------------------------------

std::size_t count(const log::ScopedCapture& cap, std::string_view message) {
  std::size_t n = 0;
  // Messages are compared whole, so the cycle text does not also count longer messages that begin
  // with it.
  for (const auto& e : cap.events())
    if (e.message == message) ++n;
  return n;
}

// Waits (without asserting any duration) for `done`, giving up after a generous bound.
template <class F>
bool eventually(F done) {
  // 3000 waits of 10 ms come to about 30 seconds before giving up; the condition is tried once
  // more after the last wait.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Matched whole, version included: if the logged text changes without this one, the counts stay at
// 0 and the waits run out.
constexpr std::string_view kShutdown = "quarn-persist v3.4.0 sweeper: shutdown signal received";
constexpr std::string_view kCycle = "quarn-persist v3.4.0 sweeper cycle";

// The functions under test act on one engine state shared by the whole process, so each test
// starts and ends with a reset. Each also gets its own database file and a clock that moves only
// when the test advances it.
class SweeperControl : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::reset_engine();
    // Installed after the reset and before a test constructs its engine, so the sweeper has a pass
    // to run.
    engine::install_eviction_pass(eviction_pass_factory());
    // The process id keeps parallel test runs apart, the serial number the tests within one run.
    path_ = (std::filesystem::temp_directory_path() /
             ("qdz_sweeper_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_) + ".db"))
                .string();
  }
  void TearDown() override {
    // The engine goes first, so that the database is no longer in use when its files are removed.
    // The two suffixes are SQLite's write-ahead log and shared-memory files; with the error code a
    // missing one does not throw.
    engine::reset_engine();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix, ec);
  }

  engine::EngineOptions options(bool sweeper_enabled) {
    engine::EngineOptions o;
    o.dsn = "sqlite://" + path_;
    o.signing_key_id = "sweeper-node";
    o.replication_sweeper_enabled = sweeper_enabled;
    o.cache_mode = "cache";
    o.max_cache_bytes = "1MB";
    o.pqc_sweep_on_init = false;
    // The engine shares the fixture's clock, so advancing clock_ moves the sweeper's time.
    o.clock = clock_;
    return o;
  }

  void store_blobs(const engine::Engine& e, int n) {
    for (int i = 0; i < n; ++i) {
      // Ten bytes filled with i + 1, so the blobs differ and so do their hashes. Three of them
      // make the 30 bytes that StartRestartStop expects to be freed.
      const crypto::Bytes bytes(10, static_cast<std::uint8_t>(i + 1));
      const auto digest = crypto::sha256(bytes);
      Sha256 sha{};
      std::copy(digest.begin(), digest.end(), sha.begin());
      auto ok = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) {
        return s.store_local(sha, blobs::BlobBody{blobs::InlineBytes{bytes}}, std::nullopt);
      });
      ASSERT_TRUE(ok) << ok.error().display();
    }
  }

  // Two levels: the outer result fails when there is no engine state, which fails the test here;
  // the inner optional holds the loop's period, or nothing when no loop runs.
  std::optional<std::chrono::seconds> running() {
    auto state = engine::sweeper_state();
    EXPECT_TRUE(state);
    return state ? *state : std::nullopt;
  }

  std::shared_ptr<engine::ManualClock> clock_ = std::make_shared<engine::ManualClock>();
  std::string path_;
  // Shared by all tests of the fixture, so each SetUp gets a new number.
  static inline int serial_ = 0;
};

TEST_F(SweeperControl, StartRestartStop) {
  // Capturing starts before the engine exists, so the shutdown counts below are complete.
  log::ScopedCapture cap;
  auto e = engine::engine_construct(options(true));
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(running(), 60s);  // a finite budget at construction starts the loop

  // Restart with budget 0: the old loop is signalled; the new one's first pass is one period away.
  ASSERT_TRUE(engine::set_storage_budget_bytes(0));
  ASSERT_TRUE(eventually([&] { return count(cap, kShutdown) == 1; }));
  store_blobs(*e, 3);
  EXPECT_EQ(running(), 60s);
  clock_->advance(59s);
  // The period is 60 seconds from the restart, so after 59 no pass may have run; the next second
  // brings the first.
  EXPECT_EQ(count(cap, kCycle), 0u);
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return count(cap, kCycle) == 1; }));
  for (const auto& ev : cap.events()) {
    if (ev.message != kCycle) continue;
    EXPECT_EQ(ev.target, "quarn_dizoziz::engine");
    // With a budget of 0 nothing may stay, so all three blobs go, ten bytes each.
    EXPECT_EQ(*ev.field("rows_evicted"), "3");
    EXPECT_EQ(*ev.field("bytes_freed"), "30");
    EXPECT_EQ(*ev.field("withdraws_emitted"), "0");
  }

  // The same finite budget again restarts it; the unbounded budget stops it and starts nothing.
  ASSERT_TRUE(engine::set_storage_budget_bytes(0));
  ASSERT_TRUE(eventually([&] { return count(cap, kShutdown) == 2; }));
  ASSERT_TRUE(engine::set_storage_budget_bytes(kU64Max));
  // The tally so far: two restarts with budget 0 and the unbounded budget each ended one loop. The
  // finite budget set next finds none to stop, so the count stays at 3 until the close makes it 4.
  ASSERT_TRUE(eventually([&] { return count(cap, kShutdown) == 3; }));
  EXPECT_EQ(running(), std::nullopt);
  EXPECT_EQ(engine::current_replication_config()->storage_budget_bytes, kU64Max);

  // Close signals the running loop and empties the slot.
  ASSERT_TRUE(engine::set_storage_budget_bytes(100));
  EXPECT_EQ(running(), 60s);
  ASSERT_TRUE(engine::close_engine(*e, true));
  ASSERT_TRUE(eventually([&] { return count(cap, kShutdown) == 4; }));
  // After the close the query itself fails, unlike the unbounded budget above, where it succeeded
  // and reported no loop.
  EXPECT_FALSE(engine::sweeper_state());
  // A budget set now does not bring the state back; it is refused.
  auto missing = engine::set_storage_budget_bytes(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "engine cell missing");
}

// A call through the handle of a closed engine changes nothing of the engine built after it (the
// call may have been admitted before the close): it is refused as Closed.
TEST_F(SweeperControl, ClosedEnginesHandleChangesNothingOfItsSuccessor) {
  auto old = engine::engine_construct(options(false));
  ASSERT_TRUE(old) << old.error().display();
  ASSERT_TRUE(engine::close_engine(*old, true));
  auto next = engine::engine_construct(options(false));
  ASSERT_TRUE(next) << next.error().display();
  // A copy, so the comparisons below are with the values from before the refused calls.
  const auto before = *engine::current_replication_config();

  // The second argument names the engine the caller means; without it the call goes to the current
  // one. Here an engine is open, but not the one named.
  auto budget = engine::set_storage_budget_bytes(7, &*old);
  ASSERT_FALSE(budget);
  EXPECT_EQ(budget.error().variant(), errors::EngineError::Kind::Closed);
  EXPECT_EQ(budget.error().display(), "set_storage_budget_bytes on a closed engine");
  auto threshold = engine::set_trust_threshold(0.25, &*old);
  ASSERT_FALSE(threshold);
  EXPECT_EQ(threshold.error().display(), "set_trust_threshold on a closed engine");
  EXPECT_EQ(engine::current_replication_config()->storage_budget_bytes, before.storage_budget_bytes);
  EXPECT_EQ(engine::current_replication_config()->trust_threshold, before.trust_threshold);
  // 7 is a finite budget, so had the call got through, a loop would be running now.
  EXPECT_EQ(running(), std::nullopt);

  // The same values through the live engine's handle are accepted, which shows that the handle,
  // not the value, caused the refusals.
  ASSERT_TRUE(engine::set_storage_budget_bytes(7, &*next));
  ASSERT_TRUE(engine::set_trust_threshold(0.25, &*next));
  EXPECT_EQ(engine::current_replication_config()->storage_budget_bytes, 7u);
  EXPECT_EQ(engine::current_replication_config()->trust_threshold, 0.25);
}

// The switch holds back only the start at construction. A finite budget set later starts the loop
// all the same.
TEST_F(SweeperControl, DisabledAtConstructionStartsOnAFiniteBudget) {
  auto e = engine::engine_construct(options(false));
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(running(), std::nullopt);
  ASSERT_TRUE(engine::set_storage_budget_bytes(5000));
  EXPECT_EQ(running(), 60s);
  EXPECT_EQ(engine::current_replication_config()->storage_budget_bytes, 5000u);
}

TEST_F(SweeperControl, RacingBudgetChangesLeaveOneLoop) {
  log::ScopedCapture cap;
  // Built without a loop, so the first budget to arrive has none to stop.
  auto e = engine::engine_construct(options(false));
  ASSERT_TRUE(e) << e.error().display();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The values run from 0 to 324, all finite, so each call starts a loop whichever order the
      // threads run in.
      for (int i = 0; i < 25; ++i) (void)engine::set_storage_budget_bytes(static_cast<std::uint64_t>(t * 100 + i));
    });
  }
  for (auto& t : threads) t.join();
  // 100 starts, each stopping the one before: 99 shutdowns, one loop left running.
  ASSERT_TRUE(eventually([&] { return count(cap, kShutdown) == 99; }));
  // The count of shutdowns alone would not show it: the loop left over must also be the one the
  // engine state reports.
  EXPECT_EQ(running(), 60s);
}

}  // namespace
}  // namespace quarn::replication
