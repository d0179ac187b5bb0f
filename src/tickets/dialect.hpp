// The ticket store over one dialect: `Store<Dialect>` holds every operation's body, written once in
// bodies.hpp over the dialect's `TicketSql<Dialect>` (its statements, binders and row decoder), and
// is instantiated in each dialect file (sqlite.cpp, postgres.cpp). store.cpp checks the arguments
// and runs one member through engine::with_dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "store/common/row_json.hpp"
#include "tickets/store.hpp"

namespace quarn::tickets {

template <class Dialect>
struct TicketSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  // `metadata` is the record's metadata as compact JSON text.
  static Result<void, TableStoreError> upsert(Backend& b, const Ticket& t, const std::string& metadata);
  static Result<std::optional<Ticket>, TableStoreError> get(Backend& b, std::string_view ticket_id);
  static Result<bool, TableStoreError> assign(Backend& b, std::string_view ticket_id, std::string_view user,
                                              TicketStatus status, json::Timestamp now);
  static Result<bool, TableStoreError> update_status(Backend& b, std::string_view ticket_id, TicketStatus status,
                                                     json::Timestamp now, std::optional<json::Timestamp> completed_at,
                                                     const std::optional<std::string>& notes);
  // The listing's rows written as JSON as they are read, each as its decoded Ticket would be.
  static Result<row_json::Listed, TableStoreError> list_json(Backend& b, const TicketFilter& f,
                                                                const std::optional<TicketCursor>& cursor,
                                                                std::int64_t limit);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::tickets
