/*
 * Puts admission, argument checks and backend choice in front of the read bodies. The four scoped
 * reads pass through one helper, which resolves the caller's scope, runs the read's own check and
 * then runs a single body on whichever backend the dispatch holds. A failure at one step ends the
 * read before the next begins, and both admission and read errors leave as ReadFailure. The raw
 * event page skips that helper and goes straight to its body.
 */
#include "reads/store.hpp"

#include "federation/directory/directory.hpp"
#include "federation/rules/scope.hpp"
#include "json/time.hpp"
#include "reads/bodies.hpp"
#include "store/common/columns.hpp"

namespace quarn::reads {

using errors::ReadError;

namespace {

// Widens a body's ReadError to the ReadFailure that admission errors also use, so callers handle
// one error type. The value is moved out, which spares copying a whole page of rows.
template <class T>
Result<T, ReadFailure> lift(Result<T, ReadError> r) {
  if (!r) return fail(ReadFailure(std::move(r.error())));
  return std::move(*r);
}

// PostgreSQL cannot bind U+0000; both backends refuse such a text alike.
std::optional<ReadError> refuse_nul(std::string_view what, std::string_view text) {
  if (!text_contains_nul(text)) return std::nullopt;
  return ReadError::invalid_argument(std::string(what) + " must not contain U+0000");
}

}  // namespace

// An absent key succeeds with an empty optional, which is distinct from a failure: the read goes
// on with no caller scope. With a key, membership is judged at the current time, so the same key
// may resolve differently on a later call.
Result<std::optional<CallerScope>, AdmissionFailure> resolve_caller_admission(
    federation::FederationDirectory& directory, std::optional<std::string_view> key) {
  if (!key) return std::optional<CallerScope>{};
  auto membership = federation::rules::writer_membership(directory, *key, json::now_utc());
  if (!membership) {
    return fail(AdmissionFailure{
        errors::caller_admission_failure_text(errors::CallerAdmissionError(std::move(membership.error())))});
  }
  return std::optional<CallerScope>(CallerScope{std::move(membership->identity_key_id),
                                                std::move(membership->family_key_ids),
                                                std::move(membership->community_key_ids)});
}

namespace {

// Admission first, then the caller's own checks, then exactly one body: run(backend, scope) on the
// engine's backend.
template <class T, class Check, class Run>
Result<T, ReadFailure> scoped(const engine::BackendDispatch& backend, federation::FederationDirectory& directory,
                              std::optional<std::string_view> caller, Check check, Run run) {
  // Runs before admission so that a key holding U+0000 never reaches the directory.
  if (caller) {
    if (auto refused = refuse_nul("caller_occurrence_key_id", *caller)) return fail(ReadFailure(std::move(*refused)));
  }
  auto scope = resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  // Comes after admission, so a caller who fails admission gets that error even when the limit or
  // cursor is also bad.
  if (std::optional<ReadError> refused = check()) return fail(ReadFailure(std::move(*refused)));
  // The backend's type is known only inside this lambda, so `run` must be generic and compile for
  // each dialect. The callers' lambdas capture by reference, which holds because they finish
  // before `scoped` returns.
  return lift(engine::with_dialect(backend, [&]<class D>(D, auto& b) { return run(b, *scope); }));
}

std::optional<ReadError> check_filter(const TraceFilter& f) {
  if (trace_filter_has_nul(f)) return ReadError::invalid_argument("filter texts must not contain U+0000");
  return std::nullopt;
}

}  // namespace

Result<std::int64_t, ReadFailure> count_traces(const engine::BackendDispatch& backend,
                                               federation::FederationDirectory& directory, const TraceFilter& filter,
                                               std::optional<std::string_view> caller) {
  return scoped<std::int64_t>(
      backend, directory, caller, [&] { return check_filter(filter); },
      [&](auto& b, const Scope& s) { return bodies::count_traces(b, filter, s); });
}

Result<std::optional<TraceSummary>, ReadFailure> get_trace_summary(const engine::BackendDispatch& backend,
                                                                   federation::FederationDirectory& directory,
                                                                   std::string_view trace_id,
                                                                   std::optional<std::string_view> caller) {
  return scoped<std::optional<TraceSummary>>(
      backend, directory, caller, [&] { return refuse_nul("trace_id", trace_id); },
      [&](auto& b, const Scope& s) { return bodies::get_trace_summary(b, trace_id, s); });
}

Result<TraceListPage, ReadFailure> list_trace_summaries(const engine::BackendDispatch& backend,
                                                        federation::FederationDirectory& directory,
                                                        const TraceFilter& filter,
                                                        const std::optional<PageCursor>& cursor, std::int64_t limit,
                                                        std::optional<std::string_view> caller) {
  // The first failing check decides the error: limit 0 with an unsupported cursor version reports
  // the limit.
  auto check = [&]() -> std::optional<ReadError> {
    // The message spells the upper bound as a literal, so a change to kMaxListLimit must change
    // the text too.
    if (limit < 1 || limit > kMaxListLimit)
      return ReadError::invalid_argument("limit must be in 1..=10000, got " + std::to_string(limit));
    if (cursor && !is_cursor_v1(*cursor))
      return ReadError::invalid_cursor("cursor version " + cursor->version + " not supported (expected v1)");
    if (cursor) {
      if (auto refused = refuse_nul("cursor last_trace_id", cursor->last_id)) return refused;
    }
    return check_filter(filter);
  };
  auto rows = scoped<std::vector<TraceSummary>>(
      backend, directory, caller, check,
      [&](auto& b, const Scope& s) { return bodies::list_trace_summaries(b, filter, cursor, limit, s); });
  if (!rows) return fail(std::move(rows.error()));
  TraceListPage page;
  page.items = std::move(*rows);
  // The cursor is the last row's position, and the next page starts strictly after it. With limit
  // 2 and exactly two matches, a cursor is still set and the following page comes back empty. The
  // limit check above keeps a full page from being empty, which `back()` relies on.
  if (page_is_full(page.items.size(), limit))
    page.next_cursor = cursor_v1(page.items.back().started_at, page.items.back().trace_id);
  return page;
}

Result<std::optional<TraceDetail>, ReadFailure> get_trace_detail(const engine::BackendDispatch& backend,
                                                                 federation::FederationDirectory& directory,
                                                                 std::string_view trace_id,
                                                                 std::optional<std::string_view> caller) {
  return scoped<std::optional<TraceDetail>>(
      backend, directory, caller, [&] { return refuse_nul("trace_id", trace_id); },
      [&](auto& b, const Scope& s) { return bodies::get_trace_detail(b, trace_id, s); });
}

Result<std::vector<TraceEventRow>, errors::StoreError> fetch_trace_events_page(
    const engine::BackendDispatch& backend, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string_view> agent_id_hash) {
  // Errors stay StoreError here, so there is no lift. To continue, pass the last event_id
  // received: after 40 with limit 3, rows 41, 43 and 44 lead to a next call after 44.
  return engine::with_dialect(backend, [&]<class D>(D, auto& b) {
    return bodies::fetch_trace_events_page(b, after_event_id, limit, agent_id_hash);
  });
}

}  // namespace quarn::reads
