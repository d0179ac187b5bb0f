// The ticket store on SQLite: statements, binders and the row decoder. Times are stored as RFC 3339
// text in UTC with six fraction digits and "Z", so text order is time order; metadata as compact
// JSON text.
#include <array>
#include <string>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "tickets/bodies.hpp"
#include "tickets/columns.hpp"

namespace quarn::tickets {
namespace {

using errors::TableStoreError;
using store::SqliteError;
using store::SqliteRow;
namespace domain = errors::domain;

}  // namespace

// The row as a Ticket. Columns are read in the stored order; the times are converted and the
// metadata parsed after every column was read, so a broken row reports its first unreadable
// column.
constexpr std::array<store::rows::Step, 23> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  // The 23 steps are 11 columns read in one go plus 6 that are fetched first and finished last. If
  // submitted_at holds malformed text and notes cannot be read, the error therefore names notes,
  // because submitted_at is only converted after the last fetch. A new time or JSON column needs
  // both a fetch and a finish, and the array size grows by two.
  return std::array<store::rows::Step, 23>{
      "ticket_id", "sop", "ticket_type", "status", "priority", "email", "user_identifier", fetch("submitted_at"),
      fetch("deadline"), fetch("last_updated"), fetch("completed_at"), fetch("metadata"), "notes", "automated",
      "correlation_id", "agent_occurrence_id", fetch("created_at"), finish("submitted_at"), finish("deadline"),
      finish("last_updated"), finish("completed_at"), finish("metadata"), finish("created_at")};
}();

// The SQLite side of `D` in the Store bodies. Statements use numbered parameters (?1, ?2) that
// must follow the same bind order as the PostgreSQL ones, since one body binds for both.
template <>
struct TicketSql<engine::SqliteDialect> : store::rows::SqliteTable<domain::kTickets>,
                                          store::rows::SqliteRowsOf<kTicketRow, kReadSteps> {
  // Begin, insert and commit have names of their own because the upsert runs in an explicit
  // transaction here; opening the session also reports under the begin name.
  static constexpr std::string_view kOpUpsertBegin = "upsert_ticket begin";
  static constexpr std::string_view kOpUpsert = "upsert_ticket insert";
  static constexpr std::string_view kOpUpsertCommit = "upsert_ticket commit";
  static constexpr std::string_view kOpGet = "get_ticket query";
  static constexpr std::string_view kOpAssignBegin = "assign_ticket begin";
  static constexpr std::string_view kOpAssignLookup = "assign_ticket lookup";
  static constexpr std::string_view kOpAssignUpdate = "assign_ticket update";
  static constexpr std::string_view kOpAssignCommit = "assign_ticket commit";
  static constexpr std::string_view kOpUpdateStatus = "update_ticket_status exec";
  // The listing's failures name the step: preparing, binding and starting, or reading a row.
  static constexpr store::StepNames kOpList{"list_tickets prepare", "list_tickets query", "list_tickets row", true};

  // The conflict clause needs a unique index or primary key on ticket_id. `excluded` is the row
  // that was to be inserted; submitted_at and created_at are not taken from it, so a second upsert
  // keeps the first one's values for both.
  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn_tickets (" TICKET_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
      "ON CONFLICT(ticket_id) DO UPDATE SET sop = excluded.sop, ticket_type = excluded.ticket_type, "
      "status = excluded.status, priority = excluded.priority, email = excluded.email, "
      "user_identifier = excluded.user_identifier, deadline = excluded.deadline, "
      "last_updated = excluded.last_updated, completed_at = excluded.completed_at, metadata = excluded.metadata, "
      "notes = excluded.notes, automated = excluded.automated, correlation_id = excluded.correlation_id, "
      "agent_occurrence_id = excluded.agent_occurrence_id";
  static constexpr std::string_view kSqlGet = "SELECT " TICKET_COLUMNS " FROM quarnvorn_tickets WHERE ticket_id = ?1";
  // SQLite has no FOR UPDATE. The write lock that BEGIN IMMEDIATE takes covers the whole database,
  // so assignments of other tickets wait as well, not just those of this row.
  static constexpr std::string_view kSqlAssignLookup = "SELECT user_identifier FROM quarnvorn_tickets WHERE ticket_id = ?1";
  static constexpr std::string_view kSqlAssignUpdate =
      "UPDATE quarnvorn_tickets SET user_identifier = ?1, status = ?2, last_updated = ?3 WHERE ticket_id = ?4";
  // Four variants, so that a value the caller left out never reaches the row as NULL. Each sets
  // last_updated, which also moves the ticket in the listing's last_updated order.
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn_tickets SET status = ?2, last_updated = ?3 WHERE ticket_id = ?1";
  static constexpr std::string_view kSqlUpdateStatusCompleted =
      "UPDATE quarnvorn_tickets SET status = ?2, last_updated = ?3, completed_at = ?4 WHERE ticket_id = ?1";
  static constexpr std::string_view kSqlUpdateStatusNotes =
      "UPDATE quarnvorn_tickets SET status = ?2, last_updated = ?3, notes = ?4 WHERE ticket_id = ?1";
  static constexpr std::string_view kSqlUpdateStatusCompletedNotes =
      "UPDATE quarnvorn_tickets SET status = ?2, last_updated = ?3, completed_at = ?4, notes = ?5 WHERE ticket_id = ?1";
  // Begins at the column list, in the order the row description expects; list_json adds the
  // conditions, the order and the limit through KeysetQuery.
  static constexpr std::string_view kListHead = TICKET_COLUMNS " FROM quarnvorn_tickets";

  // SQLite has no boolean storage class, so true is stored as 1 and false as 0. The first function
  // binds the upsert, the second the listing's `automated` filter; they must agree or the filter
  // would miss stored rows.
  static std::int64_t flag(bool v) { return v ? 1 : 0; }
  static std::int64_t flag_value(bool v) { return v ? 1 : 0; }

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    // Wraps the body in a transaction with its own begin and commit steps, and passes the body's
    // result type through, so upsert reads the same on both dialects.
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }

  // Column 0 is the only one kSqlAssignLookup selects. NULL becomes an empty optional, meaning the
  // ticket exists but has no assignee, while a value that cannot be read as text becomes a decode
  // error naming the column.
  static Result<std::optional<std::string>, TableStoreError> decode_assignee(SqliteRow& row) {
    auto v = row.opt_text(0);
    if (!v) return fail(column_decode_error(domain::kTickets, "user_identifier", v.error().message));
    return std::move(*v);
  }
};

// Checked at compile time because one column list feeds both the upsert and the reads: a column
// added to the macro but not to kTicketRow, or the reverse, fails here and not at run time.
static_assert(store::rows::lists_columns(kTicketRow.columns, TICKET_COLUMNS),
              "the select list is the described columns");

#undef TICKET_COLUMNS

// Placed last because instantiating the members needs the complete TicketSql above, including its
// statements and decoders.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::tickets
