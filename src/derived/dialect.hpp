// The derived store over one dialect: Store<Dialect> holds every operation's body, written once in
// bodies.hpp over the dialect's DetectionSql<Dialect> (statements, binders, row decoder), and is
// instantiated in each dialect file (sqlite.cpp, postgres.cpp).
#pragma once

#include <string>
#include <vector>

#include "derived/store.hpp"
#include "engine/backend.hpp"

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

template <class Dialect>
struct DetectionSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<void, DerivedError> put_detection(Backend& b, const DetectionEvent& e, const EncodedDetection& j);
  static Result<std::vector<DetectionEvent>, DerivedError> list_detections(Backend& b, const EventFilter& f);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::derived
