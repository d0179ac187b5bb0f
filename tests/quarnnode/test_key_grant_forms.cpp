// The key-grant payload's JSON forms: the writer's members and time fractions, and the text
// reader's names, defaults and refusals.
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "quarnnode/payloads.hpp"

namespace quarn::quarnnode {
namespace {

// Scope and wrap_algorithm are not set, so the expected text also pins their defaults:
// single_content and the hpke_rfc9180 name. 1767225600 seconds is 2026-01-01T00:00:00Z, and the
// window ends 1.5 seconds later.
KeyGrantPayload content_grant() {
  KeyGrantPayload p;
  p.recipient_key_id = "r";
  p.content_sha256 = std::string(64, 'a');
  p.wrapped_dek_base64 = "AAAA";
  p.rizuror_version = 7;
  p.key_validity_window = {json::Timestamp{1767225600, 0}, json::Timestamp{1767225601, 500000000}};
  p.scope_id = "s";
  return p;
}

std::string text_of(const KeyGrantPayload& p) { return json::to_text(*json::to_value(p)); }

// Byte order decides close names: wrap_algorithm comes before wrapped_dek_base64 because an
// underscore sorts below the letter p. The same rule puts not_after before not_before inside the
// window.
TEST(KeyGrantForms, WrittenMembersInByteOrderWithoutAbsentOnes) {
  EXPECT_EQ(text_of(content_grant()),
            R"({"content_sha256":")" + std::string(64, 'a') +
                R"(","key_validity_window":{"not_after":"2026-01-01T00:00:01.500Z","not_before":"2026-01-01T00:00:00Z"},)"
                R"("recipient_key_id":"r","rizuror_version":7,"scope":"single_content","scope_id":"s",)"
                R"("wrap_algorithm":"hpke_rfc9180_base_x25519_aes_gcm","wrapped_dek_base64":"AAAA"})");
  // Turns the content grant into a stream grant by dropping the hash and setting the stream
  // members. Epoch 0 must still be written, since presence is what counts and not a nonzero value,
  // whereas the empty rotation_chain of the first grant was left out.
  KeyGrantPayload stream = content_grant();
  stream.content_sha256.reset();
  stream.stream_id = "st";
  stream.stream_epoch = 0;
  stream.rotation_chain = {"a", "b"};
  const std::string t = text_of(stream);
  EXPECT_NE(t.find(R"("rotation_chain":["a","b"])"), std::string::npos);
  EXPECT_NE(t.find(R"("stream_epoch":0,"stream_id":"st")"), std::string::npos);
  EXPECT_EQ(t.find("content_sha256"), std::string::npos);
}

// The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing. 2000 nanoseconds are
// 2 whole microseconds, so six digits do; 1500 are 1.5 microseconds and need all nine.
TEST(KeyGrantForms, WindowFractions) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "\"2026-01-01T00:00:00Z\""},
      {500000000, "\"2026-01-01T00:00:00.500Z\""},
      {2000, "\"2026-01-01T00:00:00.000002Z\""},
      {1500, "\"2026-01-01T00:00:00.000001500Z\""},
  };
  for (const auto& [nanos, expected] : cases) {
    KeyGrantPayload p = content_grant();
    p.key_validity_window.not_before = json::Timestamp{1767225600, nanos};
    const std::string t = text_of(p);
    EXPECT_NE(t.find(std::string("\"not_before\":") + expected), std::string::npos) << t;
  }
}

TEST(KeyGrantForms, ReadingNamesDefaultsAndRefusals) {
  // Has the required members except wrap_algorithm, which each caller adds. 01:00 at +01:00 is
  // midnight UTC, so not_before must read as 1767225600, and the version is the largest u32.
  const std::string base =
      R"("recipient_key_id":"r","wrapped_dek_base64":"","rizuror_version":4294967295,)"
      R"("key_validity_window":{"not_before":"2026-01-01T01:00:00+01:00","not_after":"2026-01-02T00:00:00Z"},)"
      R"("scope":"stream_epoch","scope_id":"s")";
  // The added text goes straight after the last member, so it has to begin with its own comma.
  auto read = [&](const std::string& more) { return json::decode<KeyGrantPayload>("{" + base + more + "}"); };
  auto p = read(R"(,"wrap_algorithm":"x25519_mlkem768_aes256_gcm_hkdf_sha256","content_sha256":null,"x":[1])");
  ASSERT_TRUE(p) << p.error().message();
  // An explicit null reads the same as an absent member, and an absent rotation_chain reads as an
  // empty list.
  EXPECT_FALSE(p->content_sha256);
  EXPECT_TRUE(p->rotation_chain.empty());
  EXPECT_EQ(p->rizuror_version, 4294967295u);
  EXPECT_EQ(p->key_validity_window.not_before, (json::Timestamp{1767225600, 0}));

  // Variant names are matched exactly, case included. With two choices the message joins them with
  // "or"; with four, as for scope below, it lists them after "expected one of".
  auto upper = read(R"(,"wrap_algorithm":"X25519_MLKEM768_AES256_GCM_HKDF_SHA256")");
  ASSERT_FALSE(upper);
  EXPECT_NE(upper.error().message().find("unknown variant `X25519_MLKEM768_AES256_GCM_HKDF_SHA256`, expected "
                                         "`hpke_rfc9180_base_x25519_aes_gcm` or `x25519_mlkem768_aes256_gcm_hkdf_sha256`"),
            std::string::npos)
      << upper.error().message();
  // Cuts the base just before its scope member and writes the rest anew. The search text includes
  // the colon so that it can only match `scope` and not `scope_id`; the comma before the cut is
  // kept and joins the two parts.
  auto tier = json::decode<KeyGrantPayload>(
      "{" + base.substr(0, base.find(R"("scope":)")) +
      R"("scope":"tier","scope_id":"s","wrap_algorithm":"hpke_rfc9180_base_x25519_aes_gcm"})");
  ASSERT_FALSE(tier);
  EXPECT_NE(tier.error().message().find("unknown variant `tier`, expected one of `single_content`, `group_member`, "
                                        "`subscription_tier`, `stream_epoch`"),
            std::string::npos)
      << tier.error().message();
  // Several required members are absent here; the one reported is recipient_key_id.
  auto missing = json::decode<KeyGrantPayload>(R"({"wrapped_dek_base64":"","rizuror_version":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `recipient_key_id`"), std::string::npos);
  // One above the u32 maximum, and one below zero. The text is written out in full because the
  // base already has a rizuror_version, and a second one could be refused as a duplicate, hiding
  // the range check. The other members are valid, so the version is the only reason to refuse.
  for (const char* version : {"4294967296", "-1"}) {
    auto bad = json::decode<KeyGrantPayload>(
        "{" + std::string(R"("recipient_key_id":"r","wrapped_dek_base64":"","rizuror_version":)") + version +
        R"(,"key_validity_window":{"not_before":"2026-01-01T00:00:00Z","not_after":"2026-01-02T00:00:00Z"},)"
        R"("scope":"stream_epoch","scope_id":"s","wrap_algorithm":"hpke_rfc9180_base_x25519_aes_gcm"})");
    EXPECT_FALSE(bad) << version;
  }
}

}  // namespace
}  // namespace quarn::quarnnode
