// The members of Store<Dialect> (dialect.hpp), written once over the dialect's DetectionSql<Dialect>
// (`D` below). Included by the dialect files alone. A DetectionSql has:
//   Session, open(backend, op)       the store session of DerivedError
//   kSqlInsert, kSqlStored, kSqlList the statements (the listing's head, before its conditions)
//   id(e), time(t), json(text)       binders of a detection id, an instant and a JSON text
//   decode_stored(row), decode(row)  the read-back's row and one listed row as a DetectionEvent
//   Params, value(x), placeholder(n) the pieces of the listing's run-time query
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
  sql.append(D::kSqlListOrder);
  auto s = D::open(b, "get_detection_events");
  if (!s) return fail(std::move(s.error()));
  return s->all("get_detection_events row", sql, D::decode, params);
}

}  // namespace quarn::derived
