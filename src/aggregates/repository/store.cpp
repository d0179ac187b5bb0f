/*
 * Answers a statistics request from the backend's cache or, on a miss, by fetching rows, reducing
 * them and keeping the result. Arguments are checked first, then the caller's scope is resolved,
 * since both the cache key and the row query depend on it.
 */
#include "aggregates/repository/store.hpp"

#include "aggregates/repository/steps.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"

namespace quarn::aggregates::repository {

using errors::ReadError;
using errors::ReadFailure;

namespace {

bool holds_nul(const RepositoryFilter& f) {
  for (const auto* list : {&f.agent_id_hashes, &f.deployment_domains, &f.cohort_scope_in}) {
    for (const std::string& s : *list) {
      if (text_contains_nul(s)) return true;
    }
  }
  return false;
}

}  // namespace

Result<RepositoryStatistics, ReadFailure> repository_statistics(const engine::BackendDispatch& backend,
                                                               federation::FederationDirectory& directory,
                                                               const RepositoryFilter& f,
                                                               std::optional<std::string_view> caller) {
  // PostgreSQL would cut a bound text at U+0000: refused on both backends before any work.
  if (holds_nul(f)) return fail(ReadFailure(ReadError::invalid_argument("filter texts must not contain U+0000")));
  if (caller && text_contains_nul(*caller))
    return fail(ReadFailure(ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000")));
  auto scope = reads::resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));

  // The explicit reference return type makes the lambda yield the backend's own cache; plain
  // `auto` would deduce a value.
  QueryCache<RepositoryCacheValue>& cache = engine::with_dialect(
      backend, [](auto, auto& b) -> QueryCache<RepositoryCacheValue>& { return b.repository_cache(); });
  const CacheKey key = repository_cache_key(f, *scope, cache.bucket_width());
  if (auto hit = cache.get(key)) {
    // The flag is set on a copy, so the kept record still says false. evaluated_at_unix_ms remains
    // the time of the original computation.
    RepositoryStatistics s = hit->statistics;
    s.cache_hit = true;
    return s;
  }
  auto rows = engine::with_dialect(backend, [&](auto, auto& b) { return fetch_repository_rows(b, f, *scope); });
  // Returning here keeps a failed fetch out of the cache, so the next request queries again.
  if (!rows) return fail(ReadFailure(std::move(rows.error())));
  RepositoryStatistics s = compute_repository_statistics(f.window, *rows, unix_millis(utc_now()));
  cache.insert(key, RepositoryCacheValue{s}, estimated_size(s));
  return s;
}

}  // namespace quarn::aggregates::repository
