// The creation-ceremony store on SQLite: statements, binders and the row decoder. The timestamp is
// stored as RFC 3339 text in UTC with six fraction digits and "Z", so text order is time order.
#include <string>

#include "creation_ceremonies/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/named_columns.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "util/fmt.hpp"

namespace quarn::creation_ceremonies {
namespace {

using store::SqliteRow;
namespace domain = errors::domain;

#define CEREMONY_COLUMNS                                                                                   \
  "ceremony_id, timestamp, creator_agent_id, creator_human_id, wise_authority_id, new_agent_id, "         \
  "new_agent_name, new_agent_purpose, new_agent_description, creation_justification, expected_capabilities, " \
  "ethical_considerations, template_profile_hash, ceremony_status"

}  // namespace

template <>
struct CeremonySql<engine::SqliteDialect> : store::rows::SqliteTable<domain::kCreationCeremonies> {
  static constexpr std::string_view kOpRecordBegin = "record_ceremony begin";
  static constexpr std::string_view kOpRecordCommit = "record_ceremony commit";
  static constexpr std::string_view kOpGet = "get_ceremony query";
  static constexpr std::string_view kOpList = "list_ceremonies query";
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

  // The fourteen columns are read in the stored order first; the status word and the timestamp
  // text are converted after, so a broken row reports its first unreadable column.
  static Result<CreationCeremony, TableStoreError> decode(SqliteRow& row) {
    const store::SqliteNamedColumns c(row, domain::kCreationCeremonies);
    CreationCeremony out;
    std::string timestamp;
    std::string status;
    const std::pair<std::string_view, std::string*> texts[] = {
        {"ceremony_id", &out.ceremony_id}, {"timestamp", &timestamp},
        {"creator_agent_id", &out.creator_agent_id}, {"creator_human_id", &out.creator_human_id},
        {"wise_authority_id", &out.wise_authority_id}, {"new_agent_id", &out.new_agent_id},
        {"new_agent_name", &out.new_agent_name}, {"new_agent_purpose", &out.new_agent_purpose}};
    for (const auto& [name, into] : texts) {
      auto v = c.text(name);
      if (!v) return fail(std::move(v.error()));
      *into = std::move(*v);
    }
    auto description = c.opt_text("new_agent_description");
    if (!description) return fail(std::move(description.error()));
    auto justification = c.text("creation_justification");
    if (!justification) return fail(std::move(justification.error()));
    auto capabilities = c.opt_text("expected_capabilities");
    if (!capabilities) return fail(std::move(capabilities.error()));
    auto considerations = c.text("ethical_considerations");
    if (!considerations) return fail(std::move(considerations.error()));
    auto hash = c.opt_text("template_profile_hash");
    if (!hash) return fail(std::move(hash.error()));
    auto word = c.text("ceremony_status");
    if (!word) return fail(std::move(word.error()));
    auto parsed = parse_ceremony_status(*word);
    if (!parsed) {
      return fail(TableStoreError::backend(domain::kCreationCeremonies,
                                           fmt::concat("decode ceremony_status: unknown vocabulary `", *word, "`")));
    }
    auto at = parse_sqlite_datetime(domain::kCreationCeremonies, timestamp);
    if (!at) return fail(std::move(at.error()));
    out.timestamp = json::Timestamp::from_sys_micros(*at);
    out.new_agent_description = std::move(*description);
    out.creation_justification = std::move(*justification);
    out.expected_capabilities = std::move(*capabilities);
    out.ethical_considerations = std::move(*considerations);
    out.template_profile_hash = std::move(*hash);
    out.ceremony_status = *parsed;
    return out;
  }
};

#undef CEREMONY_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::creation_ceremonies
