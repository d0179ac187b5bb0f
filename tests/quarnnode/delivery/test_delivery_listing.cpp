// The delivery listing over stored rows on both backends, written behind the store's back: every
// listing is compared with the record writer's text for the records the rows hold (or with the
// failure a row must give). The rows mix the forms the put writes (plain ASCII texts, BLOBs) with
// others (non-ASCII, escapes, SQLite's other time forms, columns of another storage class), and
// repeat or vary the announcement hash and the instant between rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../../support/backend_fixture.hpp"
#include "json/time.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarnnode/delivery/attestation.hpp"
#include "quarnnode/delivery/store.hpp"
#include "store/common/time.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode::delivery {
namespace {

constexpr const char* kAnnouncement = "0000000d-0000-4000-8000-00000000000a";

crypto::Bytes bytes_of(std::size_t n, std::uint8_t seed) {
  crypto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 29);
  return b;
}

// A row to store: its texts as stored, its bytes, and the instant (RFC 3339, UTC).
struct Row {
  std::string peer;
  std::string pubkey;
  std::string at;  // RFC 3339 with "Z"
  std::string transport = "tcp_tls";
  crypto::Bytes hash = bytes_of(32, 7);
  crypto::Bytes signature = bytes_of(64, 3);
  std::optional<crypto::Bytes> pqc;
};

// The record a stored row holds.
DeliveryAttestation record_of(const Row& r) {
  DeliveryAttestation a;
  a.announcement_id = kAnnouncement;
  a.announcement_canonical_hash_base64 = crypto::base64_encode(r.hash);
  a.peer_key_id = r.peer;
  a.peer_pubkey_ed25519_base64 = r.pubkey;
  a.received_at = *json::parse_rfc3339(r.at);
  a.transport_id = *parse_delivery_transport(r.transport);
  a.signature_classical_base64 = crypto::base64_encode(r.signature);
  if (r.pqc) a.signature_pqc_base64 = crypto::base64_encode(*r.pqc);
  return a;
}

std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

class DeliveryListingTest : public quarn::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (sqlite()) {
      exec(std::string("INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, "
                       "subject_kind, author_id, payload, submitted_at, signature, signing_key_id, dizoziz_row_hash) "
                       "VALUES ('") + kAnnouncement + "', 'proposal', 'd', 'en', 'note', 'a', '{}', "
                       "'2026-01-01T00:00:00.000000Z', 's', 'a', 's')",
           "");
    } else {
      exec("", std::string("INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, "
                           "subject_kind, author_id, payload, payload_text, submitted_at, signature, signing_key_id, "
                           "dizoziz_row_hash) VALUES ('") + kAnnouncement + "', 'proposal', 'd', 'en', 'note', 'a', "
                           "'{}', '{}', '2026-01-01T00:00:00Z', 's', 'a', 's')");
    }
  }

  std::string blob(const crypto::Bytes& b) const {
    return sqlite() ? "X'" + crypto::hex_encode(b) + "'" : "'\\x" + crypto::hex_encode(b) + "'::bytea";
  }

  // Stores `r`; on SQLite `at_sql` replaces the instant's text (an expression) when given.
  void store(const Row& r, const std::string& at_sql = "") {
    // SQLite keeps the instant with six fraction digits and "Z".
    std::string at = at_sql;
    if (at.empty()) at = sqlite() ? sql_text(format_sqlite_text(r.at)) : sql_text(r.at);
    const std::string sql =
        std::string(" (announcement_id, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, "
                    "received_at, transport_id, signature_classical, signature_pqc, signature_verified, "
                    "dizoziz_row_hash) VALUES ('") +
        kAnnouncement + "', " + blob(r.hash) + ", " + sql_text(r.peer) + ", " + sql_text(r.pubkey) + ", " + at + ", " +
        sql_text(r.transport) + ", " + blob(r.signature) + ", " + (r.pqc ? blob(*r.pqc) : "NULL") + ", " +
        (sqlite() ? "1" : "TRUE") + ", 'h')";
    exec("INSERT INTO quarnnode_federation_delivery_attestations" + sql,
         "INSERT INTO quarnnode.federation_delivery_attestations" + sql);
  }

  static std::string format_sqlite_text(const std::string& rfc3339) {
    const json::Timestamp t = *json::parse_rfc3339(rfc3339);
    return format_sqlite_time(t.to_sys_micros());
  }

  // A change past the table's CHECKs (as a foreign writer could make it) of the row of `peer`.
  void tamper(const std::string& sqlite_set, const std::string& pg_set, const std::string& peer) {
    if (sqlite()) {
      exec("PRAGMA ignore_check_constraints = ON; UPDATE quarnnode_federation_delivery_attestations SET " + sqlite_set +
               " WHERE peer_key_id = " + sql_text(peer) + "; PRAGMA ignore_check_constraints = OFF;",
           "");
    } else {
      exec("", "DO $$ DECLARE c text; BEGIN FOR c IN SELECT conname FROM pg_constraint WHERE conrelid = "
               "'quarnnode.federation_delivery_attestations'::regclass AND contype = 'c' LOOP EXECUTE "
               "format('ALTER TABLE quarnnode.federation_delivery_attestations DROP CONSTRAINT %I', c); END LOOP; "
               "END $$; UPDATE quarnnode.federation_delivery_attestations SET " + pg_set +
               " WHERE peer_key_id = " + sql_text(peer));
    }
  }

  Result<std::string, NodeStoreError> list(std::string_view id = kAnnouncement) {
    return engine::with_store<Store>(backend_, [&](auto& s) { return s.list(id); });
  }
};

// The rows in listing order (newest first, equal instants by peer key id bytewise).
std::vector<Row> listed_rows() {
  std::vector<Row> rows;
  auto add = [&](std::string peer, std::string pubkey, std::string at) {
    Row r;
    r.peer = std::move(peer);
    r.pubkey = std::move(pubkey);
    r.at = std::move(at);
    rows.push_back(std::move(r));
    return &rows.back();
  };
  add("peer-a", "MCowBQYDK2VwAyEAplain", "2026-05-27T10:00:00.123456Z");
  // Equal instants: bytewise order of the key ids ("B" < "a" < "b" < "é").
  add("B-peer", "k", "2026-05-27T09:00:00.5Z");
  add("a-peer", "", "2026-05-27T09:00:00.5Z")->hash = bytes_of(32, 200);  // another hash between equal ones
  add("b-peer", "k", "2026-05-27T09:00:00.5Z");
  add("\xC3\xA9-peer", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x91", "2026-05-27T09:00:00.5Z");
  add("quote\"back\\slash", "tab\there bell\x07 del\x7F", "2026-05-27T08:00:00Z")->transport = "reticulum";
  Row* pqc = add("pqc-peer", std::string(1000, 'K'), "2026-05-27T07:59:59.999Z");
  pqc->pqc = bytes_of(3309, 91);
  pqc->transport = "http_over_tls";
  Row* other = add("other-peer", "k", "1970-01-01T00:00:00.000001Z");
  other->transport = "other";
  other->hash = crypto::Bytes(32, 0);
  other->signature = crypto::Bytes(64, 0xFF);
  add(std::string(300, 'p'), "k", "1969-12-31T23:59:59Z");
  return rows;
}

TEST_P(DeliveryListingTest, AnEmptyListingIsAnEmptyArray) {
  auto text = list();
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "[]");
}

TEST_P(DeliveryListingTest, StoredRowsListAsTheRecordWriterWritesThem) {
  const std::vector<Row> rows = listed_rows();
  // Stored out of listing order.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) store(*it);
  std::vector<DeliveryAttestation> records;
  for (const auto& r : rows) records.push_back(record_of(r));
  const std::string expected = write_delivery_attestations_json(records);
  auto text = list();
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, expected);
  // Any spelling of the id lists the same text.
  for (const char* spelling : {"0000000D-0000-4000-8000-00000000000A", "{0000000d-0000-4000-8000-00000000000a}",
                               "urn:uuid:0000000d-0000-4000-8000-00000000000a", "0000000d000040008000" "00000000000a"}) {
    auto again = list(spelling);
    ASSERT_TRUE(again) << spelling << ": " << again.error().display();
    EXPECT_EQ(*again, expected) << spelling;
  }
  // Another announcement has none.
  auto none = list("0000000d-0000-4000-8000-00000000000b");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "[]");
}

// The key id and public key texts of every length around the steps the row writer copies short
// texts in (bytes, halves, words, then the general writer), clean or with one byte to escape, a
// byte above 0x7F or DEL at the first, a middle or the last place: each lists as the record writer
// writes it.
TEST_P(DeliveryListingTest, ShortKeyTextsOfEveryLengthListAsTheRecordWriterWritesThem) {
  std::vector<Row> rows;
  for (std::size_t n = 0; n <= 18; ++n) {
    std::string clean;
    for (std::size_t i = 0; i < n; ++i) clean.push_back(static_cast<char>('a' + i));
    std::vector<std::string> texts = {clean};
    for (const char* odd : {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9"}) {
      for (std::size_t at : {std::size_t{0}, n / 2, n == 0 ? 0 : n - 1}) {
        if (n == 0) continue;
        std::string t = clean;
        t.replace(at, 1, odd);
        texts.push_back(t);
      }
    }
    for (const auto& t : texts) {
      Row r;
      // Key ids are the row's key within the announcement: the text itself, made unique.
      r.peer = t + "#" + std::to_string(rows.size());
      r.pubkey = t;
      r.at = "2026-05-27T10:00:00.123456Z";
      rows.push_back(r);
      Row keyed;
      keyed.peer = t;
      keyed.pubkey = "k" + std::to_string(rows.size());
      keyed.at = "2026-05-27T09:00:00Z";
      if (std::none_of(rows.begin(), rows.end(), [&](const Row& o) { return o.peer == t; })) rows.push_back(keyed);
    }
  }
  for (const auto& r : rows) store(r);
  // The listing's order: newest first, equal instants by key id bytewise.
  std::vector<Row> ordered = rows;
  std::stable_sort(ordered.begin(), ordered.end(), [](const Row& a, const Row& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.peer < b.peer;
  });
  std::vector<DeliveryAttestation> records;
  for (const auto& r : ordered) records.push_back(record_of(r));
  auto text = list();
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, write_delivery_attestations_json(records));
}

TEST_P(DeliveryListingTest, AnIdThatIsNoUuidFailsAsTheParserSays) {
  for (const char* text : {"", "0000000d-0000-4000-8000-00000000000", "0000000d-0000-4000-8000_00000000000a",
                           "0000000g-0000-4000-8000-00000000000a", "0000000d-0000-4000-8000-00000000000a "}) {
    auto got = list(text);
    ASSERT_FALSE(got) << text;
    auto parsed = util::parse_uuid(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(got.error().display(), "invalid argument: id parse: " + parsed.error() + " (id=" + text +
                                         ") \xE2\x80\x94 expected UUID");
  }
}

// A bad row fails the whole listing, whichever rows come before and after it.
struct BadRow {
  const char* name;
  const char* sqlite_set;  // null: not possible on SQLite
  const char* pg_set;      // null: not possible on PostgreSQL
  const char* message;     // on SQLite; the PostgreSQL text when `pg_message` is null
  const char* pg_message = nullptr;
};

TEST_P(DeliveryListingTest, ABadStoredRowFailsTheListingWithItsText) {
  const BadRow cases[] = {
      {"hash of 31 bytes", "announcement_canonical_hash = substr(announcement_canonical_hash, 1, 31)",
       "announcement_canonical_hash = substring(announcement_canonical_hash from 1 for 31)",
       "backend: stored canonical_hash not 32 bytes"},
      {"hash of 33 bytes", "announcement_canonical_hash = CAST(announcement_canonical_hash || X'00' AS BLOB)",
       "announcement_canonical_hash = announcement_canonical_hash || '\\x00'::bytea",
       "backend: stored canonical_hash not 32 bytes"},
      {"transport in upper case", "transport_id = 'TCP_TLS'", "transport_id = 'TCP_TLS'",
       "backend: unknown transport_id from DB: TCP_TLS"},
      {"empty transport", "transport_id = ''", "transport_id = ''", "backend: unknown transport_id from DB: "},
      {"hash of 31 bytes and a bad transport", "announcement_canonical_hash = X'00', transport_id = 'x'",
       "announcement_canonical_hash = '\\x00'::bytea, transport_id = 'x'",
       "backend: stored canonical_hash not 32 bytes"},
      {"bad transport and a bad instant", "transport_id = 'x', received_at = 'yesterday'", nullptr,
       "backend: unknown transport_id from DB: x"},
      {"public key as a BLOB", "peer_pubkey_ed25519_base64 = CAST(peer_pubkey_ed25519_base64 AS BLOB)", nullptr,
       "invalid argument: list_delivery_attestations collect: Invalid column type Blob at index: 3, name: "
       "peer_pubkey_ed25519_base64"},
      {"key id not UTF-8", "peer_key_id = CAST(X'70FF' AS TEXT)", nullptr,
       "invalid argument: list_delivery_attestations collect: Conversion error from type Text at index: 2, invalid "
       "utf-8 sequence of 1 bytes from index 1"},
      {"hash as TEXT", "announcement_canonical_hash = 'abc'", nullptr,
       "invalid argument: list_delivery_attestations collect: Invalid column type Text at index: 1, name: "
       "announcement_canonical_hash"},
      {"post-quantum signature as TEXT", "signature_pqc = 'abc'", nullptr,
       "invalid argument: list_delivery_attestations collect: Invalid column type Text at index: 7, name: signature_pqc"},
      {"classical signature NULL-free but an INTEGER", "signature_classical = 7", nullptr,
       "invalid argument: list_delivery_attestations collect: Invalid column type Integer at index: 6, name: "
       "signature_classical"},
      // PostgreSQL: an instant the decoder refuses, in a row read after rows of the usual shape.
      {"infinite instant", nullptr, "received_at = 'infinity'",
       "backend: list_delivery_attestations: decode column received_at: timestamp is infinite"},
      {"instant before every other, infinite", nullptr, "received_at = '-infinity'",
       "backend: list_delivery_attestations: decode column received_at: timestamp is infinite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* set = sqlite() ? c.sqlite_set : c.pg_set;
    if (!set) continue;
    exec("DELETE FROM quarnnode_federation_delivery_attestations", "DELETE FROM quarnnode.federation_delivery_attestations");
    const std::vector<Row> rows = listed_rows();
    for (const auto& r : rows) store(r);
    // A row in the middle of the listing.
    tamper(set, set, rows[3].peer);
    auto got = list();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().display(), sqlite() || !c.pg_message ? c.message : c.pg_message);
  }
}

TEST_P(DeliveryListingTest, SqlitesOtherTimeFormsAreReadInFull) {
  if (!sqlite()) GTEST_SKIP() << "a text column of SQLite only";
  struct Case {
    const char* stored;
    const char* listed;  // null: the listing fails with "datetime parse: ..."
  };
  const Case cases[] = {
      {"2026-05-27 10:00:00.5", "2026-05-27T10:00:00.500Z"},
      {"2026-05-27T10:00:00Z", "2026-05-27T10:00:00Z"},
      {"2026-05-27T10:00:00.000000Z", "2026-05-27T10:00:00Z"},
      {"2026-05-27T10:00:00.120000Z", "2026-05-27T10:00:00.120Z"},
      {"2026-05-27T10:00:00.000001Z", "2026-05-27T10:00:00.000001Z"},
      {"2026-02-29T10:00:00.000000Z", nullptr},  // not a leap year: read in full, and refused
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    exec("DELETE FROM quarnnode_federation_delivery_attestations", "");
    Row r;
    r.peer = "peer-a";
    r.pubkey = "k";
    r.at = "2026-01-01T00:00:00Z";
    store(r, sql_text(c.stored));
    auto got = list();
    if (!c.listed) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().display().rfind("backend: datetime parse: ", 0), 0u) << got.error().display();
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    r.at = c.listed;
    const DeliveryAttestation one[] = {record_of(r)};
    EXPECT_EQ(*got, write_delivery_attestations_json(one));
  }
}

// The SQLite listing does not read the id back (every listed row's id is the id asked for): a row
// whose id is stored as a BLOB of the same bytes, or in another spelling, is no row of the
// announcement and is not listed, as the statement's comparison under the binary collation says.
TEST_P(DeliveryListingTest, OnlyRowsStoringTheIdTextItselfAreListed) {
  if (!sqlite()) GTEST_SKIP() << "a text column of SQLite only";
  const std::vector<Row> rows = listed_rows();
  for (const auto& r : rows) store(r);
  exec("PRAGMA foreign_keys = OFF; UPDATE quarnnode_federation_delivery_attestations SET announcement_id = "
       "CAST(announcement_id AS BLOB) WHERE peer_key_id = " + sql_text(rows[1].peer) +
       "; UPDATE quarnnode_federation_delivery_attestations SET announcement_id = upper(announcement_id) WHERE "
       "peer_key_id = " + sql_text(rows[2].peer) + "; PRAGMA foreign_keys = ON;",
       "");
  std::vector<DeliveryAttestation> records;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 1 && i != 2) records.push_back(record_of(rows[i]));
  }
  auto text = list();
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, write_delivery_attestations_json(records));
}

TEST_P(DeliveryListingTest, RowsOfOneInstantTextAndTheRowsAfterThemListAsEachAlone) {
  if (!sqlite()) GTEST_SKIP() << "a text column of SQLite only";
  // Rows listed one after the other, each with the text it is stored with: every text must list as
  // it does in a listing of its row alone, whatever text came before it.
  struct Step {
    const char* peer;
    const char* stored;
  };
  struct Case {
    const char* name;
    std::vector<Step> rows;  // in listing order (newest first)
  };
  const Case cases[] = {
      {"one text three times", {{"a", "2026-05-27T10:00:00.500000Z"}, {"b", "2026-05-27T10:00:00.500000Z"},
                                {"c", "2026-05-27T10:00:00.500000Z"}}},
      {"another form between texts of the form",
       {{"a", "2026-05-27T11:00:00.500000Z"}, {"b", "2026-05-27 10:00:00.5"}, {"c", "2026-05-26T10:00:00.500000Z"}}},
      {"texts one digit apart", {{"a", "2026-05-27T10:00:00.000001Z"}, {"b", "2026-05-27T10:00:00.000000Z"},
                                 {"c", "2026-05-27T09:00:00.120000Z"}, {"d", "2026-05-27T09:00:00.120000Z"}}},
      {"a bad text of the form's length after good ones",
       {{"a", "2026-05-27T10:00:00.000000Z"}, {"b", "2026-05-27T10:00:00.000000Z"}, {"c", "2026-02-29T10:00:00.000000Z"}}},
      {"an empty text after good ones", {{"a", "2026-05-27T10:00:00.000000Z"}, {"b", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing of each row alone.
    std::vector<Result<std::string, NodeStoreError>> alone;
    std::vector<Row> rows;
    for (const auto& step : c.rows) {
      exec("DELETE FROM quarnnode_federation_delivery_attestations", "");
      Row r;
      r.peer = step.peer;
      r.pubkey = "k";
      r.at = "2026-01-01T00:00:00Z";
      store(r, sql_text(step.stored));
      alone.push_back(list());
      rows.push_back(r);
    }
    exec("DELETE FROM quarnnode_federation_delivery_attestations", "");
    for (std::size_t i = 0; i < rows.size(); ++i) store(rows[i], sql_text(c.rows[i].stored));
    auto together = list();
    std::string expected = "[";
    std::optional<NodeStoreError> first_error;
    for (const auto& one : alone) {
      if (!one) {
        first_error = one.error();
        break;
      }
      if (expected.size() > 1) expected += ',';
      expected += one->substr(1, one->size() - 2);
    }
    expected += ']';
    if (first_error) {
      ASSERT_FALSE(together) << *together;
      EXPECT_EQ(together.error().display(), first_error->display());
    } else {
      ASSERT_TRUE(together) << together.error().display();
      EXPECT_EQ(*together, expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DeliveryListingTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quarn::quarnnode::delivery
