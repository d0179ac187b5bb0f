// Engine methods of the derived detection records. The hybrid signature over `canonical_bytes` is
// checked against the federation key directory before the store is asked to write anything; the
// directory's lookup takes the SQLite connection by itself, so it runs before the store's session.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "derived/calibration.hpp"
#include "derived/detection.hpp"
#include "derived/edge.hpp"
#include "derived/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/directory.hpp"
#include "quarn/verify/hybrid.hpp"
#include "store/common/session.hpp"
#include "util/log.hpp"

namespace quarn::ffi {
namespace {

// Carries a store result over to the binding's error type: a value is moved through unchanged, a
// DerivedError is mapped by derived_error_to_pyerr. Each method below passes its store call
// through here, so the choice of Python exception for a storage failure is made in one place.
template <class T>
Result<T, PyErrRecord> derived_answer(Result<T, errors::DerivedError> r) {
  if (!r) return fail(derived_error_to_pyerr(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Ed25519 over the message and ML-DSA-65 over the message followed by the Ed25519 signature,
// under the key the directory holds for `key_id` (only current keys answer), strict policy: both
// halves must verify. The detail of a refusal goes to the log; Python sees a stable token.
Result<void, PyErrRecord> verify_signed(const engine::Engine& e, std::string_view method,
                                        const std::vector<std::uint8_t>& message, std::string_view key_id,
                                        const std::vector<std::uint8_t>& ed25519_sig,
                                        const std::vector<std::uint8_t>& ml_dsa_65_sig) {
  // The records hold raw signature bytes but the verifier takes base64 text; a full ML-DSA-65
  // signature of 3309 bytes becomes 4412 characters. Both strings are named locals because the
  // call below is handed a view of pqc, which must stay valid until it returns.
  const std::string classical = crypto::base64_encode(ed25519_sig);
  const std::string pqc = crypto::base64_encode(ml_dsa_65_sig);
  const verify::KeyLookup lookup = ingest::current_key_lookup(e.backend());
  auto r = verify::verify_hybrid_via_directory(lookup, message, key_id, classical, std::string_view(pqc),
                                               verify::PolicyStrict{}, std::nullopt, store::now_utc_precise());
  // The full display is logged together with the method's name, so that a ValueError holding only
  // a token can be traced back to its cause.
  if (!r) {
    const std::string display = r.error().display();
    log::warn(log::kBinding, fmt::concat(method, ": hybrid verify rejected"),
              {{"error", display}, {"kind", std::string(r.error().token())}});
    // The text is searched for anywhere in the display, and before token() is used, so a refusal
    // that mentions an unknown key gives Python verify_unknown_key even if the error's own token
    // is a different one.
    if (display.find("verify_unknown_key") != std::string::npos) {
      return fail(PyErrRecord::make(PyExc::ValueError, "verify_unknown_key"));
    }
    return fail(PyErrRecord::make(PyExc::ValueError, std::string(r.error().token())));
  }
  // Success of the call is not enough: the outcome also has a kind, and one other than
  // HybridVerified is refused, so no record passes on a single verified half.
  if (r->kind != verify::HybridOutcome::Kind::HybridVerified) {
    return fail(PyErrRecord::make(PyExc::ValueError, "hybrid_verify_strict_required"));
  }
  return {};
}

}  // namespace

// Lists the seven Python methods. The part of each help text before the "--" line is the form
// CPython reads as a signature, so its parameter names should agree with params(). The two signed
// puts share one order: decode, refuse U+0000, verify, then store; a failing step returns at once
// and the later ones do not run.
std::span<const MethodDef> derived_methods() {
  // Static because the returned span views this array after the function has returned; it is built
  // once, on the first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "put_detection_event",
          "put_detection_event($self, event_json)\n--\n\n"
          "Store one hybrid-signed DetectionEvent given as JSON text. The Ed25519 and ML-DSA-65 signatures over "
          "canonical_bytes are verified against the federation key directory (strict) before anything is written. "
          "Write-once per detection_id: an identical re-put returns None without writing; other canonical_bytes, "
          "or an id whose row was erased, raise ValueError \"derived_conflict\". Returns None.",
          params(str_arg("event_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // The first argument labels the input and starts the message of a decode failure, as
            // in "CalibrationBundle JSON decode: ..." for the bundle.
            auto event = decode_json_arg<derived::DetectionEvent>("DetectionEvent JSON", text);
            if (!event) return fail(std::move(event.error()));
            if (auto ok = derived_answer(derived::refuse_nul(*event)); !ok) return ok;
            // Verification runs on every put, an identical re-put included: the write-once check
            // sits in the store, after this step. A re-put whose key is no longer current is
            // therefore refused here instead of returning None.
            if (auto ok = verify_signed(e, "put_detection_event", event->canonical_bytes, event->signing_key_id,
                                        event->ed25519_sig, event->ml_dsa_65_sig);
                !ok) {
              return ok;
            }
            // The lambda takes s as auto& because the store's type differs between the SQLite and
            // the PostgreSQL backend, so one body serves both.
            return derived_answer(engine::with_store<derived::Store>(
                e.backend(), [&](auto& s) { return s.put_detection(*event); }));
          }),
      engine_method<kStorageCall>(
          "get_detection_events",
          "get_detection_events($self, filter_json)\n--\n\n"
          "List stored detection events, newest ts first (equal instants by detection_id descending), at most "
          "1000, as one JSON array text. filter_json is None or an object with the optional members trace_id, "
          "detector (exact matches) and since (an RFC 3339 instant, inclusive). Erased rows are not listed.",
          params(nullable_str_arg("filter_json")),
          [](engine::Engine& e, std::optional<std::string_view> filter_json) -> Result<std::string, PyErrRecord> {
            // Starts with all members unset, so None lists the same rows as an object without
            // members: the newest 1000 that are not erased.
            derived::EventFilter filter;
            if (filter_json) {
              auto f = decode_json_arg<derived::EventFilter>("EventFilter JSON", *filter_json);
              if (!f) return fail(std::move(f.error()));
              filter = std::move(*f);
            }
            return derived_answer(engine::with_store<derived::Store>(
                e.backend(), [&](auto& s) { return s.list_detections(filter); }));
          }),
      engine_method<kStorageCall>(
          "put_calibration_bundle",
          "put_calibration_bundle($self, bundle_json)\n--\n\n"
          "Store one hybrid-signed CalibrationBundle given as JSON text. The Ed25519 and ML-DSA-65 signatures "
          "over canonical_bytes are verified against the federation key directory (strict) before anything is "
          "written. Write-once per rizuror_calibration_version: a re-put with equal canonical_bytes returns None "
          "and moves no current flag; other bytes raise ValueError \"derived_conflict\". A new bundle with "
          "is_current true becomes the only current one. Overlapping puts run in turn. A threshold beyond single "
          "precision or one single precision stores as 0 is refused when read (ValueError \"CalibrationBundle "
          "JSON decode: ...\"); counts or thresholds that are not positive and empty canonical_bytes raise "
          "RuntimeError \"derived_backend\". Returns None.",
          params(str_arg("bundle_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto bundle = decode_json_arg<derived::CalibrationBundle>("CalibrationBundle JSON", text);
            if (!bundle) return fail(std::move(bundle.error()));
            if (auto ok = derived_answer(derived::refuse_nul(*bundle)); !ok) return ok;
            if (auto ok = verify_signed(e, "put_calibration_bundle", bundle->canonical_bytes, bundle->signing_key_id,
                                        bundle->ed25519_sig, bundle->ml_dsa_65_sig);
                !ok) {
              return ok;
            }
            // For example, with version 7 current, a put of version 8 with is_current true leaves
            // 8 as the only current one. Putting 7 again with equal bytes then returns None and 8
            // stays current, even if that text says is_current true.
            return derived_answer(engine::with_store<derived::Store>(
                e.backend(), [&](auto& s) { return s.put_bundle(*bundle); }));
          }),
      engine_method<kStorageCall>(
          "get_current_calibration_bundle",
          "get_current_calibration_bundle($self)\n--\n\n"
          "The current CalibrationBundle as compact JSON text, or None when no bundle is current.",
          params(), [](engine::Engine& e) -> Result<std::optional<std::string>, PyErrRecord> {
            // An empty optional is a valid answer and becomes None; a failure, which includes
            // finding two current rows, raises.
            return derived_answer(engine::with_store<derived::Store>(
                e.backend(), [&](auto& s) { return s.current_bundle(); }));
          }),
      engine_method<kStorageCall>(
          "get_calibration_bundle_by_version",
          "get_calibration_bundle_by_version($self, version)\n--\n\n"
          "The CalibrationBundle stored under rizuror_calibration_version == version (a signed 32-bit "
          "integer), current or not, as compact JSON text, or None when there is none.",
          params(int_arg<std::int32_t>("version")),
          [](engine::Engine& e, std::int32_t version) -> Result<std::optional<std::string>, PyErrRecord> {
            return derived_answer(engine::with_store<derived::Store>(
                e.backend(), [&](auto& s) { return s.bundle_by_version(version); }));
          }),
      engine_method<kStorageCall>(
          "put_edge_detection_event",
          "put_edge_detection_event($self, event_json)\n--\n\n"
          "Store one EdgeDetectionEvent given as JSON text, as its producer supplied it: signature and "
          "signature_verified are the producer's claims and are not checked. detection_id must be a UUID (any "
          "spelling; kept lower-case hyphenated, else ValueError \"derived_invalid_argument\"). Write-once per "
          "detection_id: a repeat with the same dizoziz_row_hash returns None without writing, another hash "
          "raises ValueError \"derived_conflict\". A detector_kind outside unconsented_external_probe, "
          "excessive_recursion, consent_gate_leak, a severity outside info, warn, block, or a subject_key_id "
          "the federation key directory does not hold raises RuntimeError \"derived_backend\". Returns None.",
          params(str_arg("event_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // At this point detection_id is still free text: the record decodes with any string
            // there, and the store parses it into the id of EncodedEdge. An upper-case and a
            // lower-case spelling of one UUID thus reach the same row.
            auto event = decode_json_arg<derived::EdgeDetectionEvent>("EdgeDetectionEvent JSON", text);
            if (!event) return fail(std::move(event.error()));
            return derived_answer(engine::with_store<derived::Store>(
                e.backend(), [&](auto& s) { return s.put_edge(*event); }));
          }),
      engine_method<kStorageCall>(
          "get_edge_detection_events",
          "get_edge_detection_events($self, filter_json)\n--\n\n"
          "List stored edge detection events ordered by tenant_id (bytewise), observed_at, then detection_id, "
          "all ascending, as one JSON array text. filter_json is None or an object with the optional members "
          "tenant_id, peer_key_id (matches subject_key_id), event_type (matches detector_kind), recorded_after "
          "(an RFC 3339 instant, exclusive) and limit (0 to 2^64-1; 1000 when unset; above 2^63-1 it lists "
          "every row).",
          params(nullable_str_arg("filter_json")),
          [](engine::Engine& e, std::optional<std::string_view> filter_json) -> Result<std::string, PyErrRecord> {
            // Unset members narrow nothing, and an unset row limit is not filled in here; the
            // default of 1000 is applied on the store's side.
            derived::EdgeEventFilter filter;
            if (filter_json) {
              auto f = decode_json_arg<derived::EdgeEventFilter>("EdgeEventFilter JSON", *filter_json);
              if (!f) return fail(std::move(f.error()));
              filter = std::move(*f);
            }
            return derived_answer(engine::with_store<derived::Store>(
                e.backend(), [&](auto& s) { return s.list_edges(filter); }));
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"derived", "derived detection records", derived_methods};

}  // namespace quarn::ffi

// A detection id as the method reference words it: read from every UUID spelling, written lower-case.
template <>
struct quarn::json::TypeWording<quarn::derived::DetectionId> {
  // DetectionId has a hand-written Codec and no Describe record from which wording could be taken,
  // so its reference text is spelled out here; it names no other type, hence the unused ShapeSet.
  static std::string text(ShapeSet&) { return "string (UUID; written lower-case, hyphenated)"; }
};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method and parameter names are repeated as plain strings and have to match the entries in
// derived_methods, so a rename must be made in both. Only JSON is described: the integer argument
// of get_calibration_bundle_by_version has no line, and the puts, which return None, have only a
// takes line.
void derived_shapes(MethodShapes& s) {
  s.takes<derived::DetectionEvent>("put_detection_event", "event_json")
      .takes<derived::CalibrationBundle>("put_calibration_bundle", "bundle_json")
      .returns<derived::CalibrationBundle>("get_current_calibration_bundle")
      .returns<derived::CalibrationBundle>("get_calibration_bundle_by_version")
      .takes<derived::EdgeDetectionEvent>("put_edge_detection_event", "event_json")
      .takes<derived::EventFilter>("get_detection_events", "filter_json")
      .returns<std::vector<derived::DetectionEvent>>("get_detection_events")
      .takes<derived::EdgeEventFilter>("get_edge_detection_events", "filter_json")
      .returns<std::vector<derived::EdgeDetectionEvent>>("get_edge_detection_events");
}
}  // namespace
// Uses the same label, "derived", as kRegistered above; change the two together.
const EngineShapeTables kShapes{"derived", derived_shapes};

}  // namespace quarn::ffi
