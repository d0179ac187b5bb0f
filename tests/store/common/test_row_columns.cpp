// The checks a table store's row description is held to when it is compiled: the select lists of
// its statements, the read orders of its dialects and the columns its record writer's members come
// from.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace quarn::store::rows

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

}  // namespace
}  // namespace quarn::store::rows
