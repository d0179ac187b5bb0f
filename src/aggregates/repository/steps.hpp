// The dialect steps of the repository statistics: one statement that gives one row per trace of
// the filtered window under the caller's scope (sqlite.cpp, postgres.cpp). Payload members are
// read by their JSON type on both backends: only numbers are scores, true or 1 and false or 0 are
// the flags, only strings are actions and phases; anything else is absent and never fails the
// statement. Task classes are tested case-sensitively on both.
#pragma once

#include <optional>
#include <vector>

#include "aggregates/repository/statistics.hpp"
#include "errors/read.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::aggregates::repository {

Result<std::vector<RepositoryTraceRow>, errors::ReadError> fetch_repository_rows(
    store::SqliteBackend& b, const RepositoryFilter& f, const std::optional<CallerScope>& scope);
Result<std::vector<RepositoryTraceRow>, errors::ReadError> fetch_repository_rows(
    store::pg::PostgresBackend& b, const RepositoryFilter& f, const std::optional<CallerScope>& scope);

// The HAVING text of the filter's task classes and fragility (empty when neither narrows),
// written once for both dialects: `task` is the trace's task id expression, `contains` the
// dialect's substring-position function, `fragile` its fragile-trace predicate.
std::string repository_having(const RepositoryFilter& f, std::string_view task, std::string_view contains,
                              std::string_view fragile);

}  // namespace quarn::aggregates::repository
