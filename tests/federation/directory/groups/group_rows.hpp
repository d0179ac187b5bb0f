// Rows the family, community and write-scope tests stand on: key rows, occurrence bindings and
// their revocations put in place by plain SQL (the rules under test only read them), and records
// built in one line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../directory_test_support.hpp"

namespace quarn::federation::testing {

// Adds row builders to DirectoryTest. Each SQL builder assembles one row and hands exec two
// statements, the first for SQLite and the second for PostgreSQL with its quarnvorn schema. Texts
// are spliced between single quotes as they are, so ids passed in must not contain one.
class GroupTest : public DirectoryTest {
 protected:
  // A federation_keys row with the given identity_type.
  void put_key(const std::string& key_id, const std::string& identity_type = "agent") {
    const std::string columns =
        "(key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) ";
    // The row is cut in two around the binary column, whose literal differs by backend: X'00' for
    // SQLite and '\x00' for PostgreSQL. The key also names itself as scrub_key_id, so callers need
    // not supply a second key.
    const std::string head = "VALUES ('" + key_id + "', 'ed', 'hybrid', '" + identity_type + "', 'ref', " +
                             "'2026-01-01T00:00:00Z', '{}', ";
    const std::string tail = ", 'sig', '" + key_id + "', '2026-01-01T00:00:00Z', 'h')";
    exec("INSERT INTO federation_keys " + columns + head + "X'00'" + tail,
         "INSERT INTO quarnvorn.federation_keys " + columns + head + "'\\x00'" + tail);
  }

  // An occurrence binding (both keys must have rows); valid_until NULL when absent.
  void put_binding(const std::string& identity, const std::string& occurrence, const std::string& asserted_at,
                   std::optional<std::string> valid_until = std::nullopt) {
    // The quotes are added together with the value, because NULL has to stand bare; inside quotes
    // it would be stored as a text.
    const std::string until = valid_until ? "'" + *valid_until + "'" : "NULL";
    const std::string values = "('" + identity + "', '" + occurrence + "', 'server', NULL, '" + asserted_at + "', " +
                               until + ", 'h', NULL, NULL)";
    const std::string columns =
        "(identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
        "dizoziz_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64) VALUES ";
    exec("INSERT INTO federation_identity_occurrences " + columns + values,
         "INSERT INTO quarnvorn.federation_identity_occurrences " + columns + values);
  }

  // The one instant fills both revoked_at and effective_at. The binding row itself is left in
  // place, so lookups must consult this table to see the revocation.
  void revoke_binding(const std::string& identity, const std::string& occurrence, const std::string& effective_at) {
    const std::string values = "('" + identity + "', '" + occurrence + "', '" + effective_at + "', '" + effective_at +
                               "', NULL, '[]', 'h')";
    const std::string columns =
        "(identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, dizoziz_row_hash) VALUES ";
    exec("INSERT INTO federation_identity_occurrence_revocations " + columns + values,
         "INSERT INTO quarnvorn.federation_identity_occurrence_revocations " + columns + values);
  }

  // Builds a record without storing it. Member order and repeated ids are kept, as some tests
  // depend on both. The hash text "supplied" is a marker: the round-trip test checks that storing
  // replaces it.
  static Family family(const std::string& id, std::vector<std::string> member_ids) {
    Family f;
    f.family_key_id = id;
    f.family_name = "family " + id;
    for (auto& m : member_ids) f.members.push_back(FamilyMember{std::move(m), ts("2026-02-01T00:00:00Z"), std::nullopt});
    f.founded_at = ts("2026-01-15T10:00:00Z");
    f.consensus_protocol = "majority";
    f.dizoziz_row_hash = "supplied";
    return f;
  }

  // Like family(), but with an optional policy: without policy_json the policy_blob stays unset,
  // which differs from holding a JSON null.
  static Community community(const std::string& id, std::vector<std::string> member_ids,
                             std::optional<std::string> policy_json = std::nullopt) {
    Community c;
    c.community_key_id = id;
    c.community_name = "community " + id;
    for (auto& m : member_ids) {
      c.members.push_back(CommunityMember{std::move(m), ts("2026-02-01T00:00:00Z"), std::nullopt});
    }
    c.founded_at = ts("2026-01-15T10:00:00Z");
    c.consensus_protocol = "quorum:2/3";
    if (policy_json) c.policy_blob = js(*policy_json);
    c.dizoziz_row_hash = "supplied";
    return c;
  }

  // ASSERT leaves only this helper, not the test that called it, so a failed put is reported while
  // the test body runs on.
  void must_put(Family f) {
    auto r = dir().put_family(std::move(f));
    ASSERT_TRUE(r) << r.error().display();
  }
  void must_put(Community c) {
    auto r = dir().put_community(std::move(c));
    ASSERT_TRUE(r) << r.error().display();
  }
};

}  // namespace quarn::federation::testing
