// The write-path cohort scope of trace ingest: the writer (the batch's scrub key, read as an
// identity-occurrence key) may place rows into a family or community only when it belongs to it,
// and rows scoped "self" are bound to the writer's own identity.
//
// Only live facts decide, as for the directory's own write-scope check: the writer's identity is
// the one identity of its live occurrence bindings (else the key itself), and its families and
// communities are those it is still an active member of (membership removals in effect
// subtracted). The admission is built at most once per gate, that is once per batch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/ingest.hpp"
#include "federation/directory/directory.hpp"
#include "federation/rules/scope.hpp"
#include "util/result.hpp"

namespace quarn::ingest {

class WriteScopeGate {
 public:
  // writer_key = the batch's scrub key id; `directory` is the engine's (the ingest context's).
  WriteScopeGate(std::shared_ptr<federation::FederationDirectory> directory, std::string writer_key);

  // Applies the write-path rule to one event row: "self" -> `target` becomes the writer's identity
  // (or the key itself); "family"/"community" -> admitted against the admission built at most once
  // per gate; other texts pass unchecked. Failures: IngestError::store (StoreError backend
  // "resolve_identity_for_occurrence: {}" / "admission_family_key_ids: {}" /
  // "admission_community_key_ids: {}") or IngestError::scope(refusal), after the refusal warning.
  Result<void, errors::IngestError> apply(std::string_view cohort_scope, std::optional<std::string>& cohort_target_id);

 private:
  Result<std::string, errors::IngestError> writer_identity(json::Timestamp now);
  Result<void, errors::IngestError> build_admission(json::Timestamp now);

  std::shared_ptr<federation::FederationDirectory> directory_;
  std::string writer_key_;
  std::optional<federation::rules::WriterMembership> admission_;
};

}  // namespace quarn::ingest
