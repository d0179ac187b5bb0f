// The member of Store<Dialect> (store.hpp), written once over the dialect's RepositorySql<Dialect>
// (`D` below): it checks its arguments, resolves the admission, consults the cache, then builds and
// runs the one statement and reduces its rows. Included by the dialect files alone, each of which
// defines its RepositorySql and then instantiates the Store. A RepositorySql has:
//   Session, open(backend, op)    the read session of ReadError (the SQLite connection's lock, or one
//                                 pooled PostgreSQL client taken in a single attempt)
//   Params                        the statement's argument list
//   kOp                           the step name that prefixes a failure
//   kSelect, kWindow              the select list with its FROM, and the window's condition (arguments 1, 2)
//   kTraceTask, kContains, kFragile   the trace's task id, the substring-position function and the
//                                 fragile-trace predicate, which the HAVING text is written with
//   time(t)                       a window bound as the stored `ts` compares with it
//   text_list(items), in_list(n)  a list of texts as one argument, and a column's test against argument n
//   scope(scope, already_bound)   the caller's scope condition, its placeholders after the bound ones
//   decode(row)                   one trace's row as a RepositoryTraceRow
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregates/repository/store.hpp"
#include "reads/filter.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/session.hpp"
#include "store/common/time.hpp"

namespace quarn::aggregates::repository {

// A dialect's statement pieces, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct RepositorySql;

namespace bodies {

using errors::ReadError;
using errors::ReadFailure;

// PostgreSQL would cut a bound text at U+0000: refused on both backends before any work.
inline bool holds_nul(const RepositoryFilter& f) {
  for (const auto* list : {&f.agent_id_hashes, &f.deployment_domains, &f.cohort_scope_in}) {
    for (const std::string& s : *list) {
      if (text_contains_nul(s)) return true;
    }
  }
  return false;
}

// "substr(t, 1, n) = 'prefix'": a prefix test that is case-sensitive on both dialects (SQLite's
// LIKE is not) and needs no escaping.
inline void append_prefix(std::string& s, std::string_view task, std::string_view p) {
  s += "substr(";
  s += task;
  s += ", 1, ";
  s += std::to_string(p.size());
  s += ") = '";
  s += p;
  s += "'";
}

inline void append_wakeup(std::string& s, std::string_view task, std::string_view contains, std::string_view cmp) {
  s += contains;
  s += "(";
  s += task;
  s += ", 'wakeup') ";
  s += cmp;
}

inline void append_class_predicate(std::string& s, TaskClass c, std::string_view t, std::string_view contains) {
  switch (c) {
    case TaskClass::QaEval:
      append_prefix(s, t, "qa_");
      s += " OR ";
      append_prefix(s, t, "qa-eval");
      return;
    case TaskClass::Discord:
      append_prefix(s, t, "discord_");
      s += " AND ";
      append_wakeup(s, t, contains, "= 0");
      return;
    case TaskClass::RealUserDiscord: append_prefix(s, t, "real_user_discord_"); return;
    case TaskClass::RealUserCli: append_prefix(s, t, "real_user_cli_"); return;
    case TaskClass::RealUserApi: append_prefix(s, t, "real_user_api_"); return;
    case TaskClass::WakeupRitual:
      append_wakeup(s, t, contains, "> 0");
      s += " AND NOT (";
      append_prefix(s, t, "real_user_");
      s += ")";
      return;
    case TaskClass::Other:
      s += t;
      s += " IS NOT NULL";
      for (std::string_view p : {"qa_", "qa-eval", "real_user_discord_", "real_user_cli_", "real_user_api_", "discord_"}) {
        s += " AND NOT (";
        append_prefix(s, t, p);
        s += ")";
      }
      s += " AND ";
      append_wakeup(s, t, contains, "= 0");
      return;
  }
  s += "FALSE";
}

// The HAVING text of the filter's task classes and fragility (empty when neither narrows), the
// same for both dialects but for their task id expression, substring function and fragile test.
template <class D>
std::string having(const RepositoryFilter& f) {
  std::string items;
  if (!f.task_classes.empty()) {
    // Each class once, in the order of the enumeration: a class the filter names many times adds
    // one term, so the text has at most one term per class whatever the list's length (one term
    // per element would pass SQLite's expression depth limit).
    constexpr std::size_t kClasses = static_cast<std::size_t>(TaskClass::Other) + 1;  // Other is the last
    bool named[kClasses] = {};
    for (TaskClass c : f.task_classes) named[static_cast<std::size_t>(c)] = true;
    items += "(";
    bool first = true;
    for (std::size_t i = 0; i < kClasses; ++i) {
      if (!named[i]) continue;
      if (!first) items += " OR ";
      first = false;
      items += "(";
      append_class_predicate(items, static_cast<TaskClass>(i), D::kTraceTask, D::kContains);
      items += ")";
    }
    items += ")";
  }
  if (f.fragility_only) {
    if (!items.empty()) items += " AND ";
    items += D::kFragile;
  }
  if (items.empty()) return items;
  std::string out = "HAVING ";
  out += items;
  return out;
}

// The statement's text and arguments: the window, each non-empty list as one argument (so no list
// length meets a parameter limit), the scope, one row per trace, then the HAVING text.
template <class D>
std::pair<std::string, typename D::Params> trace_rows_query(const RepositoryFilter& f,
                                                             const std::optional<CallerScope>& scope) {
  typename D::Params params{D::time(f.window.since), D::time(f.window.until)};
  std::string where(D::kWindow);
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"agent_id_hash", &f.agent_id_hashes}, {"deployment_domain", &f.deployment_domains},
      {"cohort_scope", &f.cohort_scope_in}};
  for (const auto& [column, items] : lists) {
    if (items->empty()) continue;
    params.push_back(D::text_list(*items));
    where += " AND ";
    where += column;
    where += D::in_list(params.size());
  }
  ScopeCondition condition = D::scope(scope, params.size());
  where += " AND ";
  where += condition.sql;
  reads::append_scope_params(params, condition);
  std::string sql(D::kSelect);
  sql += where;
  sql += " GROUP BY trace_id ";
  sql += having<D>(f);
  return {std::move(sql), std::move(params)};
}

}  // namespace bodies

template <class Dialect>
Result<RepositoryStatistics, errors::ReadFailure> Store<Dialect>::statistics(federation::FederationDirectory& directory,
                                                                             const RepositoryFilter& f,
                                                                             std::optional<std::string_view> caller) {
  using D = RepositorySql<Dialect>;
  using bodies::ReadError;
  using bodies::ReadFailure;
  if (bodies::holds_nul(f)) return fail(ReadFailure(ReadError::invalid_argument("filter texts must not contain U+0000")));
  if (caller && text_contains_nul(*caller))
    return fail(ReadFailure(ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000")));
  auto scope = reads::resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));

  QueryCache<RepositoryCacheValue>& cache = b.repository_cache();
  const CacheKey key = repository_cache_key(f, *scope, cache.bucket_width());
  if (auto hit = cache.get(key)) {
    RepositoryStatistics s = hit->statistics;
    s.cache_hit = true;
    return s;
  }
  auto [sql, params] = bodies::trace_rows_query<D>(f, *scope);
  // The session is given back when this block ends, before the rows are reduced.
  Result<std::vector<RepositoryTraceRow>, ReadError> rows = [&]() -> Result<std::vector<RepositoryTraceRow>, ReadError> {
    auto session = D::open(b, store::first_step(D::kOp));
    if (!session) return fail(std::move(session.error()));
    return session->all(D::kOp, sql, D::decode, params);
  }();
  if (!rows) return fail(ReadFailure(std::move(rows.error())));
  RepositoryStatistics s = compute_repository_statistics(f.window, *rows, unix_millis(utc_now()));
  cache.insert(key, RepositoryCacheValue{s}, estimated_size(s));
  return s;
}

}  // namespace quarn::aggregates::repository
