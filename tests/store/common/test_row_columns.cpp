// The checks a table store's row description is held to when it is compiled: the select lists of
// its statements, the read orders of its dialects and the columns its record writer's members come
// from.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/time.hpp"
#include "store/common/row_columns.hpp"

namespace quarn::store::rows {
namespace {

struct Note {
  std::string note_id;
  std::optional<std::string> body;
  json::Timestamp updated_at;
  std::int32_t hits = 0;
};

// A row described by name, with column groups (a signed, hashed record).
struct Stamp {
  std::string stamp_id;
  std::vector<std::string> witnesses;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  json::Timestamp scrub_timestamp;
  std::optional<json::Timestamp> pqc_completed_at;
  std::string dizoziz_row_hash;
  std::string tier = "local";
};

}  // namespace
}  // namespace quarn::store::rows

template <>
struct quarn::json::Describe<quarn::store::rows::Stamp> {
  using T = quarn::store::rows::Stamp;
  static constexpr auto def = json::record<T>(
      "Stamp", json::field("stamp_id", &T::stamp_id), json::field("witnesses", &T::witnesses),
      json::field("scrub_signature_classical", &T::scrub_signature_classical),
      json::field("scrub_signature_pqc", &T::scrub_signature_pqc), json::field("scrub_key_id", &T::scrub_key_id),
      json::field("scrub_timestamp", &T::scrub_timestamp), json::field("pqc_completed_at", &T::pqc_completed_at),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash),
      json::field("tier", &T::tier, json::kDefault | json::kSkipIfDefault));
};

template <>
struct quarn::json::Describe<quarn::store::rows::Note> {
  using T = quarn::store::rows::Note;
  static constexpr auto def =
      json::record<T>("Note", json::field("note_id", &T::note_id), json::field("body", &T::body),
                      json::field("updated_at", &T::updated_at), json::field("hits", &T::hits, json::kDefault));
};

namespace quarn::store::rows {
namespace {

// Stored in another order than the record's members, one column named apart from its member.
constexpr auto kNoteRow = describe("notes", "updated_at", "note_id", col<Text>("note_id", &Note::note_id),
                                   col<Int32>("hits", &Note::hits), col<OptText>("body_text", &Note::body),
                                   col<Time>("updated_at", &Note::updated_at));

TEST(RowColumns, SelectListsMustNameTheColumnsInOrder) {
  struct Case {
    const char* list;
    const char* prefix;
    bool ok;
  };
  const Case cases[] = {
      {"note_id, hits, body_text, updated_at", "", true},
      {"n.note_id, n.hits, n.body_text, n.updated_at", "n.", true},
      {"note_id, body_text, hits, updated_at", "", false},
      {"note_id, hits, body_text", "", false},
      {"note_id, hits, body_text, updated_at, extra", "", false},
      {"note_id,hits, body_text, updated_at", "", false},
      {"note_id, hits, body_text, updated_at_2", "", false},
      {"note_id, n.hits, n.body_text, n.updated_at", "n.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lists_columns(kNoteRow.columns, c.list, c.prefix), c.ok) << c.list;
}

TEST(RowColumns, ReadOrdersMustReadEveryColumnOnce) {
  EXPECT_TRUE(covers_once(kNoteRow.columns, std::array<Step, 4>{"note_id", "hits", "body_text", "updated_at"}));
  EXPECT_TRUE(covers_once(kNoteRow.columns, std::array<Step, 5>{"note_id", fetch("updated_at"), "hits", "body_text",
                                                                finish("updated_at")}));
  // A finish before its fetch, a column read twice, a column left out, a name that is no column.
  EXPECT_FALSE(covers_once(kNoteRow.columns, std::array<Step, 5>{"note_id", finish("updated_at"), "hits",
                                                                 "body_text", fetch("updated_at")}));
  EXPECT_FALSE(covers_once(kNoteRow.columns, std::array<Step, 5>{"note_id", "hits", "hits", "body_text",
                                                                 "updated_at"}));
  EXPECT_FALSE(covers_once(kNoteRow.columns, std::array<Step, 3>{"note_id", "hits", "body_text"}));
  EXPECT_FALSE(covers_once(kNoteRow.columns, std::array<Step, 4>{"note_id", "hits", "body", "updated_at"}));
}

TEST(RowColumns, WrittenMembersComeFromTheColumnsThatFillThem) {
  // The record writer's order, whatever the stored order is.
  EXPECT_EQ((WrittenField<kNoteRow, 0>::column), 0u);
  EXPECT_EQ((WrittenField<kNoteRow, 1>::column), 2u);
  EXPECT_EQ((WrittenField<kNoteRow, 2>::column), 3u);
  EXPECT_EQ((WrittenField<kNoteRow, 3>::column), 1u);
  EXPECT_EQ(member_column(kNoteRow.columns, &Note::hits), 1u);
  EXPECT_EQ(column_index(kNoteRow.columns, "body"), kNoColumn);
  EXPECT_EQ(column_index(kNoteRow.columns, "body_text"), 2u);
}

// Its groups flattened in place; the hash column last but one, the tier after it.
constexpr auto kStampRow =
    describe(col<Text>("stamp_id", &Stamp::stamp_id),
             col<StringList>("witnesses", &Stamp::witnesses).at(1).refused_as("witnesses deserialize: "),
             scrub_signature_columns<Stamp>(), row_hash_column<Stamp>(), col<Text>("tier", &Stamp::tier));

TEST(RowColumns, ColumnGroupsAreFlattenedInTheGivenOrder) {
  static_assert(count_of<kStampRow> == 9);
  static_assert(std::is_same_v<record_of<kStampRow>, Stamp>);
  EXPECT_TRUE(lists_columns(kStampRow,
                            "stamp_id, witnesses, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
                            "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, tier"));
  EXPECT_TRUE(names_once(kStampRow, std::array<std::string_view, 9>{
                                        "tier", "dizoziz_row_hash", "pqc_completed_at", "scrub_timestamp",
                                        "scrub_key_id", "scrub_signature_pqc", "scrub_signature_classical",
                                        "witnesses", "stamp_id"}));
  EXPECT_FALSE(names_once(kStampRow, std::array<std::string_view, 2>{"tier", "tier"}));
  // A column keeps its own failure position and refusal text; the others have none.
  EXPECT_EQ(std::get<1>(kStampRow).sqlite_position, 1);
  EXPECT_EQ(std::get<1>(kStampRow).pg_refusal, "witnesses deserialize: ");
  EXPECT_EQ(std::get<0>(kStampRow).sqlite_position, -1);
  EXPECT_TRUE(std::get<7>(kStampRow).pg_refusal.empty());
  static_assert(std::is_same_v<column_t<kStampRow, 5>::codec, Time>);
  static_assert(std::is_same_v<column_t<kStampRow, 6>::codec, OptTime>);
}

TEST(RowColumns, WrittenFieldsOfEitherFormFollowTheRecordWriter) {
  EXPECT_EQ((WrittenField<kStampRow, 0>::column), 0u);
  EXPECT_EQ((WrittenField<kStampRow, 8>::column), 8u);
  static_assert(std::is_same_v<WrittenField<kStampRow, 1>::codec, StringList>);
  static_assert(std::is_same_v<WrittenField<kNoteRow, 1>::member_type, std::optional<std::string>>);
}

}  // namespace
}  // namespace quarn::store::rows
