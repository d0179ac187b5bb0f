// Units of secret detection: the content digest, the pattern scan and replacement, the readers of the catalogue's
// patterns and of an agent's DetectedSecret, the answers' member order, and detection's two DEBUG
// events on an in-memory SQLite store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "quarn/crypto/hash.hpp"
#include "secrets/master_key/store.hpp"
#include "secrets/service/content_digest.hpp"
#include "secrets/service/records.hpp"
#include "secrets/service/scan.hpp"
#include "secrets/service/service.hpp"
#include "secrets/service/store.hpp"
#include "util/log.hpp"

namespace quarn::secrets {
namespace {

// Gives the distinct matches of one regex as a list. The compile check is an EXPECT because an
// ASSERT cannot be used in a function that returns a value. A refused pattern therefore records a
// failure here and returns an empty list, so a case that expects no matches cannot pass on a
// pattern that never compiled.
std::vector<std::string> matches(const char* regex, std::string_view text) {
  auto p = CompiledPattern::compile(regex);
  EXPECT_TRUE(p.has_value()) << regex;
  if (!p) return {};
  return p->distinct_matches(text);
}

// Each case compares the whole list, so both order and removal of repeats count: in the first, the
// second k-1 adds nothing and k-333 still comes third. In "abc abc" the pattern ab|abc matches ab
// twice, which leaves a single entry.
TEST(SecretsScan, FindsDistinctValuesInOrderOfFirstMatch) {
  const struct {
    const char* regex;
    std::string text;
    std::vector<std::string> values;
  } cases[] = {
      {"k-[0-9]+", "k-1 k-22 k-1 k-333", {"k-1", "k-22", "k-333"}},
      // Leftmost-first: the alternative written first wins at a position.
      {"ab|abc", "abc abc", {"ab"}},
      {"abc|ab", "abc ab", {"abc", "ab"}},
      // Empty matches are skipped, one code point at a time (never inside a UTF-8 sequence).
      {"x*", "ab\xC3\xA9xxc", {"xx"}},
      {"a?", "bbb", {}},
      {"", "text", {}},
      // Non-overlapping, left to right.
      {"aa", "aaaaa", {"aa"}},
      // Classes: \d, \w, \s and \b are ASCII; \p{..} is Unicode.
      {"\\d+", "\xD9\xA3\xD9\xA4 42", {"42"}},
      {"\\w+", "na\xC3\xAFve", {"na", "ve"}},
      {"\\p{L}+", "na\xC3\xAFve 12", {"na\xC3\xAFve"}},
      {"\\s", "a\xC2\xA0" "b c", {" "}},
      // ^ and $ are the ends of the whole text; . does not cross a newline.
      {"^a.", "ab\nac", {"ab"}},
      {"[a-z]$", "ab\ncd", {"d"}},
      {"(?m)^a.", "ab\nac", {"ab", "ac"}},
      // A match that cuts a character in two is no value.
      {"a\\C", "a\xC3\xA9 ab", {"ab"}},
      {"\xC3\xA9+", "caf\xC3\xA9\xC3\xA9 \xC3\xA9", {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.regex, c.text), c.values) << c.regex << " over " << c.text;
  }
}

TEST(SecretsScan, RefusesWhatRe2DoesNotRun) {
  // In turn: lookahead, a backreference, lookbehind, repeat bounds in the wrong order, an unclosed
  // class, and a byte that is not valid UTF-8. The check below is an ASSERT because an accepted
  // pattern has no error to read.
  for (const char* regex : {"(?=x)", "(a)\\1", "(?<=a)b", "a{2,1}", "[", "a\xFF"}) {
    auto p = CompiledPattern::compile(regex);
    ASSERT_FALSE(p.has_value()) << regex;
    EXPECT_FALSE(p.error().empty()) << regex;
  }
}

TEST(SecretsScan, SharedPatternsAreCompiledOncePerText) {
  auto a = CompiledPattern::shared("sk-[a-z]+");
  // Built from a separate std::string, so equal pointers below mean the lookup goes by the
  // pattern's content and not by the address of its text.
  auto b = CompiledPattern::shared(std::string("sk-[a-z]+"));
  auto c = CompiledPattern::shared("sk-[a-z]*");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  // The bare "sk-" tells the two patterns apart: + needs at least one letter after the dash, while
  // * accepts none. The shared objects thus differ in behaviour as well as in address.
  EXPECT_EQ((*a)->distinct_matches("x sk-ab sk- sk-ab"), std::vector<std::string>{"sk-ab"});
  EXPECT_EQ((*c)->distinct_matches("x sk-ab sk- sk-ab"), (std::vector<std::string>{"sk-ab", "sk-"}));
  // A refused pattern is refused every time with the compiler's text.
  for (int i = 0; i < 2; ++i) {
    auto bad = CompiledPattern::shared("(?=x)");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), CompiledPattern::compile("(?=x)").error());
  }
}

// The digest set up once per key is HMAC-SHA-256: the same bytes as crypto::hmac_sha256 for keys
// shorter than, as long as and longer than a block, and values around every block boundary.
TEST(SecretsContentDigest, IsHmacSha256UnderTheKey) {
  std::vector<std::vector<std::uint8_t>> keys;
  // The block is 64 bytes. HMAC pads a shorter key with zeros and first hashes a longer one, so
  // 63, 64 and 65 sit on either side of that switch, and 0 is a key made of padding alone.
  for (std::size_t n : {0, 1, 32, 63, 64, 65, 200}) {
    std::vector<std::uint8_t> k(n);
    // Adding the length makes non-empty keys differ from their first byte on, so no such key is a
    // prefix of another. The cast wraps modulo 256: for n = 200 the last byte is 199 * 7 + 200 =
    // 1593, stored as 57.
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + n);
    keys.push_back(std::move(k));
  }
  // The values holding a NUL are built with an explicit length, since construction from a plain
  // literal would stop at the NUL. The last one, 1 << 20 bytes, runs through 16384 blocks.
  std::vector<std::string> values = {"", "a", std::string(1, '\0'), "ztx_abc123", "Schl\xC3\xBCssel \xE2\x9C\x93",
                                     std::string("a\0b", 3), std::string(1 << 20, 'x')};
  // SHA-256 ends a message with one marker byte and an eight-byte length. 55 + 9 = 64 still fits
  // one block while 56 spills into another, and 119 and 120 do the same one block later. The key
  // takes up a whole block ahead of the value, so these boundaries stay where they are.
  for (std::size_t n : {55, 56, 63, 64, 65, 119, 120, 127, 128, 129}) {
    std::string v(n, ' ');
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 31 + 5);
    values.push_back(std::move(v));
  }
  for (const auto& key : keys) {
    // One object serves every value under its key, so anything left over from an earlier value
    // would spoil a later digest. Keep it outside the inner loop, or that is no longer tested.
    const ContentDigest digest(key);
    for (const auto& value : values) {
      EXPECT_EQ(digest.of(crypto::as_bytes(value)), crypto::hmac_sha256(key, crypto::as_bytes(value)))
          << "key " << key.size() << " bytes, value " << value.size() << " bytes";
    }
    // A digest keeps no state from one value to the next.
    EXPECT_EQ(digest.of(crypto::as_bytes(values[3])), crypto::hmac_sha256(key, crypto::as_bytes(values[3])));
  }
}

TEST(SecretsScan, ReplacesEveryOccurrenceLeftToRight) {
  EXPECT_EQ(replace_all("a-b-a-ab", "a", "[X]"), "[X]-b-[X]-[X]b");
  // Matches do not overlap: the first two letters become b, the scan resumes at the third, and the
  // single a left there is copied, giving "ba".
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("none", "zz", "b"), "none");
  EXPECT_EQ(replace_all("", "zz", "b"), "");
}

// The replacement as string_view::find walks it, for comparison.
std::string replace_by_find(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from)).append(with);
    // Resuming after the needle keeps matches from overlapping, and the inserted text is never
    // searched. The needle must not be empty: find would then return the same position each time
    // and the loop would not end.
    from = at + needle.size();
  }
  // Copies what follows the last match, or the whole text if there was none. A match at the very
  // end leaves from equal to the size, for which substr gives an empty tail.
  return out.append(text.substr(from));
}

TEST(SecretsScan, ReplacementFindsWhatStringFindFinds) {
  const std::string prose = "the quick brown fox jumps over the lazy dog, 1234 times; ";
  const std::string value = "vnd3_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKl";
  const std::string nul(std::string("a\0b\0a", 5));
  // The cases put the needle at the start, at the end, over the whole text and longer than the
  // text, and let it overlap itself. Two aim at near misses: a 40-byte prefix of the value that
  // must stay as it is, and a run of 5000 v's where the needle's first byte matches at every
  // position.
  struct Case {
    std::string text, needle;
  } cases[] = {
      {"", "x"},
      {"x", "x"},
      {"x", "xx"},
      {"aaaa", "aa"},
      {"aaaaa", "aa"},
      {"abababa", "aba"},
      {"end needle", "needle"},
      {"needle start", "needle"},
      {nul + nul, nul},
      {"a\0b", std::string(1, '\0')},
      {"Schl\xC3\xBCssel \xC3\xBC \xE2\x9C\x93\xE2\x9C\x93", "\xC3\xBC"},
      {"\xE2\x9C\x93\xE2\x9C\x93\xE2\x9C\x93", "\xE2\x9C\x93\xE2\x9C\x93"},
      {prose + value + " " + prose + value + value + prose, value},
      {prose + value.substr(0, 40) + " " + prose, value},
      {std::string(5000, 'v') + value, value},
      {std::string(5000, 'v') + "vnd", "vnd"},
      {"{SECRET:" + value + ":d} " + value, value},
  };
  for (const auto& c : cases) {
    // The replacements cover removal, non-ASCII bytes and a 12-byte placeholder, which shrinks the
    // text when it stands for the 53-byte value and grows it for the short needles.
    for (const char* with : {"", "{SECRET:1:d}", "\xC3\xBC"}) {
      EXPECT_EQ(replace_all(c.text, c.needle, with), replace_by_find(c.text, c.needle, with))
          << c.text.size() << " bytes, needle " << c.needle.size();
    }
  }
  // Texts and needles over a two-letter alphabet, where occurrences overlap and abut everywhere.
  std::uint32_t seed = 7;
  // The fixed seed makes every run use the same texts, so a failure can be repeated. The shift
  // drops the low bits because the lowest bit of this generator merely alternates, and next() % 2
  // would then give only abab patterns. Unsigned overflow wraps by definition.
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 400; ++round) {
    // Texts are 0 to 63 letters long and needles 1 to 5. The 1 + matters, because replace_by_find
    // does not end on an empty needle.
    std::string text(next() % 64, 'a'), needle(1 + next() % 5, 'a');
    for (auto& ch : text) ch = next() % 2 ? 'a' : 'b';
    for (auto& ch : needle) ch = next() % 2 ? 'a' : 'b';
    EXPECT_EQ(replace_all(text, needle, "<>"), replace_by_find(text, needle, "<>")) << text << " / " << needle;
  }
}

TEST(SecretsCatalog, DecodesPatternsByNameOrPosition) {
  // Objects and arrays may be mixed in one list. An array may stop after its third element, a null
  // id is accepted, and the unknown member x is ignored.
  auto v = json::parse(
      R"([{"regex":"a","description":"d"},)"
      R"(["id","b","e"],)"
      R"([null,"c","f","low",["tool"]],)"
      R"({"pattern_id":"p","regex":"d","description":"g","sensitivity":"critical","auto_decapsulate_for_actions":[],"x":1}])");
  ASSERT_TRUE(v);
  auto p = decode_catalog_patterns(*v);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->size(), 4u);
  EXPECT_FALSE((*p)[0].pattern_id);
  // Left out, sensitivity becomes High and the action list becomes empty.
  EXPECT_EQ((*p)[0].sensitivity, Sensitivity::High);
  EXPECT_TRUE((*p)[0].auto_decapsulate_for_actions.empty());
  EXPECT_EQ((*p)[1].pattern_id, "id");
  EXPECT_EQ((*p)[2].sensitivity, Sensitivity::Low);
  EXPECT_EQ((*p)[2].auto_decapsulate_for_actions, std::vector<std::string>{"tool"});
  EXPECT_EQ((*p)[3].sensitivity, Sensitivity::Critical);
}

TEST(SecretsCatalog, RefusesMalformedPatterns) {
  // Errors are compared as whole texts, so any rewording breaks these cases. Sensitivity names are
  // case-sensitive, and a null action list is refused although a missing one is accepted.
  const struct {
    const char* patterns;
    const char* error;
  } cases[] = {
      {R"([["id","a"]])", "invalid length 2, expected struct CatalogPattern with 5 elements"},
      {R"([["id","a","d","low",[],"extra"]])", "trailing characters"},
      {R"([{"regex":"a","description":"d","sensitivity":"High"}])",
       "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`"},
      {R"([{"regex":"a","description":"d","auto_decapsulate_for_actions":null}])",
       "invalid type: null, expected a sequence"},
      {R"([{"description":"d"}])", "missing field `regex`"},
      {R"({"regex":"a"})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.patterns);
    // The text must parse as JSON first, so that the refusal below comes from the pattern decoder.
    ASSERT_TRUE(v) << c.patterns;
    auto p = decode_catalog_patterns(*v);
    ASSERT_FALSE(p) << c.patterns;
    EXPECT_EQ(p.error(), c.error) << c.patterns;
  }
}

// Holds just the five members that have no default. Dropping any one of them would turn the
// accepted case below into a refusal.
constexpr const char* kValid =
    R"({"secret_uuid":"0123abcd-4567-89ef-0123-456789abcdef","value":"v","description":"d","sensitivity":"low",)"
    R"("detected_pattern":"p"})";

TEST(SecretsDetected, ReadsObjectsAndArrays) {
  auto d = decode_detected_secret(kValid);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->value, "v");
  EXPECT_FALSE(d->context_hint);
  EXPECT_FALSE(d->manual_access_only);
  // The array form goes by position and takes nine elements, null standing for an absent one. The
  // short "u" passes, so decoding does not check that the first element has the form of a UUID.
  auto a = decode_detected_secret(
      R"(["u","v","d","critical","p",null,"m",["tool","x"],true])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->sensitivity, Sensitivity::Critical);
  EXPECT_EQ(a->source_message_id, "m");
  EXPECT_EQ(a->auto_decapsulate_for_actions, (std::vector<std::string>{"tool", "x"}));
  EXPECT_TRUE(a->manual_access_only);
}

// No refusal quotes a member's value: the payload's values may be secrets.
TEST(SecretsDetected, RefusalsNameTheMemberNeverItsValue) {
  // The column counts the characters ahead of the offending value: 19 for the first member with
  // its comma plus 8 for "value": makes 27. A missing field or a short array is noticed only at
  // the end, so there the column is the payload's full length, 79 and 29.
  const struct {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"secret_uuid":"u","value":123456789,"description":"d","sensitivity":"low","detected_pattern":"p"})",
       "invalid type for `value`: number, expected a string at line 1 column 27"},
      {R"({"secret_uuid":"u","value":"SECRETVALUE","description":"d","sensitivity":"SECRETVALUE",)"
       R"("detected_pattern":"p"})",
       "unknown variant for `sensitivity`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 86"},
      {R"({"secret_uuid":"u","value":"v","description":"d","sensitivity":"low","detected_pattern":"p",)"
       R"("auto_decapsulate_for_actions":["ok",true]})",
       "invalid type for `auto_decapsulate_for_actions[1]`: boolean, expected a string at line 1 column 129"},
      {R"({"secret_uuid":"u","value":"v","description":"d","sensitivity":"low","detected_pattern":"p",)"
       R"("manual_access_only":"SECRETVALUE"})",
       "invalid type for `manual_access_only`: string, expected a boolean at line 1 column 113"},
      {R"("SECRETVALUE")", "invalid type for `payload`: string, expected struct DetectedSecret at line 1 column 0"},
      {R"(["u","SECRETVALUE","d","low"])", "invalid length 4, expected struct DetectedSecret with 9 elements at line 1 column 29"},
      {R"({"secret_uuid":"u","value":"SECRETVALUE","description":"d","sensitivity":"low"})",
       "missing field `detected_pattern` at line 1 column 79"},
      {R"({"secret_uuid":"u","value":"SECRETVALUE","value":"x"})", "duplicate field `value` at line 1 column 49"},
  };
  for (const auto& c : cases) {
    auto d = decode_detected_secret(c.payload);
    ASSERT_FALSE(d) << c.payload;
    EXPECT_EQ(d.error(), c.error) << c.payload;
    // These searches look redundant after the exact comparison, but they still fail if an expected
    // text is ever edited to include the value.
    EXPECT_EQ(d.error().find("SECRETVALUE"), std::string::npos) << c.payload;
    EXPECT_EQ(d.error().find("123456789"), std::string::npos) << c.payload;
  }
}

TEST(SecretsAnswers, ListMembersInByteOrder) {
  // The timestamp is seconds and nanoseconds: 123000000 is written as .123. The two empty
  // optionals appear in the JSON as null rather than being left out.
  SecretReference ref{"0123abcd-4567-89ef-0123-456789abcdef", "d:}", std::nullopt, Sensitivity::High, "manual",
                      {"tool"}, Timestamp{1700000000, 123000000}, std::nullopt};
  EXPECT_EQ(encode_claim_result(ClaimResult{ClaimOutcome::AlreadyClaimed, ref}),
            R"({"outcome":"already_claimed","ref":{"auto_decapsulate_actions":["tool"],"context_hint":null,)"
            R"("created_at":"2023-11-14T22:13:20.123Z","description":"d:}","detected_pattern":"manual",)"
            R"("last_accessed":null,"sensitivity":"high","uuid":"0123abcd-4567-89ef-0123-456789abcdef"}})");
  EXPECT_EQ(encode_detection_result(DetectionResult{"x", {}}), R"({"filtered_text":"x","refs":[]})");
  // The description goes in unescaped, so its own :} stands before the closing brace. A reader of
  // placeholders cannot take the first } as the end.
  EXPECT_EQ(secret_placeholder(ref), "{SECRET:0123abcd-4567-89ef-0123-456789abcdef:d:}}");
}

// Detection's DEBUG events name the source message and the count, and never a matched value.
TEST(SecretsDetectionEvents, BeginAndDoneOnTheServiceTarget) {
  auto db = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(db) << db.error().display();
  engine::BackendDispatch backend{engine::BackendKind::Sqlite, *db, nullptr};
  ASSERT_TRUE(engine::with_store<master_key::Store>(
      backend, [](auto& s) { return s.rotate_master_key(std::nullopt, "test"); }));
  SecretsService service(backend);
  auto catalogue = json::parse(R"({"patterns":[{"regex":"tok-[0-9]+","description":"token"}]})");
  ASSERT_TRUE(engine::with_store<secrets::service::Store>(backend, [&](auto& s) {
    return s.update_filter_config(FilterUpdateRequest{"global", *catalogue}, "test");
  }));
  // Opened after the key and the catalogue are stored, so that the events counted below belong to
  // the one call that follows.
  log::ScopedCapture capture;
  auto found = service.process_incoming_text("a tok-777 b tok-777", "msg-1", "me");
  ASSERT_TRUE(found) << found.error().display();
  // The token occurs twice in the text but yields one reference, and detected_count below is
  // likewise 1: both count distinct values, not occurrences.
  EXPECT_EQ(found->refs.size(), 1u);
  std::vector<log::Event> events;
  // The search for the value covers every captured event, whatever its target, in both fields and
  // message. Only the service's own events are kept for the count and order checks.
  for (auto& e : capture.events()) {
    if (e.target == kServiceLogTarget) events.push_back(e);
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("tok-777"), std::string::npos);
    EXPECT_EQ(e.message.find("tok-777"), std::string::npos);
  }
  // An ASSERT, because the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "process_incoming_text begin");
  EXPECT_EQ(*events[0].field("source_message_id"), "msg-1");
  EXPECT_EQ(events[1].message, "process_incoming_text done");
  EXPECT_EQ(*events[1].field("detected_count"), "1");
  EXPECT_EQ(*events[1].field("source_message_id"), "msg-1");
}

}  // namespace
}  // namespace quarn::secrets
