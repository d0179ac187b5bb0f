// The backend-independent half of the derived store: argument rules, the encoding of the JSON
// members, and one Store<Dialect> member run through engine::with_dialect.
#include "derived/store.hpp"

#include <algorithm>
#include <limits>

#include "derived/dialect.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::derived {
namespace {

Result<void, DerivedError> check_length(std::string_view field, const std::vector<std::uint8_t>& bytes,
                                        std::size_t want) {
  if (bytes.size() == want) return {};
  return fail(DerivedError::invalid_argument(fmt::fill("{} must be {} bytes (got {})", field, want, bytes.size())));
}

}  // namespace

Result<void, DerivedError> refuse_nul(const DetectionEvent& e) {
  // PostgreSQL text and json cannot hold U+0000 and a bound text would be cut there; both backends
  // refuse it alike, before any storage work (the signature check reads the key directory).
  if (has_nul(e)) return fail(DerivedError::invalid_argument("detection event contains U+0000"));
  return {};
}

Result<void, DerivedError> put_detection_event(const engine::BackendDispatch& b, const DetectionEvent& event) {
  if (auto ok = refuse_nul(event); !ok) return ok;
  for (auto ok : {check_length("body_sha256", event.body_sha256, kBodySha256Size),
                  check_length("ed25519_sig", event.ed25519_sig, kEd25519SigSize),
                  check_length("ml_dsa_65_sig", event.ml_dsa_65_sig, kMlDsa65SigSize)}) {
    if (!ok) return ok;
  }
  // The producer's instant is cut to microseconds before it is stored, so that both backends keep
  // and answer the same instant (its signed bytes are carried verbatim and stay as they are).
  DetectionEvent e = event;
  e.ts = e.ts.truncated_to_micros();
  const EncodedDetection j{json::encode(e.cohort_cell), json::encode(e.conformity_payload)};
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::put_detection(backend, e, j); });
}

Result<std::string, DerivedError> get_detection_events(const engine::BackendDispatch& b, const EventFilter& filter) {
  if (has_nul(filter)) return fail(DerivedError::invalid_argument("detection filter contains U+0000"));
  EventFilter f = filter;
  if (f.since) f.since = f.since->truncated_to_micros();
  auto rows = engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::list_detections(backend, f); });
  if (!rows) return fail(std::move(rows.error()));
  return write_detection_events(*rows);
}

Result<void, DerivedError> refuse_nul(const CalibrationBundle& c) {
  if (has_nul(c)) return fail(DerivedError::invalid_argument("calibration bundle contains U+0000"));
  return {};
}

Result<void, DerivedError> put_calibration_bundle(const engine::BackendDispatch& b, const CalibrationBundle& bundle) {
  if (auto ok = refuse_nul(bundle); !ok) return ok;
  for (auto ok : {check_length("ed25519_sig", bundle.ed25519_sig, kEd25519SigSize),
                  check_length("ml_dsa_65_sig", bundle.ml_dsa_65_sig, kMlDsa65SigSize)}) {
    if (!ok) return ok;
  }
  CalibrationBundle c = bundle;
  c.calibrated_at = c.calibrated_at.truncated_to_micros();
  c.inserted_at = c.inserted_at.truncated_to_micros();
  const EncodedBundle j{json::encode(c.projection_metadata), json::encode(c.cohort_centroids)};
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::put_bundle(backend, c, j); });
}

namespace {

Result<std::optional<std::string>, DerivedError> bundle_text(Result<std::optional<CalibrationBundle>, DerivedError> r) {
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<std::string>{};
  return std::optional<std::string>(write_calibration_bundle(**r));
}

}  // namespace

Result<std::optional<std::string>, DerivedError> get_current_calibration_bundle(const engine::BackendDispatch& b) {
  return bundle_text(engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::current_bundle(backend); }));
}

Result<std::optional<std::string>, DerivedError> get_calibration_bundle_by_version(const engine::BackendDispatch& b,
                                                                                   std::int32_t version) {
  return bundle_text(engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::bundle_by_version(backend, version); }));
}

Result<void, DerivedError> put_edge_detection_event(const engine::BackendDispatch& b, const EdgeDetectionEvent& event) {
  if (has_nul(event)) return fail(DerivedError::invalid_argument("edge detection event contains U+0000"));
  auto id = util::parse_uuid(event.detection_id);
  if (!id) {
    return fail(DerivedError::invalid_argument(
        fmt::fill("detection_id must be a UUID (got {}): {}", event.detection_id, id.error())));
  }
  EdgeDetectionEvent e = event;
  e.observed_at = e.observed_at.truncated_to_micros();
  const EncodedEdge j{DetectionId{*id}, json::encode(e.evidence)};
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::put_edge(backend, e, j); });
}

Result<std::string, DerivedError> get_edge_detection_events(const engine::BackendDispatch& b,
                                                            const EdgeEventFilter& filter) {
  if (has_nul(filter)) return fail(DerivedError::invalid_argument("edge detection filter contains U+0000"));
  EdgeEventFilter f = filter;
  if (f.recorded_after) f.recorded_after = f.recorded_after->truncated_to_micros();
  // Bound as a parameter; beyond the signed 64-bit range neither database takes it, and no table
  // holds that many rows, so the largest one they take asks for every row alike.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t limit =
      f.limit ? static_cast<std::int64_t>(std::min(*f.limit, kMax)) : kEdgeListDefaultLimit;
  auto rows =
      engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::list_edges(backend, f, limit); });
  if (!rows) return fail(std::move(rows.error()));
  return write_edge_detection_events(*rows);
}

}  // namespace quarn::derived
