// The backend-independent half of the correlation store: argument rules, the encoding of the JSON
// columns, one Store<Dialect> member run through engine::with_dialect, and the answers' forms.
#include "correlations/store.hpp"

#include "correlations/dialect.hpp"
#include "json/record.hpp"
#include "store/common/columns.hpp"
#include "store/common/row_json.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::correlations {
namespace {

namespace domain = errors::domain;

// Fixes the error domain to correlations, so each refusal made in this file is an invalid argument
// of that one domain and differs in its text alone.
TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kCorrelations, std::move(message));
}

// The empty id is tested first and gets its own message. Callers run this before
// engine::with_dialect, so a refused id costs no storage work.
Result<void, TableStoreError> require_id(std::string_view correlation_id) {
  if (correlation_id.empty()) return fail(invalid("correlation_id required"));
  if (text_contains_nul(correlation_id)) return fail(invalid("correlation_id contains U+0000"));
  return {};
}

}  // namespace

// Validates the caller's value, makes a truncated copy, encodes the three JSON members as text,
// and only then picks the backend. A failure in any earlier step returns before a row can be
// written.
Result<void, TableStoreError> record_correlation(const engine::BackendDispatch& b, const Correlation& correlation) {
  if (auto ok = validate_correlation(correlation); !ok) return fail(std::move(ok.error()));
  // PostgreSQL timestamps hold whole microseconds, so finer digits are dropped before either
  // backend sees them: a fraction of .123456789 is stored as .123456. The argument is const, hence
  // the copy.
  const Correlation c = truncated_to_micros(correlation);
  EncodedJson j;
  // Each pair joins a source member of c with its destination in j by pointer, so the assignment
  // in the loop fills j itself. The first member that fails to encode ends the call, and the
  // partly filled j is discarded.
  for (auto [from, to] : {std::pair{&c.request_data, &j.request_data}, std::pair{&c.response_data, &j.response_data},
                          std::pair{&c.tags, &j.tags}}) {
    auto text = encode_json_column(domain::kCorrelations, *from);
    if (!text) return fail(std::move(text.error()));
    *to = std::move(*text);
  }
  // The unnamed D argument is only a tag that carries the dialect type; the lambda body is
  // compiled for each dialect and must be valid for all of them. Capturing by reference is sound
  // because c and j outlive the call.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::record(backend, c, j); });
}

// An unknown id is not an error here: the optional inside the result keeps "no such row" apart
// from a failed read.
Result<std::optional<Correlation>, TableStoreError> get_correlation(const engine::BackendDispatch& b,
                                                                    std::string_view correlation_id) {
  if (auto ok = require_id(correlation_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, correlation_id); });
}

Result<bool, TableStoreError> update_correlation_status(const engine::BackendDispatch& b,
                                                        std::string_view correlation_id, CorrelationStatus status,
                                                        const std::optional<json::Value>& response_data) {
  if (auto ok = require_id(correlation_id); !ok) return fail(std::move(ok.error()));
  // Looks inside the JSON value, not at its encoded text, where a U+0000 would appear as an escape
  // and go unnoticed by a byte search.
  if (response_data && json_contains_nul(*response_data)) return fail(invalid("response_data contains U+0000"));
  // The optional is handed over whole, so an absent response and a present JSON null stay
  // distinguishable up to this call.
  auto encoded = encode_json_column(domain::kCorrelations, response_data);
  if (!encoded) return fail(std::move(encoded.error()));
  // The time is read once in the process and passed down, so the stamp comes from the same clock
  // whichever backend runs the statement.
  const json::Timestamp now = store::now_utc();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::update_status(backend, correlation_id, status, now, *encoded);
  });
}

// Checks the limit, then the cursor version, then the texts, so input with several faults reports
// the first in that order.
Result<std::string, TableStoreError> query_correlations_json(const engine::BackendDispatch& b,
                                                             const CorrelationFilter& filter,
                                                             const std::optional<CorrelationCursor>& cursor,
                                                             std::int64_t limit) {
  // Both ends are inclusive: 1 and 10000 pass, 0 and 10001 are refused and not clamped.
  if (limit < 1 || limit > kMaxListLimit) return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  if (cursor && cursor->version != "v1") {
    return fail(invalid(fmt::fill("CorrelationCursor version {} unsupported", cursor->version)));
  }
  // Bound texts cannot carry U+0000 on PostgreSQL; refused alike on both backends.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  // The cursor's last_id is tested along with the filter because it too is bound as text; the
  // cursor test before it guards the access when no cursor was given.
  if (has_nul(filter.service_type) || has_nul(filter.trace_id) || has_nul(filter.metric_name) ||
      has_nul(filter.agent_occurrence_id) || (cursor && text_contains_nul(cursor->last_id))) {
    return fail(invalid("correlation query argument contains U+0000"));
  }
  // The return type is spelled out because fail(...) and page_text yield different types, from
  // which the compiler could not deduce one.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) -> Result<std::string, TableStoreError> {
    auto listed = Store<D>::query_json(backend, filter, cursor, limit);
    if (!listed) return fail(std::move(listed.error()));
    return row_json::page_text<CorrelationCursor>(std::move(*listed), limit);
  });
}

}  // namespace quarn::correlations
