// The backend-independent half of the thought store: argument rules, the encoding of the JSON
// columns and one Store<Dialect> member run through engine::with_dialect.
#include "thoughts/store.hpp"

#include "store/common/columns.hpp"
#include "store/common/cursor.hpp"
#include "store/common/row_json.hpp"
#include "store/common/session.hpp"
#include "thoughts/dialect.hpp"
#include "util/fmt.hpp"

namespace quarn::thoughts {
namespace {

namespace domain = errors::domain;

// An id with U+0000 can never have been stored, since validate_thought refuses it on the way in,
// so it is reported as a bad argument instead of a missing row. Length is not tested here.
Result<void, TableStoreError> require_id(std::string_view id) {
  if (id.empty()) return fail(TableStoreError::invalid_argument(domain::kThoughts, "thought_id required"));
  if (text_contains_nul(id)) {
    return fail(TableStoreError::invalid_argument(domain::kThoughts, "thought_id contains U+0000"));
  }
  return {};
}

}  // namespace

// The steps run from cheap to costly: check the record, normalise the times, encode the JSON
// columns, then enter the dialect. A failure in any of the first three leaves storage untouched.
Result<void, TableStoreError> upsert_thought(const engine::BackendDispatch& b, const Thought& thought) {
  if (auto ok = validate_thought(thought); !ok) return fail(std::move(ok.error()));
  Thought t = thought;
  // SQLite keeps six fraction digits, so finer digits are cut before either backend sees them:
  // .123456789 becomes .123456. Only the local copy changes; the caller's thought keeps its full
  // precision.
  t.created_at = t.created_at.truncated_to_micros();
  t.updated_at = t.updated_at.truncated_to_micros();
  auto context = encode_json_column(domain::kThoughts, t.context);
  if (!context) return fail(std::move(context.error()));
  auto ponder = encode_json_column(domain::kThoughts, t.ponder_notes);
  if (!ponder) return fail(std::move(ponder.error()));
  auto final_action = encode_json_column(domain::kThoughts, t.final_action);
  if (!final_action) return fail(std::move(final_action.error()));
  // The three members are filled by position and have like types, so a swapped pair would compile
  // and store values in the wrong columns.
  const EncodedJson j{std::move(*context), std::move(*ponder), std::move(*final_action)};
  // The first parameter is there only for its type D, which selects the Store matching the
  // backend. The body is compiled for both dialects, so both must return the same type.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::upsert(backend, t, j); });
}

Result<std::optional<Thought>, TableStoreError> get_thought(const engine::BackendDispatch& b, std::string_view id) {
  if (auto ok = require_id(id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, id); });
}

Result<bool, TableStoreError> delete_thought(const engine::BackendDispatch& b, std::string_view id) {
  if (auto ok = require_id(id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::remove(backend, id); });
}

Result<bool, TableStoreError> update_thought_status(const engine::BackendDispatch& b, std::string_view id,
                                                    ThoughtStatus status,
                                                    const std::optional<json::Value>& final_action) {
  if (auto ok = require_id(id); !ok) return fail(std::move(ok.error()));
  // This path never passes through validate_thought, so the U+0000 rule has to be applied here as
  // well.
  if (final_action && json_contains_nul(*final_action)) {
    return fail(TableStoreError::invalid_argument(domain::kThoughts, "final_action contains U+0000"));
  }
  auto encoded = encode_json_column(domain::kThoughts, final_action);
  if (!encoded) return fail(std::move(encoded.error()));
  // The clock is read here and passed as a parameter, so the stamp does not depend on a database's
  // own clock.
  const json::Timestamp now = store::now_utc();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::update_status(backend, id, status, now, *encoded);
  });
}

namespace {

// Shared by both listing functions, so they refuse the same input with the same message. The limit
// is tested first, then the cursor version, then the texts.
Result<void, TableStoreError> check_list_arguments(const ThoughtFilter& filter,
                                                   const std::optional<ThoughtCursor>& cursor, std::int64_t limit) {
  // Both ends are allowed: 1 and 10000 pass, 0 and 10001 fail. The lower bound also means that a
  // full page has a last row to build a cursor from.
  if (limit < 1 || limit > 10000) {
    return fail(TableStoreError::invalid_argument(domain::kThoughts,
                                                  fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  if (cursor && cursor->version != "v1") {
    return fail(TableStoreError::invalid_argument(
        domain::kThoughts, fmt::fill("ThoughtCursor version {} unsupported", cursor->version)));
  }
  // An absent text passes. Status and times carry no free text, and the cursor's version is
  // already known to be "v1", so only the ids need this test.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(filter.source_task_id) || has_nul(filter.agent_occurrence_id) || has_nul(filter.parent_thought_id) ||
      (cursor && text_contains_nul(cursor->last_id))) {
    return fail(TableStoreError::invalid_argument(domain::kThoughts, "thought listing argument contains U+0000"));
  }
  return {};
}

}  // namespace

Result<ThoughtListPage, TableStoreError> list_thoughts(const engine::BackendDispatch& b, const ThoughtFilter& filter,
                                                       const std::optional<ThoughtCursor>& cursor, std::int64_t limit) {
  if (auto ok = check_list_arguments(filter, cursor, limit); !ok) return fail(std::move(ok.error()));
  auto rows = engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::list(backend, filter, cursor, limit);
  });
  if (!rows) return fail(std::move(rows.error()));
  ThoughtListPage page;
  page.items = std::move(*rows);
  // With limit 50, 50 rows yield a cursor taken from the fiftieth, while 49 yield none because the
  // listing has ended. If exactly 50 rows match in all, a cursor is still given and the next page
  // comes back empty.
  if (page_is_full(page.items.size(), limit)) {
    const Thought& last = page.items.back();
    // The pair must be the one the listing is ordered by, updated_at and then thought_id, or the
    // next page would skip or repeat rows.
    page.next_cursor = ThoughtCursor{"v1", last.updated_at, last.thought_id};
  }
  return page;
}

Result<std::string, TableStoreError> list_thoughts_json(const engine::BackendDispatch& b, const ThoughtFilter& filter,
                                                        const std::optional<ThoughtCursor>& cursor,
                                                        std::int64_t limit) {
  if (auto ok = check_list_arguments(filter, cursor, limit); !ok) return fail(std::move(ok.error()));
  auto listed = engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::list_json(backend, filter, cursor, limit);
  });
  if (!listed) return fail(std::move(listed.error()));
  // The rows are already text, so the limit is passed along for the same full-page decision that
  // list_thoughts makes on its vector.
  return row_json::page_text<ThoughtCursor>(std::move(*listed), limit);
}

// There is no limit or cursor: the whole subtree is held in memory at once.
Result<std::vector<Thought>, TableStoreError> get_descendants(const engine::BackendDispatch& b, std::string_view id) {
  if (auto ok = require_id(id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::descendants(backend, id); });
}

Result<std::string, TableStoreError> get_descendants_json(const engine::BackendDispatch& b, std::string_view id) {
  if (auto ok = require_id(id); !ok) return fail(std::move(ok.error()));
  auto listed = engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::descendants_json(backend, id);
  });
  if (!listed) return fail(std::move(listed.error()));
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(listed->items);
}

}  // namespace quarn::thoughts
