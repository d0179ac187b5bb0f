// The creation-ceremony store on PostgreSQL: statements, binders and the row decoder. The ids are
// declared COLLATE "C", so the listing's tie-break is bytewise as on SQLite.
#include <array>
#include <string>

#include "creation_ceremonies/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "creation_ceremonies/columns.hpp"

namespace quarn::creation_ceremonies {
namespace {

namespace domain = errors::domain;
namespace pg = store::pg;

}  // namespace

// The status word first, then the other columns in the stored order.
constexpr std::array<std::string_view, 14> kReadOrder = {
    "ceremony_status", "ceremony_id", "timestamp", "creator_agent_id", "creator_human_id", "wise_authority_id",
    "new_agent_id", "new_agent_name", "new_agent_purpose", "new_agent_description", "creation_justification",
    "expected_capabilities", "ethical_considerations", "template_profile_hash"};

// The explicit instantiation at the end needs this specialisation declared first, because the
// bodies take each statement, step name and decoder from it.
template <>
struct CeremonySql<engine::PostgresDialect> : store::rows::PgTable<domain::kCreationCeremonies>,
                                              store::rows::PgRowsOf<kCeremonyRow, kReadOrder> {
  // Step names are plain texts here, whereas the SQLite dialect gives kOpList as a
  // store::StepNames, so code shared by both dialects must accept either type.
  static constexpr std::string_view kOpRecordBegin = "begin tx";
  static constexpr std::string_view kOpRecordCommit = "commit";
  static constexpr std::string_view kOpGet = "get_ceremony";
  static constexpr std::string_view kOpList = "list_ceremonies";
  static constexpr std::string_view kOpUpdateStatus = "update_ceremony_status";

  // Values are bound by position, so $1 to $14 must follow the order of CEREMONY_COLUMNS, and a
  // new column needs a fifteenth placeholder. A repeated ceremony_id inserts no row and raises no
  // error, while other constraint failures still do.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn.creation_ceremonies (" CEREMONY_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
      "ON CONFLICT (ceremony_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " CEREMONY_COLUMNS " FROM quarnvorn.creation_ceremonies WHERE ceremony_id = $1";
  // The status is $1 and the id $2, the reverse of the argument order of update_status.
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn.creation_ceremonies SET ceremony_status = $1 WHERE ceremony_id = $2";
  // There is no SELECT at the front, so the listing has to supply it along with any condition,
  // order and limit.
  static constexpr std::string_view kListHead = CEREMONY_COLUMNS " FROM quarnvorn.creation_ceremonies";
};

// Stops the build when the SQL text and the row description drift apart.
static_assert(store::rows::lists_columns(kCeremonyRow.columns, CEREMONY_COLUMNS),
              "the select list is the described columns");

#undef CEREMONY_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::creation_ceremonies
