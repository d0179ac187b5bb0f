// get_repository_statistics over either backend: admission, then the repository cache, then on a
// miss one statement for the window's traces and the reduction in memory, cached for 30 s.
#pragma once

#include <optional>
#include <string_view>

#include "aggregates/repository/statistics.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"

namespace quarn::federation {
class FederationDirectory;
}

namespace quarn::aggregates::repository {

// Refuses a filter text or key holding U+0000 (read_invalid_argument) before any work.
Result<RepositoryStatistics, errors::ReadFailure> repository_statistics(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, const RepositoryFilter& f,
    std::optional<std::string_view> caller_occurrence_key_id);

}  // namespace quarn::aggregates::repository
