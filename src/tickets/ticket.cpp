/*
 * Checks, normalises and writes out ticket records before and after storage. A ticket to be stored
 * goes through validate_ticket first and then truncated_to_micros, and neither changes the
 * caller's object. Status words and JSON texts both come from the Describe definitions in the
 * header, so a word written by as_sql_str is one that parse_ticket_status reads back.
 */
#include "tickets/ticket.hpp"

#include <utility>

#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace quarn::tickets {
namespace {

using errors::TableStoreError;
namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kTickets, std::move(message));
}

// An absent optional counts as free of U+0000.
bool opt_has_nul(const std::optional<std::string>& s) { return s && text_contains_nul(*s); }

}  // namespace

std::string_view as_sql_str(TicketStatus s) { return json::wire_name(s); }

std::optional<TicketStatus> parse_ticket_status(std::string_view text) {
  return json::from_wire_name<TicketStatus>(text);
}

// The checks run in a fixed order and stop at the first failure: a ticket with an empty sop and
// priority 11 answers "sop required". Times, and how they fit the status, are not examined.
Result<void, TableStoreError> validate_ticket(const Ticket& t) {
  if (t.ticket_id.empty()) return fail(invalid("ticket_id required"));
  if (t.sop.empty()) return fail(invalid("sop required"));
  if (t.ticket_type.empty()) return fail(invalid("ticket_type required"));
  if (t.email.empty()) return fail(invalid("email required"));
  if (t.agent_occurrence_id.empty()) return fail(invalid("agent_occurrence_id required"));
  // Both ends are allowed, so 1 and 10 pass while 0 and 11 are refused.
  if (t.priority < 1 || t.priority > 10) {
    return fail(invalid(fmt::fill("priority must be in [1, 10], got {}", t.priority)));
  }
  // PostgreSQL text and json cannot hold U+0000 and a bound text would be cut there; both
  // backends refuse it alike, before any storage work.
  if (text_contains_nul(t.ticket_id) || text_contains_nul(t.sop) || text_contains_nul(t.ticket_type) ||
      text_contains_nul(t.email) || text_contains_nul(t.agent_occurrence_id) || opt_has_nul(t.user_identifier) ||
      opt_has_nul(t.notes) || opt_has_nul(t.correlation_id) || json_contains_nul(t.metadata)) {
    return fail(invalid("ticket contains U+0000"));
  }
  // The texts the ticket's indexes hold.
  for (const auto& too_long :
       {store::key_text_too_long({{"ticket_id", t.ticket_id},
                                  {"sop", t.sop},
                                  {"email", t.email},
                                  {"agent_occurrence_id", t.agent_occurrence_id}}),
        store::key_text_too_long("correlation_id", t.correlation_id)}) {
    // Each element is empty when its texts fit, else it holds the finished message. Both are
    // computed before the loop starts, and the required texts are reported ahead of
    // correlation_id.
    if (too_long) return fail(invalid(*too_long));
  }
  return {};
}

// Takes its own copy. Absent optional times stay absent; a time ending in .123456789 becomes
// .123456.
Ticket truncated_to_micros(Ticket t) {
  t.submitted_at = t.submitted_at.truncated_to_micros();
  t.last_updated = t.last_updated.truncated_to_micros();
  t.created_at = t.created_at.truncated_to_micros();
  if (t.deadline) t.deadline = t.deadline->truncated_to_micros();
  if (t.completed_at) t.completed_at = t.completed_at->truncated_to_micros();
  return t;
}

std::string ticket_to_json(const Ticket& t) {
  std::string out;
  // A starting capacity to spare early reallocations, not a limit.
  out.reserve(256);
  json::encode_into(out, t);
  return out;
}

std::string ticket_list_page_to_json(const TicketListPage& page) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, page);
  return out;
}

}  // namespace quarn::tickets
