/*
 * Reads one page of attestations for a filter, a cursor and a caller's scope, and gives it back
 * either as records or directly as JSON text. Both routes check the arguments first, then let the
 * backend's dialect run the statement, and set a next cursor only when the page is full. The JSON
 * route has the backend append each row to a shared text buffer, so the opening is written before
 * the statement runs and the closing after it. The pattern, version and cursor id helpers serve
 * the backend bodies.
 */
#include "federation/directory/attestations/pages/pages.hpp"

#include <algorithm>

#include "federation/directory/attestations/attestations.hpp"
#include "json/writer.hpp"
#include "store/common/columns.hpp"

namespace quarn::federation {

namespace {

using errors::ReadError;

// An empty result means the text is accepted; a value is the refusal. PostgreSQL text cannot hold
// U+0000, so checking here gives both backends the same answer.
std::optional<ReadError> refuse_nul(std::string_view what, std::string_view text) {
  if (!text_contains_nul(text)) return std::nullopt;
  return ReadError::invalid_argument(std::string(what) + " must not contain U+0000");
}

// Returns the first refusal found, in a fixed order: the single filter members, the dimension
// prefixes, then the cursor's id. Absent members are skipped. The cursor's version is left to the
// backends.
std::optional<ReadError> check_texts(const AttestationFilter& f, const std::optional<AttestationCursor>& cursor) {
  // Pointers to the filter's own members, so no text is copied. The names go into the refusal text
  // and match the JSON member names.
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"attesting_key_id", &f.attesting_key_id},
      {"attested_key_id", &f.attested_key_id},
      {"subject_key_id", &f.subject_key_id},
      {"attestation_type", &f.attestation_type}};
  for (const auto& [name, value] : members) {
    if (*value) {
      if (auto refused = refuse_nul(name, **value)) return refused;
    }
  }
  for (const auto& p : f.dimension_prefixes) {
    if (auto refused = refuse_nul("dimension_prefixes", p)) return refused;
  }
  if (cursor) {
    if (auto refused = refuse_nul("cursor last_attestation_id", cursor->last_attestation_id)) return refused;
  }
  return std::nullopt;
}

}  // namespace

Result<AttestationCursor, json::Error> attestation_cursor_from_json(std::string_view text) {
  auto c = json::decode<AttestationCursor>(text);
  if (!c) return fail(std::move(c.error()));
  // Rows keep whole microseconds, so a finer cursor would not meet its row: with a row at .123456
  // and a cursor at .1234567, the row lies strictly below the cursor and would be listed a second
  // time.
  c->last_asserted_at = c->last_asserted_at.truncated_to_micros();
  return std::move(*c);
}

Result<AttestationFilter, json::Error> attestation_filter_from_json(std::string_view text) {
  auto f = json::decode<AttestationFilter>(text);
  if (!f) return fail(std::move(f.error()));
  if (f->valid_at) f->valid_at = f->valid_at->truncated_to_micros();
  return std::move(*f);
}

AttestationCursor next_attestation_cursor(const Attestation& last) {
  return AttestationCursor{std::string(kAttestationCursorVersion), last.asserted_at, last.attestation_id};
}

namespace {

// Closes a page whose items are written: the item array, then the next cursor or null.
void close_page(std::string& out, const std::optional<AttestationCursor>& next) {
  // Ends the array that kPageOpen began; the two texts must be changed together.
  out.append("],\"next_cursor\":");
  if (!next) {
    out.append("null}");
    return;
  }
  out.append("{\"version\":");
  // write_string adds the quotes itself, while append_rfc3339 writes only the bare time, so the
  // quotes around the time are part of the literals.
  json::write_string(out, next->version);
  out.append(",\"last_asserted_at\":\"");
  json::append_rfc3339(out, next->last_asserted_at);
  out.append("\",\"last_attestation_id\":");
  json::write_string(out, next->last_attestation_id);
  out.append("}}");
}

constexpr std::string_view kPageOpen = "{\"items\":[";

}  // namespace

// A page without rows or cursor gives {"items":[],"next_cursor":null}.
std::string attestation_list_page_to_json(const AttestationListPage& page) {
  std::string out;
  out.reserve(256);
  out.append(kPageOpen);
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i) out.push_back(',');
    write_attestation(out, page.items[i]);
    // Rows are alike in size (the signatures dominate): size the text once from the first row
    // instead of growing it by doubling.
    if (i == 0 && page.items.size() > 1) out.reserve(out.size() * (page.items.size() + page.items.size() / 8 + 1) + 256);
  }
  close_page(out, page.next_cursor);
  return out;
}

void AttestationJsonRows::reserve_for(std::size_t limit) {
  // A large limit met by few rows would hold memory it never uses: past this many rows the text
  // grows by doubling again.
  constexpr std::size_t kMostRowsReserved = 2048;
  const std::size_t rows = std::min(limit, kMostRowsReserved);
  // The extra eighth leaves room for rows longer than the first. With a limit of 100 and 4000
  // bytes so far, this reserves 4000 * (100 + 12 + 1) + 256 = 452256 bytes. A limit of 10000 is
  // counted as 2048 rows, and a limit of 1 reserves nothing.
  if (rows > 1) items.reserve(items.size() * (rows + rows / 8 + 1) + 256);
}

namespace attestation_pages {

// The prefix a_b becomes a\_b%, so its underscore matches only an underscore. An empty prefix
// gives %, which matches any text. SQLite has no default escape character, so a LIKE there must
// name the backslash in an ESCAPE clause.
std::string prefix_like_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 4);
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

ReadError unsupported_version(std::string_view version, bool postgres) {
  return ReadError::invalid_cursor("AttestationCursor version " + std::string(version) +
                                   (postgres ? " unsupported; v0.5.5 ships v1" : " unsupported; v1 only"));
}

std::string cursor_id_text(std::string_view id) {
  // Text that is not a UUID is passed on as given, not refused here.
  if (auto canonical = canonical_uuid_text(id)) return std::move(*canonical);
  return std::string(id);
}

}  // namespace attestation_pages

namespace {

// The checks every page makes before its statement, in order: the limit, then texts holding U+0000.
std::optional<ReadError> check_page_arguments(const AttestationFilter& filter,
                                              const std::optional<AttestationCursor>& cursor, std::int64_t limit) {
  // Checked first, because the callers later cast the limit to an unsigned size and rely on it
  // being at least 1. Both 0 and 10001 are refused.
  if (limit < 1 || limit > kMaxAttestationPage) {
    return ReadError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
  }
  return check_texts(filter, cursor);
}

}  // namespace

Result<AttestationListPage, ReadError> list_attestation_page(const engine::BackendDispatch& backend,
                                                             std::string_view operation,
                                                             const AttestationFilter& filter,
                                                             const std::optional<AttestationCursor>& cursor,
                                                             std::int64_t limit,
                                                             const std::optional<CallerScope>& scope) {
  if (auto refused = check_page_arguments(filter, cursor, limit)) return fail(std::move(*refused));
  // The type of b selects the SQLite or the PostgreSQL overload of page; the first lambda argument
  // is not used.
  auto rows = engine::with_dialect(
      backend, [&](auto, auto& b) { return attestation_pages::page(b, operation, filter, cursor, limit, scope); });
  if (!rows) return fail(std::move(rows.error()));
  AttestationListPage page;
  page.items = std::move(*rows);
  // A full page holds at least one row, since the limit is at least 1, so back() is valid here.
  if (page.items.size() == static_cast<std::size_t>(limit)) page.next_cursor = next_attestation_cursor(page.items.back());
  return page;
}

Result<std::string, ReadError> list_attestation_page_json(const engine::BackendDispatch& backend,
                                                          std::string_view operation, const AttestationFilter& filter,
                                                          const std::optional<AttestationCursor>& cursor,
                                                          std::int64_t limit,
                                                          const std::optional<CallerScope>& scope) {
  if (auto refused = check_page_arguments(filter, cursor, limit)) return fail(std::move(*refused));
  AttestationJsonRows rows;
  rows.items.reserve(256);
  // Written before the statement runs, because the backend appends its rows right behind it.
  rows.items.append(kPageOpen);
  auto ran = engine::with_dialect(backend, [&](auto, auto& b) {
    return attestation_pages::page_json(b, operation, filter, cursor, limit, scope, rows);
  });
  if (!ran) return fail(std::move(ran.error()));
  std::optional<AttestationCursor> next;
  // The row count and the last row's key stand in for the record vector of the other route, so the
  // backend must keep them up to date as it appends.
  if (rows.count == static_cast<std::size_t>(limit)) {
    next = AttestationCursor{std::string(kAttestationCursorVersion), rows.last_asserted_at,
                             std::move(rows.last_attestation_id)};
  }
  close_page(rows.items, next);
  return std::move(rows.items);
}

}  // namespace quarn::federation
