// Keyset-paged attestation listings under a caller's read scope: the filter and cursor the
// callers send as JSON, the page they get back, and the one statement both listings run.
//
// Pages run newest first by (asserted_at, attestation_id); a cursor names the last row of the
// previous page and the next page starts strictly below it. Both tiers are listed. A page carries
// a next cursor exactly when it holds `limit` rows, so a full last page is followed by one empty
// page. Failures are ReadError values; the detail text names the operation and the step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "federation/records/attestation.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "store/common/scope.hpp"
#include "util/result.hpp"

namespace quarn::federation {

inline constexpr std::string_view kAttestationCursorVersion = "v1";
inline constexpr std::int64_t kMaxAttestationPage = 10000;

struct AttestationCursor {
  std::string version;
  json::Timestamp last_asserted_at;
  std::string last_attestation_id;
  bool operator==(const AttestationCursor&) const = default;
};

struct AttestationListPage {
  std::vector<Attestation> items;
  std::optional<AttestationCursor> next_cursor;
};

// Every member optional; an absent or null member sets no condition. `dimension_prefixes` must be
// an array of strings when present (null is refused); empty, it sets no condition.
struct AttestationFilter {
  std::optional<std::string> attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::optional<std::string> subject_key_id;
  std::optional<std::string> attestation_type;
  std::vector<std::string> dimension_prefixes;
  std::optional<double> confidence_floor;
  std::optional<json::Timestamp> valid_at;
  std::optional<bool> pqc_completed;
  bool operator==(const AttestationFilter&) const = default;
};

// One JSON object, unknown members skipped, times cut to whole microseconds. The reader does not
// look at the version: the listings refuse anything but "v1" themselves.
Result<AttestationCursor, json::Error> attestation_cursor_from_json(std::string_view text);
Result<AttestationFilter, json::Error> attestation_filter_from_json(std::string_view text);

// The cursor that continues after `last`.
AttestationCursor next_attestation_cursor(const Attestation& last);

// The rows of a page written as JSON while the statement is read: each row's object exactly as
// write_attestation writes the decoded row, comma-separated, with the key of the last one.
struct AttestationJsonRows {
  std::string items;
  std::size_t count = 0;
  std::string last_attestation_id;
  json::Timestamp last_asserted_at;

  // Called after the first row: rows are alike in size (the signatures dominate), so the text is
  // sized once for `limit` of them instead of growing by doubling.
  void reserve_for(std::size_t limit);
};

// {"items":[...],"next_cursor":null|{"version":..,"last_asserted_at":..,"last_attestation_id":..}},
// compact; the cursor time in UTC with "Z" and only the fraction digits it needs.
std::string attestation_list_page_to_json(const AttestationListPage& page);

// One page of the rows that match `filter` and that `scope` admits (its subject column is
// attested_key_id). `operation` names the listing in failure texts ("list_attestations",
// "list_attestations_for"). Checks, in order: the limit (1..=10000), texts holding U+0000, on
// PostgreSQL the pool checkout (one attempt), the cursor version; then the statement.
Result<AttestationListPage, errors::ReadError> list_attestation_page(const engine::BackendDispatch& backend,
                                                                     std::string_view operation,
                                                                     const AttestationFilter& filter,
                                                                     const std::optional<AttestationCursor>& cursor,
                                                                     std::int64_t limit,
                                                                     const std::optional<CallerScope>& scope);

// The same page as attestation_list_page_to_json(list_attestation_page(...)) writes it, with the
// same checks and failures, written from the statement's columns without building the records.
Result<std::string, errors::ReadError> list_attestation_page_json(const engine::BackendDispatch& backend,
                                                                  std::string_view operation,
                                                                  const AttestationFilter& filter,
                                                                  const std::optional<AttestationCursor>& cursor,
                                                                  std::int64_t limit,
                                                                  const std::optional<CallerScope>& scope);

namespace attestation_pages {

// The backend bodies; the limit and the texts are already checked.
Result<std::vector<Attestation>, errors::ReadError> page(store::SqliteBackend& backend, std::string_view operation,
                                                         const AttestationFilter& filter,
                                                         const std::optional<AttestationCursor>& cursor,
                                                         std::int64_t limit, const std::optional<CallerScope>& scope);
Result<std::vector<Attestation>, errors::ReadError> page(store::pg::PostgresBackend& backend,
                                                         std::string_view operation, const AttestationFilter& filter,
                                                         const std::optional<AttestationCursor>& cursor,
                                                         std::int64_t limit, const std::optional<CallerScope>& scope);

// The same pages, their rows appended to `page`.
Result<void, errors::ReadError> page_json(store::SqliteBackend& backend, std::string_view operation,
                                          const AttestationFilter& filter,
                                          const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                                          const std::optional<CallerScope>& scope, AttestationJsonRows& page);
Result<void, errors::ReadError> page_json(store::pg::PostgresBackend& backend, std::string_view operation,
                                          const AttestationFilter& filter,
                                          const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                                          const std::optional<CallerScope>& scope, AttestationJsonRows& page);

// The LIKE pattern of a literal prefix: backslash, percent and underscore escaped, then "%".
std::string prefix_like_pattern(std::string_view prefix);

// The version refusal, with each backend's text.
errors::ReadError unsupported_version(std::string_view version, bool postgres);

// A cursor id in any UUID text form is compared in the stored (lower-case, hyphenated) form.
std::string cursor_id_text(std::string_view id);

}  // namespace attestation_pages

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::AttestationCursor> {
  using T = quarn::federation::AttestationCursor;
  static constexpr auto def =
      json::record<T>("AttestationCursor", json::field("version", &T::version),
                      json::field("last_asserted_at", &T::last_asserted_at),
                      json::field("last_attestation_id", &T::last_attestation_id))
          .object_only();
};

template <>
struct quarn::json::Describe<quarn::federation::AttestationFilter> {
  using T = quarn::federation::AttestationFilter;
  static constexpr auto def =
      json::record<T>("AttestationFilter", json::field("attesting_key_id", &T::attesting_key_id),
                      json::field("attested_key_id", &T::attested_key_id),
                      json::field("subject_key_id", &T::subject_key_id),
                      json::field("attestation_type", &T::attestation_type),
                      json::field("dimension_prefixes", &T::dimension_prefixes, json::kDefault),
                      json::field("confidence_floor", &T::confidence_floor),
                      json::field("valid_at", &T::valid_at), json::field("pqc_completed", &T::pqc_completed))
          .object_only();
};
