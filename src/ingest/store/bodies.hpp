// The members of Store<Dialect> (store.hpp), written once over the dialect's IngestSql<Dialect>
// (`D` below): each refuses what no backend may store (rules.hpp) before any statement runs, then
// runs its statements; every decision of a write (which rows take features again, which listing
// rows and parent links it writes) is made here, by the rules. Included by the dialect files alone,
// each of which defines its IngestSql and then instantiates the Store. An IngestSql has:
//   Session, open(backend, op)          the store session of StoreError (the SQLite lock, or one
//                                       pooled client)
//   kOpEventsBegin/Commit               the transaction steps of an event write (and of a batch)
//   kOpCallsBegin/Commit                the transaction steps of an LLM-call write
//   kOpLookupKey, kOpSampleKeys         the steps of the signing-key reads
//   lock_listing_rows(s, rows)          holds the rows' traces and tasks against every other writer
//                                       of their listing rows until the transaction ends (nothing
//                                       where the transaction holds the database's write lock)
//   insert_events(s, rows, flags)       the event rows, each skipped on a stored de-duplication key;
//                                       sets flags[i] for each row written and answers their count
//   refresh_features(s, rows, which)    the features of rows[which...] given to the stored row of the
//                                       same key and signature
//   merge_summary_rows(s, writes)       the per-trace listing rows, merged into the stored ones
//   merge_task_rows(s, writes)          the per-task listing rows, alike (a write's last statement)
//   link_parents(s, lookups, calls)     parent_event_id of calls[lookup.call] by each ParentLookup
//   insert_calls(s, calls)              the LLM-call rows; answers how many were written
//   current_key(s, key_id, now)         the key row when the key is current at `now`
//   sample_keys(s, limit, now)          the count of current keys and the first `limit` ids
// The statements of one write run in its one transaction, each prepared once and re-bound for every
// row (SQLite) or sent as few multi-row statements (PostgreSQL).
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/store/rules.hpp"
#include "ingest/store/store.hpp"

namespace quarn::ingest {

// A dialect's statements, step names and binders; specialised in its dialect file.
template <class Dialect>
struct IngestSql;

namespace bodies {

using errors::StoreError;

inline constexpr std::string_view kEventsStep = "insert trace_events";
inline constexpr std::string_view kLlmCallsStep = "insert trace_llm_calls";

inline Result<void, StoreError> check_event_rows(const std::vector<NewTraceEventRow>& rows) {
  if (std::ranges::any_of(rows, [](const NewTraceEventRow& r) { return rules::has_nul(r); }))
    return fail(rules::nul_refusal(kEventsStep));
  for (const auto& r : rows)
    if (auto e = rules::range_refusal(r)) return fail(std::move(*e));
  return {};
}

inline Result<void, StoreError> check_call_rows(const std::vector<TraceLlmCallRow>& rows) {
  if (std::ranges::any_of(rows, [](const TraceLlmCallRow& r) { return rules::has_nul(r); }))
    return fail(rules::nul_refusal(kLlmCallsStep));
  for (const auto& r : rows)
    if (auto e = rules::range_refusal(r)) return fail(std::move(*e));
  return {};
}

// The event rows inside the caller's transaction, then what the rows written now (and the rows
// skipped now) add: the refreshed features and the per-trace listing rows. The per-task rows are
// the caller's last write (merge_task_listing).
template <class D>
Result<TraceInsertResult, StoreError> write_events(typename D::Session& s, const std::vector<NewTraceEventRow>& rows) {
  TraceInsertResult out;
  out.row_inserted.assign(rows.size(), false);
  // Before any event row: the listing rows merged below must start from rows that no concurrent
  // erasure or remake of the same trace or task is replacing.
  if (auto ok = D::lock_listing_rows(s, rows); !ok) return fail(std::move(ok.error()));
  auto inserted = D::insert_events(s, rows, out.row_inserted);
  if (!inserted) return fail(std::move(inserted.error()));
  out.inserted = *inserted;
  out.conflicted = rows.size() - out.inserted;
  if (const std::vector<std::size_t> refresh = rules::feature_refreshes(rows, out.row_inserted); !refresh.empty()) {
    if (auto ok = D::refresh_features(s, rows, refresh); !ok) return fail(std::move(ok.error()));
  }
  if (auto ok = D::merge_summary_rows(s, rules::summary_rows_of(rows, out.row_inserted)); !ok)
    return fail(std::move(ok.error()));
  return out;
}

// The per-task listing rows of the rows written now, the last write of a transaction: they are the
// rows that concurrent batches of one task share (on PostgreSQL they hold the task's lock shared and
// wait only for each other's row), so each holds them for as short a time as it can.
template <class D>
Result<void, StoreError> merge_task_listing(typename D::Session& s, const std::vector<NewTraceEventRow>& rows,
                                            const TraceInsertResult& written) {
  return D::merge_task_rows(s, rules::task_rows_of(rows, written.row_inserted));
}

// The batch's event rows, then its LLM-call rows of the events written now, each first linked to
// its parent event, inside the caller's transaction.
template <class D>
Result<BatchWriteResult, StoreError> write_batch(typename D::Session& s, const std::vector<NewTraceEventRow>& events,
                                                 const std::vector<TraceLlmCallRow>& llm_rows) {
  BatchWriteResult out;
  auto written = write_events<D>(s, events);
  if (!written) return fail(std::move(written.error()));
  out.events = std::move(*written);
  rules::SourcedLlmCalls sourced = rules::llm_calls_with_sources(events, out.events.row_inserted, llm_rows);
  if (!sourced.calls.empty()) {
    // The batch's events are stored by now, so a call's parent may be any of them.
    if (const std::vector<rules::ParentLookup> lookups = rules::parent_lookups(sourced); !lookups.empty()) {
      if (auto linked = D::link_parents(s, lookups, sourced.calls); !linked) return fail(std::move(linked.error()));
    }
    auto n = D::insert_calls(s, sourced.calls);
    if (!n) return fail(std::move(n.error()));
    out.llm_calls_inserted = *n;
  }
  if (auto ok = merge_task_listing<D>(s, events, out.events); !ok) return fail(std::move(ok.error()));
  return out;
}

}  // namespace bodies

template <class Dialect>
Result<TraceInsertResult, errors::StoreError> Store<Dialect>::insert_trace_rows(
    const std::vector<NewTraceEventRow>& rows) {
  using D = IngestSql<Dialect>;
  if (rows.empty()) return TraceInsertResult{};
  if (auto ok = bodies::check_event_rows(rows); !ok) return fail(std::move(ok.error()));
  auto session = D::open(b, D::kOpEventsBegin);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(
      D::kOpEventsBegin, D::kOpEventsCommit,
      [&](typename D::Session& tx) -> Result<TraceInsertResult, errors::StoreError> {
        auto written = bodies::write_events<D>(tx, rows);
        if (!written) return fail(std::move(written.error()));
        if (auto ok = bodies::merge_task_listing<D>(tx, rows, *written); !ok) return fail(std::move(ok.error()));
        return std::move(*written);
      });
}

template <class Dialect>
Result<std::uint64_t, errors::StoreError> Store<Dialect>::insert_llm_call_rows(
    const std::vector<TraceLlmCallRow>& rows) {
  using D = IngestSql<Dialect>;
  if (rows.empty()) return std::uint64_t{0};
  if (auto ok = bodies::check_call_rows(rows); !ok) return fail(std::move(ok.error()));
  auto session = D::open(b, D::kOpCallsBegin);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(D::kOpCallsBegin, D::kOpCallsCommit,
                              [&](typename D::Session& tx) { return D::insert_calls(tx, rows); });
}

template <class Dialect>
Result<BatchWriteResult, errors::StoreError> Store<Dialect>::insert_trace_batch(
    const std::vector<NewTraceEventRow>& events, const std::vector<TraceLlmCallRow>& llm_rows) {
  using D = IngestSql<Dialect>;
  if (events.empty()) return BatchWriteResult{};
  if (auto ok = bodies::check_event_rows(events); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::check_call_rows(llm_rows); !ok) return fail(std::move(ok.error()));
  auto session = D::open(b, D::kOpEventsBegin);
  if (!session) return fail(std::move(session.error()));
  // One transaction: the step that failed names the error.
  return session->transaction(D::kOpEventsBegin, D::kOpEventsCommit, [&](typename D::Session& tx) {
    return bodies::write_batch<D>(tx, events, llm_rows);
  });
}

template <class Dialect>
Result<std::optional<StoredSigningKey>, errors::StoreError> Store<Dialect>::current_signing_key(
    std::string_view key_id, UtcTime now) {
  using D = IngestSql<Dialect>;
  // PostgreSQL text cannot hold U+0000, so such an id names no key on either backend.
  if (key_id.find('\0') != std::string_view::npos) return std::optional<StoredSigningKey>{};
  auto session = D::open(b, D::kOpLookupKey);
  if (!session) return fail(std::move(session.error()));
  return D::current_key(*session, key_id, now);
}

template <class Dialect>
Result<PublicKeySample, errors::StoreError> Store<Dialect>::sample_current_keys(std::uint32_t limit, UtcTime now) {
  using D = IngestSql<Dialect>;
  auto session = D::open(b, D::kOpSampleKeys);
  if (!session) return fail(std::move(session.error()));
  return D::sample_keys(*session, limit, now);
}

}  // namespace quarn::ingest
