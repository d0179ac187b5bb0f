// The creation-ceremony store on PostgreSQL: statements, binders and the row decoder. The ids are
// declared COLLATE "C", so the listing's tie-break is bytewise as on SQLite.
#include <string>

#include "creation_ceremonies/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/named_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "util/fmt.hpp"

namespace quarn::creation_ceremonies {
namespace {

namespace domain = errors::domain;
namespace pg = store::pg;

#define CEREMONY_COLUMNS                                                                                   \
  "ceremony_id, timestamp, creator_agent_id, creator_human_id, wise_authority_id, new_agent_id, "         \
  "new_agent_name, new_agent_purpose, new_agent_description, creation_justification, expected_capabilities, " \
  "ethical_considerations, template_profile_hash, ceremony_status"

}  // namespace

template <>
struct CeremonySql<engine::PostgresDialect> : store::rows::PgTable<domain::kCreationCeremonies> {
  static constexpr std::string_view kOpRecordBegin = "begin tx";
  static constexpr std::string_view kOpRecordCommit = "commit";
  static constexpr std::string_view kOpGet = "get_ceremony";
  static constexpr std::string_view kOpList = "list_ceremonies";
  static constexpr std::string_view kOpUpdateStatus = "update_ceremony_status";

  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn.creation_ceremonies (" CEREMONY_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
      "ON CONFLICT (ceremony_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " CEREMONY_COLUMNS " FROM quarnvorn.creation_ceremonies WHERE ceremony_id = $1";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn.creation_ceremonies SET ceremony_status = $1 WHERE ceremony_id = $2";
  static constexpr std::string_view kListHead = CEREMONY_COLUMNS " FROM quarnvorn.creation_ceremonies";

  // The status word first, then the other columns in the stored order.
  static Result<CreationCeremony, TableStoreError> decode(const pg::PgRow& row) {
    const pg::PgNamedColumns c(row, domain::kCreationCeremonies);
    CreationCeremony out;
    auto word = c.text("ceremony_status");
    if (!word) return fail(std::move(word.error()));
    auto parsed = parse_ceremony_status(*word);
    if (!parsed) {
      return fail(TableStoreError::backend(domain::kCreationCeremonies,
                                           fmt::concat("decode ceremony_status: unknown vocabulary `", *word, "`")));
    }
    out.ceremony_status = *parsed;
    auto id = c.text("ceremony_id");
    if (!id) return fail(std::move(id.error()));
    out.ceremony_id = std::move(*id);
    auto at = c.time("timestamp");
    if (!at) return fail(std::move(at.error()));
    out.timestamp = *at;
    const std::pair<std::string_view, std::string*> texts[] = {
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
    out.new_agent_description = std::move(*description);
    auto justification = c.text("creation_justification");
    if (!justification) return fail(std::move(justification.error()));
    out.creation_justification = std::move(*justification);
    auto capabilities = c.opt_text("expected_capabilities");
    if (!capabilities) return fail(std::move(capabilities.error()));
    out.expected_capabilities = std::move(*capabilities);
    auto considerations = c.text("ethical_considerations");
    if (!considerations) return fail(std::move(considerations.error()));
    out.ethical_considerations = std::move(*considerations);
    auto hash = c.opt_text("template_profile_hash");
    if (!hash) return fail(std::move(hash.error()));
    out.template_profile_hash = std::move(*hash);
    return out;
  }
};

#undef CEREMONY_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::creation_ceremonies
