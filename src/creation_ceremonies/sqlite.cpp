// The creation-ceremony store on SQLite: statements, binders and the row decoder. The timestamp is
// stored as RFC 3339 text in UTC with six fraction digits and "Z", so text order is time order.
#include <array>
#include <string>

#include "creation_ceremonies/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "creation_ceremonies/columns.hpp"

namespace quarn::creation_ceremonies {
namespace {

using store::SqliteRow;
namespace domain = errors::domain;

}  // namespace

// The fourteen columns are read in the stored order first (the status word parsed as it is
// read); the timestamp text is converted after, so a broken row reports its first unreadable
// column.
constexpr std::array<store::rows::Step, 15> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  return std::array<store::rows::Step, 15>{
      "ceremony_id", fetch("timestamp"), "creator_agent_id", "creator_human_id", "wise_authority_id",
      "new_agent_id", "new_agent_name", "new_agent_purpose", "new_agent_description", "creation_justification",
      "expected_capabilities", "ethical_considerations", "template_profile_hash", "ceremony_status",
      finish("timestamp")};
}();

template <>
struct CeremonySql<engine::SqliteDialect> : store::rows::SqliteTable<domain::kCreationCeremonies>,
                                            store::rows::SqliteRowsOf<kCeremonyRow, kReadSteps> {
  static constexpr std::string_view kOpRecordBegin = "record_ceremony begin";
  static constexpr std::string_view kOpRecordCommit = "record_ceremony commit";
  static constexpr std::string_view kOpGet = "get_ceremony query";
  static constexpr store::StepNames kOpList{"list_ceremonies prepare", "list_ceremonies query", "list_ceremonies row",
                                             true};
  static constexpr std::string_view kOpUpdateStatus = "update_ceremony_status exec";

  // Only a ceremony_id clash is skipped: a CHECK or NOT NULL failure is reported.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn_creation_ceremonies (" CEREMONY_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(ceremony_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " CEREMONY_COLUMNS " FROM quarnvorn_creation_ceremonies WHERE ceremony_id = ?1";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn_creation_ceremonies SET ceremony_status = ?1 WHERE ceremony_id = ?2";
  static constexpr std::string_view kListHead = CEREMONY_COLUMNS " FROM quarnvorn_creation_ceremonies";
};

static_assert(store::rows::lists_columns(kCeremonyRow.columns, CEREMONY_COLUMNS),
              "the select list is the described columns");

#undef CEREMONY_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::creation_ceremonies
