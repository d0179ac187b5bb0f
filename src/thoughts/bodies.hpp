// The members of Store<Dialect> (dialect.hpp), written once over the dialect's ThoughtSql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its ThoughtSql and then
// instantiates the Store. A ThoughtSql has its session (open), statements (kSql...), step names
// (kOp...), row decoder (decode), binders (time, json), the upsert's transaction scope
// (upsert_scope) and the listing's pieces (Params, value, placeholder, kNoCondition).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/common/keyset_query.hpp"
#include "store/common/row_json.hpp"
#include "thoughts/dialect.hpp"

namespace quarn::thoughts {

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(Backend& b, const Thought& t, const EncodedJson& j) {
  using D = ThoughtSql<Dialect>;
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    auto n = s.exec(D::kOpUpsertInsert, D::kSqlUpsert, std::string_view(t.thought_id),
                    std::string_view(t.source_task_id), t.channel_id, std::string_view(t.thought_type),
                    thought_status_text(t.status), D::time(t.created_at), D::time(t.updated_at), t.round_number,
                    std::string_view(t.content), D::json(j.context), t.thought_depth, D::json(j.ponder_notes),
                    t.parent_thought_id, D::json(j.final_action), std::string_view(t.agent_occurrence_id));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<Thought>, TableStoreError> Store<Dialect>::get(Backend& b, std::string_view id) {
  using D = ThoughtSql<Dialect>;
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGet, D::kSqlGet, D::decode, id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::remove(Backend& b, std::string_view id) {
  using D = ThoughtSql<Dialect>;
  auto s = D::open(b, D::kOpDelete);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpDelete, D::kSqlDelete, id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(Backend& b, std::string_view id, ThoughtStatus status,
                                                            json::Timestamp now,
                                                            const std::optional<std::string>& final_action) {
  using D = ThoughtSql<Dialect>;
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpUpdateStatus, D::kSqlUpdateStatus, thought_status_text(status), D::time(now),
                   D::json(final_action), id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

namespace bodies {

// The listing's statement and its arguments.
template <class D>
struct ListQuery {
  std::string sql;
  typename D::Params params;
};

template <class D>
ListQuery<D> list_query(const ThoughtFilter& f, const std::optional<ThoughtCursor>& cursor, std::int64_t limit) {
  store::KeysetQuery<D> q;
  if (f.source_task_id) q.add("source_task_id = ", std::string_view(*f.source_task_id));
  if (f.status) q.add("status = ", thought_status_text(*f.status));
  if (f.agent_occurrence_id) q.add("agent_occurrence_id = ", std::string_view(*f.agent_occurrence_id));
  if (f.parent_thought_id) q.add("parent_thought_id = ", std::string_view(*f.parent_thought_id));
  if (f.updated_after) q.add("updated_at >= ", *f.updated_after);
  if (f.updated_before) q.add("updated_at <= ", *f.updated_before);
  if (f.created_before) q.add("created_at < ", *f.created_before);
  if (f.created_after) q.add("created_at >= ", *f.created_after);
  if (cursor) q.after("(updated_at, thought_id)", cursor->last_ts, std::string_view(cursor->last_id));
  std::string sql = q.sql(D::kListHead, "updated_at DESC, thought_id DESC", limit);
  return ListQuery<D>{std::move(sql), std::move(q.params)};
}

}  // namespace bodies

template <class Dialect>
Result<std::vector<Thought>, TableStoreError> Store<Dialect>::list(Backend& b, const ThoughtFilter& f,
                                                                   const std::optional<ThoughtCursor>& cursor,
                                                                   std::int64_t limit) {
  using D = ThoughtSql<Dialect>;
  const bodies::ListQuery<D> q = bodies::list_query<D>(f, cursor, limit);
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, q.sql, D::decode, q.params);
}

template <class Dialect>
Result<row_json::Listed, TableStoreError> Store<Dialect>::list_json(Backend& b, const ThoughtFilter& f,
                                                                    const std::optional<ThoughtCursor>& cursor,
                                                                    std::int64_t limit) {
  using D = ThoughtSql<Dialect>;
  const bodies::ListQuery<D> q = bodies::list_query<D>(f, cursor, limit);
  return row_json::page_rows_json<D>(b, D::kOpList, q.sql, static_cast<std::size_t>(limit), q.params);
}

template <class Dialect>
Result<std::vector<Thought>, TableStoreError> Store<Dialect>::descendants(Backend& b, std::string_view id) {
  using D = ThoughtSql<Dialect>;
  auto s = D::open(b, D::kOpDescendants);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpDescendants, D::kSqlDescendants, D::decode, id);
}

template <class Dialect>
Result<row_json::Listed, TableStoreError> Store<Dialect>::descendants_json(Backend& b, std::string_view id) {
  using D = ThoughtSql<Dialect>;
  return row_json::rows_json<D>(b, D::kOpDescendants, D::kSqlDescendants, 256, id);
}

}  // namespace quarn::thoughts
