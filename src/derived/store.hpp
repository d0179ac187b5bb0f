// The derived detection-record store: detection events (quarnvorn_derived_detection_events on
// SQLite, quarnvorn_derived.detection_events on PostgreSQL), calibration bundles
// (quarnvorn_derived_calibration_bundles, quarnvorn_derived.calibration_bundles) and edge detection
// events (edge_detection_events, quarnvorn.edge_detection_events). `Store<Dialect>` holds every
// operation: each member checks its arguments before it touches storage, then runs its body over
// the dialect's statements (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), and answers
// the same result, error kind and text on both. Callers run a member on the engine's backend
// through engine::with_store<derived::Store>.
//
// Errors are DerivedError: invalid argument for refused input, conflict for an id that is stored
// with other content (or, for a detection event, was erased), backend for database failures, rows
// the tables refuse, and rows that do not decode (an unreadable time, an integer outside 32 bits, a
// word outside its vocabulary, a second current bundle).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "derived/calibration.hpp"
#include "derived/detection.hpp"
#include "derived/edge.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "util/result.hpp"

namespace quarn::derived {

using errors::DerivedError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Stores a detection event whose hybrid signature the caller has verified. Write-once per
  // detection_id: a later put with the same canonical bytes succeeds without writing, one with other
  // bytes is a conflict, and so is any put naming an erased row (which stays as it is).
  Result<void, DerivedError> put_detection(const DetectionEvent& event);

  // At most kDetectionListLimit stored, not erased events, newest ts first and equal instants by
  // detection_id descending, as one JSON array text.
  Result<std::string, DerivedError> list_detections(const EventFilter& filter);

  // Stores a calibration bundle whose hybrid signature the caller has verified, in one transaction
  // that overlapping puts take in turn. A version already stored is decided by its canonical bytes
  // (equal: success without a write; different: conflict) and moves no flag; a new version is
  // inserted, first clearing the current flag when it is to be current, so at most one bundle is
  // current. Signatures other than 64 and 3309 bytes are invalid arguments; the table refuses
  // counts and thresholds that are not positive and empty canonical bytes (backend).
  Result<void, DerivedError> put_bundle(const CalibrationBundle& bundle);

  // The JSON text of the current bundle, or of the bundle of one version (current or not); none when
  // no row matches. A stored row that does not read back (a time that does not parse, an integer
  // outside 32 bits, a second current row) is a backend failure.
  Result<std::optional<std::string>, DerivedError> current_bundle();
  Result<std::optional<std::string>, DerivedError> bundle_by_version(std::int32_t version);

  // Stores an edge detection event as its producer supplied it. The detection_id must be a UUID (any
  // spelling; kept lower-case hyphenated); no text may hold U+0000. Write-once per detection_id: a
  // later put with the same dizoziz_row_hash succeeds without writing, one with another hash is a
  // conflict. A detector kind or severity outside the tables' vocabularies, or a subject key the
  // directory does not hold, is refused by the table (backend).
  Result<void, DerivedError> put_edge(const EdgeDetectionEvent& event);

  // At most the filter's limit (1000 when unset; clamped to 2^63-1) of the matching events, ordered by
  // tenant_id (bytewise), observed_at, then detection_id, all ascending, as one JSON array text.
  Result<std::string, DerivedError> list_edges(const EdgeEventFilter& filter);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::derived
