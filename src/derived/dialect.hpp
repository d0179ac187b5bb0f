// The derived store over one dialect: Store<Dialect> holds every operation's body, written once in
// bodies.hpp over the dialect's DetectionSql<Dialect> (statements, binders, row decoder), and is
// instantiated in each dialect file (sqlite.cpp, postgres.cpp).
#pragma once

#include <string>
#include <vector>

#include "derived/store.hpp"
#include "engine/backend.hpp"
#include "util/uuid.hpp"

namespace quarn::derived {

// The JSON members of a detection event as compact text.
struct EncodedDetection {
  std::string cohort_cell;
  std::string conformity_payload;
};

// What the read-back of a taken detection id found.
struct StoredDetection {
  std::optional<std::vector<std::uint8_t>> canonical_bytes;
  bool erased = false;
};

// An edge detection event as the store writes it: its id parsed, its evidence as compact text.
struct EncodedEdge {
  DetectionId id;
  std::string evidence;
};

// A calibration bundle's two JSON documents as compact text.
struct EncodedBundle {
  std::string projection_metadata;
  std::string cohort_centroids;
};

template <class Dialect>
struct DetectionSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<void, DerivedError> put_detection(Backend& b, const DetectionEvent& e, const EncodedDetection& j);
  static Result<std::vector<DetectionEvent>, DerivedError> list_detections(Backend& b, const EventFilter& f);
  static Result<void, DerivedError> put_edge(Backend& b, const EdgeDetectionEvent& e, const EncodedEdge& j);
  static Result<std::vector<EdgeDetectionEvent>, DerivedError> list_edges(Backend& b, const EdgeEventFilter& f,
                                                                         std::int64_t limit);
  static Result<void, DerivedError> put_bundle(Backend& b, const CalibrationBundle& c, const EncodedBundle& j);
  // The current bundle (a second current row is a failure), or the bundle of one version.
  static Result<std::optional<CalibrationBundle>, DerivedError> current_bundle(Backend& b);
  static Result<std::optional<CalibrationBundle>, DerivedError> bundle_by_version(Backend& b, std::int32_t version);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::derived
