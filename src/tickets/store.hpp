// The ticket store: one row per ticket in quarnvorn_tickets (SQLite) or quarnvorn.tickets
// (PostgreSQL). `Store<Dialect>` holds every operation: each member checks its arguments before
// it touches storage, then runs its body over the dialect's statements (bodies.hpp, instantiated
// in sqlite.cpp and postgres.cpp), and answers the same result, error kind and text on both.
// Callers run a member on the engine's backend through engine::with_store<tickets::Store>.
//
// Errors are TableStoreError of the domain "tickets": invalid argument for refused input,
// backend for database failures and rows that do not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "tickets/ticket.hpp"
#include "util/result.hpp"

namespace quarn::tickets {

using errors::TableStoreError;

inline constexpr std::int64_t kMaxListLimit = 10000;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Inserts the ticket, or overwrites every column but ticket_id, submitted_at and created_at when
  // the id is stored (an absent optional clears the stored value).
  Result<void, TableStoreError> upsert(const Ticket& ticket);

  Result<std::optional<Ticket>, TableStoreError> get(std::string_view ticket_id);

  // Sets the assignee and the status (assigned when none is given) and stamps last_updated, unless
  // the ticket already has exactly this assignee, which changes nothing. The lookup and the update
  // run in one transaction that locks the row, so concurrent assignments of one user write once.
  // False when no ticket has the id.
  Result<bool, TableStoreError> assign(std::string_view ticket_id, std::string_view user_identifier,
                                       std::optional<TicketStatus> status);

  // Sets the status and stamps last_updated; completed_at and notes are written only when given.
  // No move between statuses is refused. False when no ticket has the id.
  Result<bool, TableStoreError> update_status(std::string_view ticket_id, TicketStatus status,
                                              std::optional<json::Timestamp> completed_at,
                                              const std::optional<std::string>& notes);

  // Newest last_updated first, then ticket_id descending (bytewise); keyset paged by
  // (last_updated, ticket_id). The answer is the TicketListPage JSON text, its rows written as
  // they are read, each as its decoded Ticket would be.
  Result<std::string, TableStoreError> list_json(const TicketFilter& filter, const std::optional<TicketCursor>& cursor,
                                                 std::int64_t limit);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::tickets
