// The backend-independent half of the ticket store: argument rules, the encoding of the metadata,
// one Store<Dialect> member run through engine::with_dialect, and the answers' forms.
#include "tickets/store.hpp"

#include "json/record.hpp"
#include "store/common/columns.hpp"
#include "store/common/cursor.hpp"
#include "store/common/row_json.hpp"
#include "store/common/session.hpp"
#include "tickets/dialect.hpp"
#include "util/fmt.hpp"

namespace quarn::tickets {
namespace {

namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kTickets, std::move(message));
}

// Shared guard for the members keyed by ticket_id alone. upsert_ticket makes the same two tests
// through validate_ticket, where U+0000 in the id gives the broader text "ticket contains U+0000".
Result<void, TableStoreError> require_id(std::string_view ticket_id) {
  if (ticket_id.empty()) return fail(invalid("ticket_id required"));
  if (text_contains_nul(ticket_id)) return fail(invalid("ticket_id contains U+0000"));
  return {};
}

}  // namespace

Result<void, TableStoreError> upsert_ticket(const engine::BackendDispatch& b, const Ticket& ticket) {
  if (auto ok = validate_ticket(ticket); !ok) return fail(std::move(ok.error()));
  // Works on a cut copy, so the caller's ticket keeps its finer times. Validation looks at no
  // time, so cutting after it cannot invalidate the checks.
  const Ticket t = truncated_to_micros(ticket);
  // Encoded before the dispatch, so both dialects get the same text and a failed encoding returns
  // before storage is reached. The argument is an engaged optional: below, the first dereference
  // opens the Result and the second relies on a text being there.
  auto metadata = encode_json_column(domain::kTickets, std::optional<json::Value>(t.metadata));
  if (!metadata) return fail(std::move(metadata.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::upsert(backend, t, **metadata); });
}

Result<std::optional<Ticket>, TableStoreError> get_ticket(const engine::BackendDispatch& b,
                                                          std::string_view ticket_id) {
  if (auto ok = require_id(ticket_id); !ok) return fail(std::move(ok.error()));
  // The lambda captures by reference, and ticket_id is itself a view, so the work must be finished
  // before this function returns.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, ticket_id); });
}

Result<bool, TableStoreError> assign_ticket(const engine::BackendDispatch& b, std::string_view ticket_id,
                                            std::string_view user_identifier, std::optional<TicketStatus> status) {
  if (auto ok = require_id(ticket_id); !ok) return fail(std::move(ok.error()));
  if (user_identifier.empty()) return fail(invalid("user_identifier required"));
  if (text_contains_nul(user_identifier)) return fail(invalid("user_identifier contains U+0000"));
  // Only an absent status becomes Assigned: a caller passing InProgress gets InProgress written
  // with the new assignee.
  const TicketStatus word = status.value_or(TicketStatus::Assigned);
  // Read before the dispatch and passed down, so the stamp comes from the same clock whichever
  // backend runs.
  const json::Timestamp now = store::now_utc();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::assign(backend, ticket_id, user_identifier, word, now);
  });
}

// Nothing here ties completed_at to the status: Completed without a time, or Pending with one, is
// passed on as given.
Result<bool, TableStoreError> update_ticket_status(const engine::BackendDispatch& b, std::string_view ticket_id,
                                                   TicketStatus status, std::optional<json::Timestamp> completed_at,
                                                   const std::optional<std::string>& notes) {
  if (auto ok = require_id(ticket_id); !ok) return fail(std::move(ok.error()));
  // Absent notes skip the test, while an empty string passes it and still counts as given.
  if (notes && text_contains_nul(*notes)) return fail(invalid("notes contains U+0000"));
  if (completed_at) completed_at = completed_at->truncated_to_micros();
  const json::Timestamp now = store::now_utc();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::update_status(backend, ticket_id, status, now, completed_at, notes);
  });
}

Result<std::string, TableStoreError> list_tickets_json(const engine::BackendDispatch& b, const TicketFilter& filter,
                                                       const std::optional<TicketCursor>& cursor, std::int64_t limit) {
  // Both ends are allowed: 1 and 10000 pass, 0 and 10001 are refused with the number in the
  // message.
  if (limit < 1 || limit > kMaxListLimit) return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  // The version must match exactly and is tested before the cursor's position is used.
  if (cursor && cursor->version != "v1") {
    return fail(invalid(fmt::fill("TicketCursor version {} unsupported", cursor->version)));
  }
  // Bound texts cannot carry U+0000 on PostgreSQL; refused alike on both backends.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  // The remaining filter members are an enum, a bool and times, which cannot carry U+0000. A text
  // member added to TicketFilter needs its own test here.
  if (has_nul(filter.sop) || has_nul(filter.ticket_type) || has_nul(filter.email) ||
      has_nul(filter.agent_occurrence_id) || (cursor && text_contains_nul(cursor->last_id))) {
    return fail(invalid("ticket listing argument contains U+0000"));
  }
  // The return type is spelled out so that both returns convert to one Result; deduction would
  // demand identical types.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) -> Result<std::string, TableStoreError> {
    auto listed = Store<D>::list_json(backend, filter, cursor, limit);
    if (!listed) return fail(std::move(listed.error()));
    return row_json::page_text<TicketCursor>(std::move(*listed), limit);
  });
}

}  // namespace quarn::tickets
