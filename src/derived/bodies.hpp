// The members of Store<Dialect> (store.hpp), written once over the dialect's DetectionSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its DetectionSql and then instantiates the Store. A DetectionSql has:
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
//   kOpList, kOpEdgeList, kOpBundleCurrent, kOpBundleByVersion, kOpDetectionConflict,
//   kOpBundleConflict                the names the reads' failures give their steps
#pragma once

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "derived/store.hpp"
#include "store/common/key_text.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::derived {

// A dialect's statements, binders and row decoders; specialised in its dialect file.
template <class Dialect>
struct DetectionSql;

namespace bodies {

// The JSON members of a detection event as compact text.
struct EncodedDetection {
  std::string cohort_cell;
  std::string conformity_payload;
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

inline Result<void, DerivedError> check_length(std::string_view field, const std::vector<std::uint8_t>& bytes,
                                               std::size_t want) {
  if (bytes.size() == want) return {};
  return fail(DerivedError::invalid_argument(fmt::fill("{} must be {} bytes (got {})", field, want, bytes.size())));
}

}  // namespace bodies

// What the read-back of a taken detection id found.
struct StoredDetection {
  std::optional<std::vector<std::uint8_t>> canonical_bytes;
  bool erased = false;
};

template <class Dialect>
Result<void, DerivedError> Store<Dialect>::put_detection(const DetectionEvent& event) {
  using D = DetectionSql<Dialect>;
  if (auto ok = refuse_nul(event); !ok) return ok;
  for (auto ok : {bodies::check_length("body_sha256", event.body_sha256, kBodySha256Size),
                  bodies::check_length("ed25519_sig", event.ed25519_sig, kEd25519SigSize),
                  bodies::check_length("ml_dsa_65_sig", event.ml_dsa_65_sig, kMlDsa65SigSize)}) {
    if (!ok) return ok;
  }
  // The producer's instant is cut to microseconds before it is stored, so that both backends keep
  // and answer the same instant (its signed bytes are carried verbatim and stay as they are).
  DetectionEvent e = event;
  e.ts = e.ts.truncated_to_micros();
  const bodies::EncodedDetection j{json::encode(e.cohort_cell), json::encode(e.conformity_payload)};
  auto s = D::open(b, "insert detection_events");
  if (!s) return fail(std::move(s.error()));
  // The session holds the SQLite connection (or the one pooled client) across the insert and the
  // read-back, so no other statement of this engine runs between them.
  auto inserted =
      s->exec(store::same_steps("insert detection_events"), D::kSqlInsert, D::id(e.detection_id), e.trace_id,
              std::span<const std::uint8_t>(e.body_sha256), e.detector, as_sql_str(e.severity), D::json(j.cohort_cell),
              as_sql_str(e.conformity_variant), D::json(j.conformity_payload), e.vorn_core_version,
              e.rizuror_calibration_version, std::span<const std::uint8_t>(e.canonical_bytes),
              std::span<const std::uint8_t>(e.ed25519_sig), std::span<const std::uint8_t>(e.ml_dsa_65_sig),
              e.signing_key_id, D::time(e.ts));
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted > 0) return {};
  auto stored = s->one(store::same_steps(D::kOpDetectionConflict), D::kSqlStored, D::decode_stored, D::id(e.detection_id));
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
Result<std::string, DerivedError> Store<Dialect>::list_detections(const EventFilter& filter) {
  using D = DetectionSql<Dialect>;
  if (has_nul(filter)) return fail(DerivedError::invalid_argument("detection filter contains U+0000"));
  EventFilter f = filter;
  if (f.since) f.since = f.since->truncated_to_micros();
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
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  auto rows = s->all(D::kOpList, sql, D::decode, params);
  if (!rows) return fail(std::move(rows.error()));
  return write_detection_events(*rows);
}

template <class Dialect>
Result<void, DerivedError> Store<Dialect>::put_edge(const EdgeDetectionEvent& event) {
  using D = DetectionSql<Dialect>;
  // The tenant and the suspect's key lead the table's indexes as they are: each holds at most the
  // one limit of key texts. (The kind and the severity are checked against their sets by the tables.)
  if (auto too_long =
          store::key_text_too_long({{"tenant_id", event.tenant_id}, {"subject_key_id", event.subject_key_id}})) {
    return fail(DerivedError::invalid_argument(std::move(*too_long)));
  }
  if (has_nul(event)) return fail(DerivedError::invalid_argument("edge detection event contains U+0000"));
  auto parsed = util::parse_uuid(event.detection_id);
  if (!parsed) {
    return fail(DerivedError::invalid_argument(
        fmt::fill("detection_id must be a UUID (got {}): {}", event.detection_id, parsed.error())));
  }
  EdgeDetectionEvent e = event;
  e.observed_at = e.observed_at.truncated_to_micros();
  const bodies::EncodedEdge j{DetectionId{*parsed}, json::encode(e.evidence)};
  auto s = D::open(b, "insert edge_detection_events");
  if (!s) return fail(std::move(s.error()));
  // The insert and the read-back run on one held connection (or client): a concurrent put of the
  // same id either inserts first, and this one compares with it, or finds this one's row.
  auto inserted = s->exec(store::same_steps("insert edge_detection_events"), D::kSqlEdgeInsert, D::id(j.id),
                          e.tenant_id, e.detector_kind, e.subject_key_id, D::time(e.observed_at), D::json(j.evidence),
                          e.severity, e.signature, e.signing_key_id, e.signature_verified, e.dizoziz_row_hash);
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted > 0) return {};
  auto stored = s->one(store::same_steps("conflict check"), D::kSqlEdgeStored, D::decode_edge_hash, D::id(j.id));
  if (!stored) return fail(std::move(stored.error()));
  // Removed after the insert found the id taken: nothing of another put stands in the way.
  if (!*stored || **stored == e.dizoziz_row_hash) return {};
  return fail(DerivedError::conflict(
      fmt::fill("detection_id {} already exists with different dizoziz_row_hash", e.detection_id)));
}

template <class Dialect>
Result<std::string, DerivedError> Store<Dialect>::list_edges(const EdgeEventFilter& filter) {
  using D = DetectionSql<Dialect>;
  if (has_nul(filter)) return fail(DerivedError::invalid_argument("edge detection filter contains U+0000"));
  EdgeEventFilter f = filter;
  if (f.recorded_after) f.recorded_after = f.recorded_after->truncated_to_micros();
  // Bound as a parameter; beyond the signed 64-bit range neither database takes it, and no table
  // holds that many rows, so the largest one they take asks for every row alike.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t limit =
      f.limit ? static_cast<std::int64_t>(std::min(*f.limit, kMax)) : kEdgeListDefaultLimit;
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
  auto s = D::open(b, store::first_step(D::kOpEdgeList));
  if (!s) return fail(std::move(s.error()));
  auto rows = s->all(D::kOpEdgeList, sql, D::decode_edge, params);
  if (!rows) return fail(std::move(rows.error()));
  return write_edge_detection_events(*rows);
}

template <class Dialect>
Result<void, DerivedError> Store<Dialect>::put_bundle(const CalibrationBundle& bundle) {
  using D = DetectionSql<Dialect>;
  if (auto ok = refuse_nul(bundle); !ok) return ok;
  for (auto ok : {bodies::check_length("ed25519_sig", bundle.ed25519_sig, kEd25519SigSize),
                  bodies::check_length("ml_dsa_65_sig", bundle.ml_dsa_65_sig, kMlDsa65SigSize)}) {
    if (!ok) return ok;
  }
  CalibrationBundle c = bundle;
  c.calibrated_at = c.calibrated_at.truncated_to_micros();
  c.inserted_at = c.inserted_at.truncated_to_micros();
  const bodies::EncodedBundle j{json::encode(c.projection_metadata), json::encode(c.cohort_centroids)};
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
    auto stored = tx.one(store::same_steps(D::kOpBundleConflict), D::kSqlBundleStored, D::decode_bundle_bytes,
                         c.rizuror_calibration_version);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) {
      if (**stored == c.canonical_bytes) return {};
      return fail(DerivedError::conflict(fmt::fill(
          "rizuror_calibration_version {} already exists with different canonical_bytes", c.rizuror_calibration_version)));
    }
    if (c.is_current) {
      if (auto cleared = tx.exec(store::same_steps("clear prior current"), D::kSqlBundleClear); !cleared) {
        return fail(std::move(cleared.error()));
      }
    }
    auto inserted =
        tx.exec(store::same_steps("insert calibration_bundles"), D::kSqlBundleInsert, c.rizuror_calibration_version,
                c.projection_version, D::time(c.calibrated_at), c.calibration_corpus_sha256, c.calibration_corpus_n,
                c.sample_size_gate, D::threshold(c.manifold_threshold_global.value), D::json(j.projection_metadata),
                D::json(j.cohort_centroids), c.is_current, std::span<const std::uint8_t>(c.canonical_bytes),
                std::span<const std::uint8_t>(c.ed25519_sig), std::span<const std::uint8_t>(c.ml_dsa_65_sig),
                c.signing_key_id, D::time(c.inserted_at));
    if (!inserted) return fail(std::move(inserted.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<std::string>, DerivedError> Store<Dialect>::current_bundle() {
  using D = DetectionSql<Dialect>;
  auto s = D::open(b, D::kOpBundleCurrent);
  if (!s) return fail(std::move(s.error()));
  // Two rows are read so that a second current row (which the unique index rules out) is found
  // and refused rather than one of them chosen.
  auto rows = s->all(store::same_steps(D::kOpBundleCurrent), D::kSqlBundleCurrent, D::decode_bundle);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::string>{};
  if (rows->size() > 1) return fail(DerivedError::backend("select current bundle: more than one current bundle"));
  return std::optional<std::string>(write_calibration_bundle(rows->front()));
}

template <class Dialect>
Result<std::optional<std::string>, DerivedError> Store<Dialect>::bundle_by_version(std::int32_t version) {
  using D = DetectionSql<Dialect>;
  auto s = D::open(b, D::kOpBundleByVersion);
  if (!s) return fail(std::move(s.error()));
  auto row = s->one(store::same_steps(D::kOpBundleByVersion), D::kSqlBundleByVersion, D::decode_bundle, version);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(write_calibration_bundle(**row));
}

}  // namespace quarn::derived
