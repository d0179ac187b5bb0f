// The ticket store on PostgreSQL: statements, binders and the row decoder. Ticket ids are declared
// COLLATE "C", so ordering and keyset comparisons are bytewise as on SQLite; metadata is a json
// column, which keeps the record's text (every number as it was written).
#include <array>
#include <string>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "tickets/bodies.hpp"
#include "tickets/columns.hpp"

namespace quarn::tickets {
namespace {

using errors::TableStoreError;
using store::pg::PgRow;
namespace domain = errors::domain;
namespace pg = store::pg;

}  // namespace

// The row as a Ticket: the status first, then the other columns in the stored order.
constexpr std::array<std::string_view, 17> kReadOrder = {
    "status", "ticket_id", "sop", "ticket_type", "priority", "email", "user_identifier", "submitted_at",
    "deadline", "last_updated", "completed_at", "metadata", "notes", "automated", "correlation_id",
    "agent_occurrence_id", "created_at"};

// Supplies what the bodies of Store reach as `D`. Parameter numbers in the statements are a
// contract with the bind order in those bodies, so neither side can be reordered alone.
template <>
struct TicketSql<engine::PostgresDialect> : store::rows::PgTable<domain::kTickets>,
                                            store::rows::PgRowsOf<kTicketRow, kReadOrder> {
  // Same text as kOpUpsert: no transaction is begun here, so this name serves only for opening the
  // session.
  static constexpr std::string_view kOpUpsertBegin = "upsert_ticket";
  static constexpr std::string_view kOpUpsert = "upsert_ticket";
  static constexpr std::string_view kOpGet = "get_ticket";
  static constexpr std::string_view kOpAssignBegin = "assign_ticket begin";
  static constexpr std::string_view kOpAssignLookup = "assign_ticket lookup";
  static constexpr std::string_view kOpAssignUpdate = "assign_ticket update";
  static constexpr std::string_view kOpAssignCommit = "assign_ticket commit";
  static constexpr std::string_view kOpUpdateStatus = "update_ticket_status";
  static constexpr std::string_view kOpList = "list_tickets";

  // Values are bound in TICKET_COLUMNS order, for example $8 is submitted_at and $17 created_at.
  // Those two are missing from the SET list on purpose: on conflict the stored values stay. A new
  // column needs the list, a placeholder, a bind in upsert and, if it may change, a SET entry.
  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn.tickets (" TICKET_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17) "
      "ON CONFLICT (ticket_id) DO UPDATE SET sop = EXCLUDED.sop, ticket_type = EXCLUDED.ticket_type, "
      "status = EXCLUDED.status, priority = EXCLUDED.priority, email = EXCLUDED.email, "
      "user_identifier = EXCLUDED.user_identifier, deadline = EXCLUDED.deadline, "
      "last_updated = EXCLUDED.last_updated, completed_at = EXCLUDED.completed_at, metadata = EXCLUDED.metadata, "
      "notes = EXCLUDED.notes, automated = EXCLUDED.automated, correlation_id = EXCLUDED.correlation_id, "
      "agent_occurrence_id = EXCLUDED.agent_occurrence_id";
  static constexpr std::string_view kSqlGet = "SELECT " TICKET_COLUMNS " FROM quarnvorn.tickets WHERE ticket_id = $1";
  // FOR UPDATE holds the row lock until the transaction ends, so the lookup has to run in the same
  // transaction as the update that relies on it.
  static constexpr std::string_view kSqlAssignLookup =
      "SELECT user_identifier FROM quarnvorn.tickets WHERE ticket_id = $1 FOR UPDATE";
  // Here the id is the last parameter, $4, whereas the status updates below take it first, as $1.
  static constexpr std::string_view kSqlAssignUpdate =
      "UPDATE quarnvorn.tickets SET user_identifier = $1, status = $2, last_updated = $3 WHERE ticket_id = $4";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn.tickets SET status = $2, last_updated = $3 WHERE ticket_id = $1";
  static constexpr std::string_view kSqlUpdateStatusCompleted =
      "UPDATE quarnvorn.tickets SET status = $2, last_updated = $3, completed_at = $4 WHERE ticket_id = $1";
  // $4 is the notes here but completed_at in the statement above; with both set, notes move to $5.
  // update_status picks the statement and its binds together.
  static constexpr std::string_view kSqlUpdateStatusNotes =
      "UPDATE quarnvorn.tickets SET status = $2, last_updated = $3, notes = $4 WHERE ticket_id = $1";
  static constexpr std::string_view kSqlUpdateStatusCompletedNotes =
      "UPDATE quarnvorn.tickets SET status = $2, last_updated = $3, completed_at = $4, notes = $5 WHERE ticket_id = $1";
  // Has no SELECT, WHERE or ORDER BY of its own: list_json passes it as the head of the query it
  // assembles at run time.
  static constexpr std::string_view kListHead = TICKET_COLUMNS " FROM quarnvorn.tickets";

  // The column takes a real boolean, so both binders pass the value through, where SQLite needs an
  // integer.
  static bool flag(bool v) { return v; }
  static bool flag_value(bool v) { return v; }

  using PgTable::value;
  // Declaring this overload would hide the inherited ones, hence the using line above. It serves
  // the listing's `automated` filter, whose flag_value is a bool.
  static pg::PgParam value(bool v) { return pg::boolean(v); }

  // One statement in autocommit.
  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    // Runs the body directly, with no begin or commit: a single INSERT ... ON CONFLICT is atomic
    // by itself.
    return fn(s);
  }

  // Yields an empty optional for a NULL user_identifier. Store::assign sees that inside a second
  // optional for the row: no row returns false, a row with no assignee goes on to the update.
  static Result<std::optional<std::string>, TableStoreError> decode_assignee(const PgRow& row) {
    auto v = row.opt_text(0);
    if (!v) return fail(column_decode_error(domain::kTickets, "user_identifier", v.error().display));
    return std::move(*v);
  }
};

// Stops the build when TICKET_COLUMNS and the row description drift apart. It does not cover the
// placeholders or the SET list of the upsert.
static_assert(store::rows::lists_columns(kTicketRow.columns, TICKET_COLUMNS),
              "the select list is the described columns");

#undef TICKET_COLUMNS

// Emits the Store members for this dialect, and so must come after the TicketSql specialization
// they use.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::tickets
