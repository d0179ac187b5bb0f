// The trace features and classifications columns: the Features record kept in extracted_features,
// and the classification matches kept in classifications, of every trace_events row of one
// (trace_id, thought_id) pair. `Store<Dialect>` holds every operation (bodies.hpp): each member
// runs its dialect's FeatureSql steps (sqlite.cpp, postgres.cpp, where the Store is instantiated)
// and answers the same result and text on both. Callers run a member through
// engine::with_store<features::Store>.
//
// Failures are the backend's display text ("backend: {}" wraps it at the method layer): the
// database's or pool's message behind the step's name, or the reader's message behind the column's
// decode step. These operations never use the table-store error kinds.
//
// Rows are addressed by the pair alone: every row of the pair is read and written, whichever agent
// stored it. The caller (the host process) is trusted to name pairs it may touch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "features/classification.hpp"
#include "pipeline/extract/features.hpp"
#include "util/result.hpp"

namespace quarn::features {

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The record of the pair's row with the lowest event_id whose column is set; none when no row of
  // the pair has it. Its times are cut to whole microseconds.
  Result<std::optional<pipeline::Features>, std::string> read_features(std::string_view trace_id,
                                                                       std::string_view thought_id);

  // Replaces the column on every row of the pair with the record (its times cut to whole
  // microseconds), in one statement; a pair without rows is no change and no error. Concurrent
  // writers of one pair are serialised by the database: the last one's record stands on every row.
  Result<void, std::string> write_features(std::string_view trace_id, std::string_view thought_id,
                                           const pipeline::Features& features);

  // The classifications document of the pair's row with the lowest event_id whose column is set;
  // the empty document when no row of the pair has one. Its times are cut to whole microseconds.
  Result<Classifications, std::string> read_classifications(std::string_view trace_id, std::string_view thought_id);

  // Replaces the column on every row of the pair with the document's written text (its times cut
  // to whole microseconds), in one statement; a pair without rows is no change and no error.
  // Concurrent writers of one pair are serialised as for write_features.
  Result<void, std::string> write_classifications(std::string_view trace_id, std::string_view thought_id,
                                                  const Classifications& doc);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::features
