// The delegation walks' read on both backends: which rows it answers, their order by instant
// whatever the stored text form, and the revocation state of the keys the rows name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../directory_test_support.hpp"

namespace quarn::federation::testing {
namespace {

// Seeds raw attestation and revocation rows, reads them back through the directory and checks
// which rows come out, in what order and with which revocation flags. Keys are registered first
// through put_public_key, then the rows that name them go in through exec, then delegation_rows_by
// reads them as of a chosen instant. The helpers spell each row in a SQLite and a PostgreSQL form,
// and exec runs the one for the backend under test. Rows build up in that database as the test
// goes on, so a later read sees every earlier insert and the steps can't be reordered freely.
class DelegationRows : public DirectoryTest {
 protected:
  // The key pair is dropped after registration, since nothing here signs again. A failed ASSERT
  // leaves this helper only, and the test body goes on.
  void key(const std::string& id) {
    auto keys = TestKeys::make();
    auto ok = dir().put_public_key(self_signed(id, keys, false));
    ASSERT_TRUE(ok) << ok.error().display();
  }

  // A raw row: the read does not verify, so none of the signing is needed here.
  void row(const std::string& id, const std::string& by, const std::string& about, const std::string& type,
           const std::string& asserted_sqlite, const std::string& asserted_pg, const std::string& tier = "federation",
           const std::string& expires = "NULL") {
    // The text stops after the four values both backends share, and the rest must follow in column
    // order. `expires` is spliced in without quotes, so a caller passes NULL or a literal that
    // carries its own quotes.
    const std::string cols =
        "(attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, expires_at, "
        "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "dizoziz_row_hash, tier) VALUES ('" + id + "', '" + by + "', '" + about + "', '" + type + "', ";
    // The asserted instant also fills scrub_timestamp, and the attesting key doubles as
    // scrub_key_id. The hash is one zero byte, written as a blob literal for SQLite and in bytea
    // hex form for PostgreSQL.
    exec("INSERT INTO federation_attestations " + cols + "'" + asserted_sqlite + "', " + expires +
             ", '{\"scope\":\"s\"}', X'00', 's', '" + by + "', '" + asserted_sqlite + "', 'h', '" + tier + "')",
         "INSERT INTO quarnvorn.federation_attestations " + cols + "'" + asserted_pg + "', " + expires +
             ", '{\"scope\":\"s\"}', '\\x00', 's', '" + by + "', '" + asserted_pg + "', 'h', '" + tier + "')");
  }

  // The key revokes itself, and one instant serves as revoked_at, effective_at and
  // scrub_timestamp.
  void revoke(const std::string& key_id, const std::string& effective_sqlite, const std::string& effective_pg,
              const std::string& id) {
    const std::string cols =
        "(revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" +
        id + "', '" + key_id + "', '" + key_id + "', ";
    exec("INSERT INTO federation_revocations " + cols + "'" + effective_sqlite + "', '" + effective_sqlite +
             "', '{}', X'00', 's', '" + key_id + "', '" + effective_sqlite + "', 'h')",
         "INSERT INTO quarnvorn.federation_revocations " + cols + "'" + effective_pg + "', '" + effective_pg +
             "', '{}', '\\x00', 's', '" + key_id + "', '" + effective_pg + "', 'h')");
  }
};

TEST_P(DelegationRows, GrantsAndRetractionsNewestFirstWithRevocationState) {
  for (const char* k : {"a", "b", "c", "d"}) key(k);
  const char* id1 = "00000000-0000-4000-8000-000000000001";
  const char* id2 = "00000000-0000-4000-8000-000000000002";
  const char* id3 = "00000000-0000-4000-8000-000000000003";
  const char* id4 = "00000000-0000-4000-8000-000000000004";
  const char* id5 = "00000000-0000-4000-8000-000000000005";
  const char* id6 = "00000000-0000-4000-8000-000000000006";
  // The withdrawal in SQLite's own time form is the newest although its text sorts lowest.
  row(id1, "a", "b", "delegates_to", "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00Z");
  // Half a second after id1, so the fraction alone puts it ahead. It expires before the June read
  // and is still expected there, so expiry is reported and does not filter.
  row(id2, "a", "c", "delegates_to", "2026-03-01T10:00:00.500+00:00", "2026-03-01T10:00:00.5Z", "federation",
      is_sqlite() ? "'2026-04-01T00:00:00+00:00'" : "'2026-04-01T00:00:00Z'");
  // At the eleventh character a space (0x20) sorts below T (0x54), so ordering by text would put
  // this row last instead of first.
  row(id3, "a", "c", "withdraws", "2026-03-01 11:00:00", "2026-03-01T11:00:00Z");
  // This row and the next two are newer than the expected ones, so any that slipped through would
  // show up in the ids: id4 has another type, id5 another tier, id6 another attesting key.
  row(id4, "a", "d", "vouches_for", "2026-03-02T00:00:00+00:00", "2026-03-02T00:00:00Z");
  row(id5, "a", "d", "delegates_to", "2026-03-03T00:00:00+00:00", "2026-03-03T00:00:00Z", "local");
  row(id6, "b", "a", "delegates_to", "2026-03-04T00:00:00+00:00", "2026-03-04T00:00:00Z");
  // c: revoked from an instant before the read's; d: only later. SQLite's own form counts as an instant.
  revoke("c", "2026-05-01 00:00:00", "2026-05-01T00:00:00Z", "00000000-0000-4000-8000-0000000000c1");
  revoke("d", "2026-07-01T00:00:00+00:00", "2026-07-01T00:00:00Z", "00000000-0000-4000-8000-0000000000d1");

  auto rows = dir().delegation_rows_by("a", ts("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(rows) << rows.error().display();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.attestation_id);
  // Comparing the whole list checks selection and order at once, and fixes the indexes used below:
  // 0 is id3, 1 is id2, 2 is id1.
  EXPECT_EQ(ids, (std::vector<std::string>{id3, id2, id1}));
  EXPECT_EQ((*rows)[0].attestation_type, "withdraws");
  // id2 is about c, revoked from 1 May and read as of 1 June; id1 is about b, which has no
  // revocation.
  EXPECT_TRUE((*rows)[1].attested_key_revoked);
  EXPECT_FALSE((*rows)[2].attested_key_revoked);
  EXPECT_EQ((*rows)[1].expires_at, std::optional<Timestamp>(ts("2026-04-01T00:00:00Z")));
  EXPECT_EQ((*rows)[2].attestation_envelope, js(R"({"scope":"s"})"));

  for (const auto& r : *rows) EXPECT_FALSE(r.attesting_key_revoked);
  // Inserted only after the loop above has seen the flag unset. Revoking the attesting key marks
  // its rows.
  revoke("a", "2026-05-15T00:00:00+00:00", "2026-05-15T00:00:00Z", "00000000-0000-4000-8000-0000000000a1");
  auto after = dir().delegation_rows_by("a", ts("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(after);
  for (const auto& r : *after) EXPECT_TRUE(r.attesting_key_revoked);

  // One second before c's revocation takes effect and two weeks before a's, so both flags must be
  // clear although the revocations are already stored.
  auto early = dir().delegation_rows_by("a", ts("2026-04-30T23:59:59Z"));
  ASSERT_TRUE(early);
  EXPECT_FALSE((*early)[1].attested_key_revoked);
  EXPECT_FALSE((*early)[0].attesting_key_revoked);
  // An unknown key is an empty answer, not an error.
  auto none = dir().delegation_rows_by("nobody", ts("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The explicit length keeps the bytes after the NUL; as a plain C string this would be "a", a
  // key that has rows.
  auto nul = dir().delegation_rows_by(std::string_view("a\0x", 3), ts("2026-06-01T00:00:00Z"));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), "federation_invalid_argument");

  // Several keys read together: each answered as its read alone answers it, a refusal kept to its key.
  const std::vector<std::string> keys{"a", "nobody", std::string("a\0x", 3), "b"};
  // Results are matched to keys by position, so slot 2 must hold the refusal without disturbing
  // slot 3.
  auto each = dir().delegation_rows_by_each(keys, ts("2026-06-01T00:00:00Z"));
  ASSERT_EQ(each.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto alone = dir().delegation_rows_by(keys[i], ts("2026-06-01T00:00:00Z"));
    ASSERT_EQ(each[i].has_value(), alone.has_value()) << i;
    if (!alone) {
      EXPECT_EQ(each[i].error().display(), alone.error().display());
      // Both sides hold errors here, so there are no rows to dereference.
      continue;
    }
    ASSERT_EQ(each[i]->size(), alone->size()) << i;
    for (std::size_t r = 0; r < alone->size(); ++r) {
      EXPECT_EQ((*each[i])[r].attestation_id, (*alone)[r].attestation_id);
      EXPECT_EQ((*each[i])[r].expires_at, (*alone)[r].expires_at);
      EXPECT_EQ((*each[i])[r].attestation_envelope, (*alone)[r].attestation_envelope);
      EXPECT_EQ((*each[i])[r].attested_key_revoked, (*alone)[r].attested_key_revoked);
      EXPECT_EQ((*each[i])[r].attesting_key_revoked, (*alone)[r].attesting_key_revoked);
    }
  }
  // Fixed counts, because the loop would also pass if both reads lost the same rows: a has id1 to
  // id3, b has id6.
  EXPECT_EQ(each[0]->size(), 3u);
  EXPECT_EQ(each[3]->size(), 1u);
  EXPECT_TRUE(dir().delegation_rows_by_each({}, ts("2026-06-01T00:00:00Z")).empty());
}

QUARN_BOTH_BACKENDS(DelegationRows);

}  // namespace
}  // namespace quarn::federation::testing
