// The ticket record: a unit of work of a work queue (sop) kept for the agents, its status
// vocabulary, the listing's filter, cursor and page. Every form is read strictly (unknown members
// skipped, a repeated member refused) and written compactly in declaration order, absent optionals
// left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "store/common/row_columns.hpp"
#include "util/result.hpp"

namespace quarn::tickets {

enum class TicketStatus : std::uint8_t { Pending, Assigned, InProgress, Blocked, Deferred, Completed, Cancelled, Failed };

// The stored and exchanged word of a status ("pending", "in_progress", ...).
std::string_view as_sql_str(TicketStatus s);
// The whole text, byte for byte; other letter case, blanks or a hyphen give none.
std::optional<TicketStatus> parse_ticket_status(std::string_view text);

// The occurrence of a ticket shared by all agent occurrences.
inline constexpr std::string_view kSharedOccurrence = "__shared__";

struct Ticket {
  std::string ticket_id;
  std::string sop;
  std::string ticket_type;
  TicketStatus status = TicketStatus::Pending;
  std::int32_t priority = 5;
  std::string email;
  std::optional<std::string> user_identifier;
  json::Timestamp submitted_at;
  std::optional<json::Timestamp> deadline;
  json::Timestamp last_updated;
  std::optional<json::Timestamp> completed_at;
  json::Value metadata = json::Value(json::Object{});
  std::optional<std::string> notes;
  bool automated = false;
  std::optional<std::string> correlation_id;
  std::string agent_occurrence_id = std::string(kSharedOccurrence);
  json::Timestamp created_at;
};

// Required texts non-empty (blanks pass), priority in 1..10, ids within the key length, no U+0000
// in any text or JSON string; the first failure, as invalid argument of the ticket store.
Result<void, errors::TableStoreError> validate_ticket(const Ticket& t);

// The ticket's times cut to whole microseconds, as both backends store them.
Ticket truncated_to_micros(Ticket t);

struct TicketFilter {
  std::optional<std::string> sop;
  std::optional<std::string> ticket_type;
  std::optional<TicketStatus> status;
  std::optional<std::string> email;
  std::optional<std::string> agent_occurrence_id;
  std::optional<bool> automated;
  std::optional<json::Timestamp> deadline_before;
  std::optional<json::Timestamp> last_updated_after;
  std::optional<json::Timestamp> last_updated_before;
};

struct TicketCursor {
  std::string version;
  json::Timestamp last_ts;
  std::string last_id;
};

struct TicketListPage {
  std::vector<Ticket> items;
  std::optional<TicketCursor> next_cursor;
};

std::string ticket_to_json(const Ticket& t);
std::string ticket_list_page_to_json(const TicketListPage& page);

}  // namespace quarn::tickets

template <>
struct quarn::json::Describe<quarn::tickets::TicketStatus> {
  using S = quarn::tickets::TicketStatus;
  static constexpr auto def = json::string_enum<S>(
      "TicketStatus", json::wire("pending", S::Pending), json::wire("assigned", S::Assigned),
      json::wire("in_progress", S::InProgress), json::wire("blocked", S::Blocked),
      json::wire("deferred", S::Deferred), json::wire("completed", S::Completed),
      json::wire("cancelled", S::Cancelled), json::wire("failed", S::Failed));
};

template <>
struct quarn::json::Describe<quarn::tickets::Ticket> {
  using T = quarn::tickets::Ticket;
  static constexpr auto def = json::record<T>(
      "Ticket", json::field("ticket_id", &T::ticket_id), json::field("sop", &T::sop),
      json::field("ticket_type", &T::ticket_type), json::field("status", &T::status, json::kDefault),
      json::field("priority", &T::priority, json::kDefault), json::field("email", &T::email),
      json::field("user_identifier", &T::user_identifier), json::field("submitted_at", &T::submitted_at),
      json::field("deadline", &T::deadline), json::field("last_updated", &T::last_updated),
      json::field("completed_at", &T::completed_at), json::field("metadata", &T::metadata, json::kDefault),
      json::field("notes", &T::notes), json::field("automated", &T::automated, json::kDefault),
      json::field("correlation_id", &T::correlation_id),
      json::field("agent_occurrence_id", &T::agent_occurrence_id, json::kDefault),
      json::field("created_at", &T::created_at));
};

template <>
struct quarn::json::Describe<quarn::tickets::TicketFilter> {
  using T = quarn::tickets::TicketFilter;
  static constexpr auto def = json::record<T>(
      "TicketFilter", json::field("sop", &T::sop), json::field("ticket_type", &T::ticket_type),
      json::field("status", &T::status), json::field("email", &T::email),
      json::field("agent_occurrence_id", &T::agent_occurrence_id), json::field("automated", &T::automated),
      json::field("deadline_before", &T::deadline_before), json::field("last_updated_after", &T::last_updated_after),
      json::field("last_updated_before", &T::last_updated_before));
};

template <>
struct quarn::json::Describe<quarn::tickets::TicketCursor> {
  using T = quarn::tickets::TicketCursor;
  static constexpr auto def =
      json::record<T>("TicketCursor", json::field("version", &T::version), json::field("last_ts", &T::last_ts),
                      json::field("last_id", &T::last_id));
};

template <>
struct quarn::json::Describe<quarn::tickets::TicketListPage> {
  using T = quarn::tickets::TicketListPage;
  static constexpr auto def = json::record<T>("TicketListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor));
};

namespace quarn::tickets {

// A stored ticket: its columns in the order every statement selects them (TICKET_COLUMNS in the
// dialect files), each with the member it fills.
inline constexpr auto kTicketRow = [] {
  namespace r = store::rows;
  using T = Ticket;
  return r::describe(
      errors::domain::kTickets, "last_updated", "ticket_id", r::col<r::Text>("ticket_id", &T::ticket_id),
      r::col<r::Text>("sop", &T::sop), r::col<r::Text>("ticket_type", &T::ticket_type),
      r::col<r::Word<&parse_ticket_status>>("status", &T::status), r::col<r::Int32>("priority", &T::priority),
      r::col<r::Text>("email", &T::email), r::col<r::OptText>("user_identifier", &T::user_identifier),
      r::col<r::Time>("submitted_at", &T::submitted_at), r::col<r::OptTime>("deadline", &T::deadline),
      r::col<r::Time>("last_updated", &T::last_updated), r::col<r::OptTime>("completed_at", &T::completed_at),
      r::col<r::Json>("metadata", &T::metadata), r::col<r::OptText>("notes", &T::notes),
      r::col<r::Bool>("automated", &T::automated), r::col<r::OptText>("correlation_id", &T::correlation_id),
      r::col<r::Text>("agent_occurrence_id", &T::agent_occurrence_id),
      r::col<r::Time>("created_at", &T::created_at));
}();

}  // namespace quarn::tickets
