// The members of Store<Dialect> (dialect.hpp), written once over the dialect's DetectionSql<Dialect>
// (`D` below). Included by the dialect files alone. A DetectionSql has:
//   Session, open(backend, op)       the store session of DerivedError
//   kSqlInsert, kSqlStored, kSqlList the statements (the listing's head, before its conditions)
//   kSqlListOrder                    the listing's order keys after the filter's own column, and its limit
//   id(e), time(t), json(text)       binders of a detection id, an instant and a JSON text
//   decode_stored(row), decode(row)  the read-back's row and one listed row as a DetectionEvent
//   Params, value(x), placeholder(n) the pieces of the listing's run-time query
//   kSqlEdgeInsert, kSqlEdgeStored, kSqlEdgeList, kSqlEdgeListOrder, decode_edge(row)
//                                    the same for edge detection events
//   kSqlBundleLock, kSqlBundleStored, kSqlBundleClear, kSqlBundleInsert, kSqlBundleCurrent,
//   kSqlBundleByVersion, decode_bundle_bytes(row), decode_bundle(row), threshold(f)
//                                    the calibration bundles' statements, binders and decoders
#pragma once

#include <span>
#include <string>
#include <utility>

#include "derived/dialect.hpp"
#include "util/fmt.hpp"

namespace quarn::derived {

template <class Dialect>
Result<void, DerivedError> Store<Dialect>::put_detection(Backend& b, const DetectionEvent& e,
                                                         const EncodedDetection& j) {
  using D = DetectionSql<Dialect>;
  auto s = D::open(b, "insert detection_events");
  if (!s) return fail(std::move(s.error()));
  // The session holds the SQLite connection (or the one pooled client) across the insert and the
  // read-back, so no other statement of this engine runs between them.
  auto inserted = s->exec("insert detection_events", D::kSqlInsert, D::id(e.detection_id), e.trace_id,
                          std::span<const std::uint8_t>(e.body_sha256), e.detector, as_sql_str(e.severity),
                          D::json(j.cohort_cell), as_sql_str(e.conformity_variant), D::json(j.conformity_payload),
                          e.vorn_core_version, e.rizuror_calibration_version,
                          std::span<const std::uint8_t>(e.canonical_bytes),
                          std::span<const std::uint8_t>(e.ed25519_sig), std::span<const std::uint8_t>(e.ml_dsa_65_sig),
                          e.signing_key_id, D::time(e.ts));
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted > 0) return {};
  auto stored = s->one("detection conflict check", D::kSqlStored, D::decode_stored, D::id(e.detection_id));
  if (!stored) return fail(std::move(stored.error()));
  // Removed after the insert found the id taken: nothing of another put stands in the way.
  if (!*stored) return {};
  const std::string id = e.detection_id.text();
  // An erased row keeps its id: a put naming it must not bring the erased trace linkage back.
  if ((*stored)->erased || !(*stored)->canonical_bytes) {
    return fail(DerivedError::conflict(fmt::fill("detection_id {} erased", id)));
  }
  if (*(*stored)->canonical_bytes != e.canonical_bytes) {
    return fail(DerivedError::conflict(fmt::fill("detection_id {} already exists with different canonical_bytes", id)));
  }
  return {};
}

template <class Dialect>
Result<std::vector<DetectionEvent>, DerivedError> Store<Dialect>::list_detections(Backend& b, const EventFilter& f) {
  using D = DetectionSql<Dialect>;
  // Conditions in a fixed order, each with the next parameter number; the text is built from the
  // program's constants only, every value is bound.
  std::string sql(D::kSqlList);
  typename D::Params params;
  auto condition = [&](std::string_view clause, auto value) {
    params.push_back(D::value(value));
    sql.append(clause);
    sql.append(D::placeholder(params.size()));
  };
  if (f.trace_id) condition(" AND trace_id = ", std::string_view(*f.trace_id));
  if (f.detector) condition(" AND detector = ", std::string_view(*f.detector));
  if (f.since) condition(" AND ts >= ", *f.since);
  // With an equality filter the order names that column first. It is one value on every row kept,
  // so the order is the same, and it is then exactly the order of that filter's index: the planner
  // reads that index whatever the value is. Without it a plan made for any value (PostgreSQL's
  // generic plan of a prepared statement) may walk the ts index and filter, which reads the whole
  // table for a value whose rows are all old.
  sql.append(f.trace_id ? " ORDER BY trace_id, " : f.detector ? " ORDER BY detector, " : " ORDER BY ");
  sql.append(D::kSqlListOrder);
  auto s = D::open(b, "get_detection_events");
  if (!s) return fail(std::move(s.error()));
  return s->all("get_detection_events row", sql, D::decode, params);
}

template <class Dialect>
Result<void, DerivedError> Store<Dialect>::put_edge(Backend& b, const EdgeDetectionEvent& e, const EncodedEdge& j) {
  using D = DetectionSql<Dialect>;
  auto s = D::open(b, "insert edge_detection_events");
  if (!s) return fail(std::move(s.error()));
  // The insert and the read-back run on one held connection (or client): a concurrent put of the
  // same id either inserts first, and this one compares with it, or finds this one's row.
  auto inserted = s->exec("insert edge_detection_events", D::kSqlEdgeInsert, D::id(j.id), e.tenant_id,
                          e.detector_kind, e.subject_key_id, D::time(e.observed_at), D::json(j.evidence), e.severity,
                          e.signature, e.signing_key_id, e.signature_verified, e.dizoziz_row_hash);
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted > 0) return {};
  auto stored = s->one("conflict check", D::kSqlEdgeStored, D::decode_edge_hash, D::id(j.id));
  if (!stored) return fail(std::move(stored.error()));
  // Removed after the insert found the id taken: nothing of another put stands in the way.
  if (!*stored || **stored == e.dizoziz_row_hash) return {};
  return fail(DerivedError::conflict(
      fmt::fill("detection_id {} already exists with different dizoziz_row_hash", e.detection_id)));
}

template <class Dialect>
Result<std::vector<EdgeDetectionEvent>, DerivedError> Store<Dialect>::list_edges(Backend& b, const EdgeEventFilter& f,
                                                                                std::int64_t limit) {
  using D = DetectionSql<Dialect>;
  std::string sql(D::kSqlEdgeList);
  typename D::Params params;
  auto condition = [&](std::string_view clause, auto value) {
    params.push_back(D::value(value));
    sql.append(clause);
    sql.append(D::placeholder(params.size()));
  };
  if (f.tenant_id) condition(" AND tenant_id = ", std::string_view(*f.tenant_id));
  if (f.peer_key_id) condition(" AND subject_key_id = ", std::string_view(*f.peer_key_id));
  if (f.event_type) condition(" AND detector_kind = ", std::string_view(*f.event_type));
  if (f.recorded_after) condition(" AND observed_at > ", *f.recorded_after);
  sql.append(D::kSqlEdgeListOrder);
  params.push_back(D::value(limit));
  sql.append(D::placeholder(params.size()));
  auto s = D::open(b, "get_edge_detection_events");
  if (!s) return fail(std::move(s.error()));
  return s->all("get_edge_detection_events row", sql, D::decode_edge, params);
}

template <class Dialect>
Result<void, DerivedError> Store<Dialect>::put_bundle(Backend& b, const CalibrationBundle& c, const EncodedBundle& j) {
  using D = DetectionSql<Dialect>;
  auto s = D::open(b, "put_calibration_bundle");
  if (!s) return fail(std::move(s.error()));
  // One transaction that takes the bundles' write lock first (SQLite BEGIN IMMEDIATE; a fixed
  // advisory lock on PostgreSQL, since no row lock covers a version not yet stored), so
  // overlapping puts run in turn. The version is looked up before any flag moves: a stored version
  // is decided by its bytes alone and leaves every flag as it is; only a new one clears the
  // current flag (when it is to be current) and is inserted.
  return s->transaction("begin tx", "commit tx", [&](auto& tx) -> Result<void, DerivedError> {
    if constexpr (!D::kSqlBundleLock.empty()) {
      if (auto locked = tx.exec("lock calibration_bundles", D::kSqlBundleLock); !locked) {
        return fail(std::move(locked.error()));
      }
    }
    auto stored = tx.one("bundle conflict check", D::kSqlBundleStored, D::decode_bundle_bytes,
                         c.rizuror_calibration_version);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) {
      if (**stored == c.canonical_bytes) return {};
      return fail(DerivedError::conflict(fmt::fill(
          "rizuror_calibration_version {} already exists with different canonical_bytes", c.rizuror_calibration_version)));
    }
    if (c.is_current) {
      if (auto cleared = tx.exec("clear prior current", D::kSqlBundleClear); !cleared) {
        return fail(std::move(cleared.error()));
      }
    }
    auto inserted = tx.exec(
        "insert calibration_bundles", D::kSqlBundleInsert, c.rizuror_calibration_version, c.projection_version,
        D::time(c.calibrated_at), c.calibration_corpus_sha256, c.calibration_corpus_n, c.sample_size_gate,
        D::threshold(c.manifold_threshold_global.value), D::json(j.projection_metadata), D::json(j.cohort_centroids),
        c.is_current, std::span<const std::uint8_t>(c.canonical_bytes), std::span<const std::uint8_t>(c.ed25519_sig),
        std::span<const std::uint8_t>(c.ml_dsa_65_sig), c.signing_key_id, D::time(c.inserted_at));
    if (!inserted) return fail(std::move(inserted.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<CalibrationBundle>, DerivedError> Store<Dialect>::current_bundle(Backend& b) {
  using D = DetectionSql<Dialect>;
  auto s = D::open(b, "get_current_calibration_bundle");
  if (!s) return fail(std::move(s.error()));
  // Two rows are read so that a second current row (which the unique index rules out) is found
  // and refused rather than one of them chosen.
  auto rows = s->all("get_current_calibration_bundle", D::kSqlBundleCurrent, D::decode_bundle);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<CalibrationBundle>{};
  if (rows->size() > 1) return fail(DerivedError::backend("select current bundle: more than one current bundle"));
  return std::optional<CalibrationBundle>(std::move(rows->front()));
}

template <class Dialect>
Result<std::optional<CalibrationBundle>, DerivedError> Store<Dialect>::bundle_by_version(Backend& b,
                                                                                        std::int32_t version) {
  using D = DetectionSql<Dialect>;
  auto s = D::open(b, "get_calibration_bundle_by_version");
  if (!s) return fail(std::move(s.error()));
  return s->one("get_calibration_bundle_by_version", D::kSqlBundleByVersion, D::decode_bundle, version);
}

}  // namespace quarn::derived
