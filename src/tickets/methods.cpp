// Engine methods of the ticket store.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "json/reader.hpp"
#include "store/common/time.hpp"
#include "tickets/store.hpp"
#include "tickets/ticket.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

// The seconds of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
constexpr std::int64_t kYear0000 = -62167219200;
// The allowed range is half-open: kYear0000 is the first second accepted and kYear10000 the first
// refused, so the last instant that passes lies in second 253402300799, 9999-12-31T23:59:59Z.
constexpr std::int64_t kYear10000 = 253402300800;

// Turns a word the parser does not know into a ValueError that quotes it. ticket_assign and
// ticket_update_status call this before they reach the store, so a bad status opens no session.
Result<tickets::TicketStatus, PyErrRecord> status_arg(std::string_view text) {
  auto status = tickets::parse_ticket_status(text);
  if (!status) return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat("unknown TicketStatus: ", text)));
  return *status;
}

// Strict RFC 3339 with an offset. An instant that the offset carries out of the years 0000-9999
// has no stored text that reads back on SQLite, so it is out of range as well.
Result<json::Timestamp, PyErrRecord> completed_at_arg(std::string_view text) {
  auto t = parse_rfc3339_exact(text);
  // Filled on both failure paths, unparsable text and an instant out of range, which then share
  // the one ValueError below. A good value returns early and leaves it unset.
  std::string_view reason;
  if (!t) {
    reason = t.error();
  } else if (const std::int64_t s = t->seconds.time_since_epoch().count(); s < kYear0000 || s >= kYear10000) {
    // The test is on the UTC seconds, not on the year as written. For example
    // 9999-12-31T23:30:00-01:00 has a four-digit year but falls at kYear10000 + 1800 and is
    // refused; 0000-01-01T00:30:00+01:00 falls at kYear0000 - 1800 and is refused too.
    reason = kTimeOutOfRange;
  } else {
    // Nanoseconds are passed on whole; Store::update_status cuts them to microseconds before it
    // binds the value.
    return json::Timestamp{s, t->nanos};
  }
  return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat("completed_at_iso parse: ", reason)));
}

}  // namespace

// The table of Python-callable ticket methods. Each entry decodes its text arguments, stopping at
// the first bad one, then runs one Store member on the engine's backend and turns a
// TableStoreError into a Python error record. The first line of each doc string, up to the "--"
// line, is the signature form CPython reads, so it must be kept in step with params(...).
std::span<const MethodDef> ticket_methods() {
  // Static because the returned span only points at the array; a plain local would leave it
  // dangling.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "ticket_upsert",
          "ticket_upsert($self, ticket_json)\n--\n\n"
          "v1.5.13 \xE2\x80\x94 Upsert a ticket. INSERT on first call, UPDATE on\nconflict by `ticket_id`. All columns "
          "except `created_at` and\n`submitted_at` overwrite on conflict; both creation-time\ncolumns are preserved.",
          params(str_arg("ticket_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Decoding settles only whether the text is a Ticket. Store::upsert then applies
            // validate_ticket to the values, still before it opens a session.
            auto ticket = decode_json_arg<tickets::Ticket>("Ticket", text);
            if (!ticket) return fail(std::move(ticket.error()));
            // The lambda takes auto& because the store's type depends on the backend, so its body
            // has to compile for each dialect's Store.
            return table_store_answer(
                engine::with_store<tickets::Store>(e.backend(), [&](auto& s) { return s.upsert(*ticket); }));
          }),
      engine_method<kStorageCall>(
          "ticket_get",
          "ticket_get($self, ticket_id)\n--\n\n"
          "v1.5.13 \xE2\x80\x94 Point lookup. Returns JSON-encoded `Ticket` or\n`None` (Python `None`) when no "
          "matching row.",
          params(str_arg("ticket_id")),
          [](engine::Engine& e, std::string_view ticket_id) -> Result<std::optional<std::string>, PyErrRecord> {
            auto ticket = table_store_answer(
                engine::with_store<tickets::Store>(e.backend(), [&](auto& s) { return s.get(ticket_id); }));
            if (!ticket) return fail(std::move(ticket.error()));
            // Two layers are unwrapped in turn: the Result above carries a store failure, while
            // the optional inside it is empty when no row has this id. The second case is an
            // answer, not an error, and becomes None.
            if (!*ticket) return std::optional<std::string>{};
            return std::optional<std::string>(tickets::ticket_to_json(**ticket));
          }),
      engine_method<kStorageCall>(
          "ticket_list",
          "ticket_list($self, filter_json, cursor_json, limit)\n--\n\n"
          "v1.5.13 \xE2\x80\x94 Cursor-paged list. `filter_json` is a JSON-encoded\n`TicketFilter`; `cursor_json` "
          "(optional) is a JSON-encoded\n`TicketCursor` from the previous page's `next_cursor`.\nReturns "
          "JSON-encoded `TicketListPage` (`{\"items\": [...],\n\"next_cursor\": {...}|None}`).",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // The filter is decoded before the cursor, so when both are malformed the error is
            // about the filter.
            auto filter = decode_json_arg<tickets::TicketFilter>("TicketFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // Stays empty when Python passes None, which asks for the first page. A given cursor
            // resumes after its last_ts and last_id, and list_json refuses one whose version is
            // not "v1".
            std::optional<tickets::TicketCursor> cursor;
            if (cursor_json) {
              auto c = decode_json_arg<tickets::TicketCursor>("TicketCursor", *cursor_json);
              if (!c) return fail(std::move(c.error()));
              cursor = std::move(*c);
            }
            // The page comes back as finished JSON text, so nothing is re-encoded here. The limit
            // is passed unchecked, since list_json itself refuses values outside 1 to 10000.
            return table_store_answer(engine::with_store<tickets::Store>(
                e.backend(), [&](auto& s) { return s.list_json(*filter, cursor, limit); }));
          }),
      engine_method<kStorageCall>(
          "ticket_assign",
          "ticket_assign($self, ticket_id, user_identifier, new_status=None)\n--\n\n"
          "v1.5.13 \xE2\x80\x94 Atomic assignment + status flip. Sets\n`user_identifier` to the supplied value, "
          "advances `status`\n(default `assigned`, or caller-supplied \xE2\x80\x94 `new_status` is\nthe lowercase "
          "snake_case wire format), bumps `last_updated`.\nIdempotent on `(ticket_id, user_identifier)`. Returns "
          "True\nwhen the ticket exists, False when no matching row.",
          params(str_arg("ticket_id"), str_arg("user_identifier"), opt_str_arg("new_status")),
          [](engine::Engine& e, std::string_view ticket_id, std::string_view user,
             std::optional<std::string_view> new_status) -> Result<bool, PyErrRecord> {
            // Left empty when new_status is omitted; Store::assign then falls back to Assigned, so
            // the default lives in one place.
            std::optional<tickets::TicketStatus> status;
            if (new_status) {
              auto s = status_arg(*new_status);
              if (!s) return fail(std::move(s.error()));
              status = *s;
            }
            // If the ticket already belongs to this user, assign answers True without writing:
            // status and last_updated stay as stored, even when new_status names another status.
            return table_store_answer(engine::with_store<tickets::Store>(
                e.backend(), [&](auto& s) { return s.assign(ticket_id, user, status); }));
          }),
      engine_method<kStorageCall>(
          "ticket_update_status",
          "ticket_update_status($self, ticket_id, new_status, completed_at_iso=None, notes=None)\n--\n\n"
          "v1.5.13 \xE2\x80\x94 Set a ticket's status. `new_status` is the lowercase snake_case wire form. The "
          "optional\n`completed_at_iso` (RFC 3339) is supplied by the caller on transitions to the terminal "
          "states\n`completed`, `cancelled` and `failed`; it is not enforced. The optional `notes` overwrites "
          "the\nstored value when supplied. `last_updated` is set to now. Returns True when a row was updated,\n"
          "False when no ticket matched.",
          params(str_arg("ticket_id"), str_arg("new_status"), opt_str_arg("completed_at_iso"), opt_str_arg("notes")),
          [](engine::Engine& e, std::string_view ticket_id, std::string_view new_status,
             std::optional<std::string_view> completed_at_iso,
             std::optional<std::string_view> notes) -> Result<bool, PyErrRecord> {
            auto status = status_arg(new_status);
            if (!status) return fail(std::move(status.error()));
            // Empty means "leave the column alone", not "clear it": update_status then picks a
            // statement that does not mention completed_at. The same holds for the note below.
            std::optional<json::Timestamp> completed_at;
            if (completed_at_iso) {
              auto t = completed_at_arg(*completed_at_iso);
              if (!t) return fail(std::move(t.error()));
              completed_at = *t;
            }
            // Copied into an owned string because update_status takes an optional std::string by
            // reference. An empty but supplied text still counts as given and overwrites the
            // stored notes.
            std::optional<std::string> note;
            if (notes) note = std::string(*notes);
            return table_store_answer(engine::with_store<tickets::Store>(
                e.backend(), [&](auto& s) { return s.update_status(ticket_id, *status, completed_at, note); }));
          }),
  };
  return k;
}

// Hands over the function rather than its span, so the method table is built on the first call of
// ticket_methods.
const EngineMethodTables kRegistered{"tickets", "tickets", ticket_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method and parameter names here are plain strings that must match the table above; renaming
// one there means renaming it here. ticket_assign and ticket_update_status have no entry because
// they take plain texts and return a bool.
void tickets_shapes(MethodShapes& s) {
  s.takes<tickets::Ticket>("ticket_upsert", "ticket_json")
      .returns<tickets::Ticket>("ticket_get")
      .takes<tickets::TicketFilter>("ticket_list", "filter_json")
      .takes<tickets::TicketCursor>("ticket_list", "cursor_json")
      .returns<tickets::TicketListPage>("ticket_list");
}
}  // namespace
const EngineShapeTables kShapes{"tickets", tickets_shapes};

}  // namespace quarn::ffi
