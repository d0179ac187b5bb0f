// The backend-independent half of the derived store: argument rules, the encoding of the JSON
// members, and one Store<Dialect> member run through engine::with_dialect.
#include "derived/store.hpp"

#include "derived/dialect.hpp"
#include "util/fmt.hpp"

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

}  // namespace quarn::derived
