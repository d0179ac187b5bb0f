// The derived store on SQLite: statements, binders and the row decoder. Detection ids are stored
// as lower-case hyphenated UUID text, instants as RFC 3339 in UTC with "+00:00" (text order is
// time order, since every stored instant and every bound is written alike), JSON as compact text.
#include <limits>

#include "derived/bodies.hpp"
#include "json/reader.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::derived {
namespace {

using store::SqliteError;
using store::SqliteRow;

#define DETECTION_COLUMNS                                                                                          \
  "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, " \
  "vorn_core_version, rizuror_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts"

DerivedError column_failure(std::string_view column, const SqliteError& e) {
  return DerivedError::backend(fmt::concat("get_detection_events row: ", column, ": ", e.message));
}

}  // namespace

template <>
struct DetectionSql<engine::SqliteDialect> : store::SqliteDialect {
  using Session = store::SqliteSession<DerivedError>;
  using Params = std::vector<store::SqlValue>;

  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnvorn_derived_detection_events (" DETECTION_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT (detection_id) DO NOTHING";
  static constexpr std::string_view kSqlStored =
      "SELECT canonical_bytes, erased_at IS NOT NULL FROM quarnvorn_derived_detection_events WHERE detection_id = ?1";
  static constexpr std::string_view kSqlList =
      "SELECT " DETECTION_COLUMNS " FROM quarnvorn_derived_detection_events WHERE erased_at IS NULL";
  static constexpr std::string_view kSqlListOrder = " ORDER BY ts DESC, detection_id DESC LIMIT 1000";

  static Result<Session, DerivedError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }

  static std::string id(const DetectionId& id) { return id.text(); }
  static store::SqlValue value(std::string_view s) { return std::string(s); }
  static store::SqlValue value(json::Timestamp t) { return time(t); }
  static std::string placeholder(std::size_t n) { return "?" + std::to_string(n); }

  static Result<StoredDetection, SqliteError> decode_stored(SqliteRow& r) {
    StoredDetection s;
    auto bytes = r.opt_blob(0);
    if (!bytes) return fail(std::move(bytes.error()));
    s.canonical_bytes = std::move(*bytes);
    auto erased = r.i64(1);
    if (!erased) return fail(std::move(erased.error()));
    s.erased = *erased != 0;
    return s;
  }

  static Result<DetectionEvent, DerivedError> decode(SqliteRow& r) {
    DetectionEvent e;
    auto text = [&](int c, std::string_view name, std::string& out) -> Result<void, DerivedError> {
      auto v = r.text(c);
      if (!v) return fail(column_failure(name, v.error()));
      out = std::move(*v);
      return {};
    };
    auto blob = [&](int c, std::string_view name, std::vector<std::uint8_t>& out) -> Result<void, DerivedError> {
      auto v = r.blob(c);
      if (!v) return fail(column_failure(name, v.error()));
      out = std::move(*v);
      return {};
    };
    std::string id, severity, cohort, variant, payload, ts;
    for (auto ok : {text(0, "detection_id", id), text(1, "trace_id", e.trace_id), blob(2, "body_sha256", e.body_sha256),
                    text(3, "detector", e.detector), text(4, "severity", severity), text(5, "cohort_cell", cohort),
                    text(6, "conformity_variant", variant), text(7, "conformity_payload", payload),
                    text(8, "vorn_core_version", e.vorn_core_version),
                    blob(10, "canonical_bytes", e.canonical_bytes), blob(11, "ed25519_sig", e.ed25519_sig),
                    blob(12, "ml_dsa_65_sig", e.ml_dsa_65_sig), text(13, "signing_key_id", e.signing_key_id),
                    text(14, "ts", ts)}) {
      if (!ok) return fail(std::move(ok.error()));
    }
    // SQLite keeps any integer; one outside 32 bits is no version this store wrote.
    auto version = r.i64(9);
    if (!version) return fail(column_failure("rizuror_calibration_version", version.error()));
    if (*version < std::numeric_limits<std::int32_t>::min() || *version > std::numeric_limits<std::int32_t>::max()) {
      return fail(DerivedError::backend(fmt::fill("rizuror_calibration_version outside 32 bits: {}", *version)));
    }
    e.rizuror_calibration_version = static_cast<std::int32_t>(*version);
    auto uuid = util::parse_uuid(id);
    if (!uuid) return fail(DerivedError::backend(fmt::concat("detection_id not a UUID: ", uuid.error())));
    e.detection_id.bytes = *uuid;
    auto sev = json::from_wire_name<DetectionSeverity>(severity);
    if (!sev) return fail(DerivedError::backend(fmt::concat("unknown severity in DB: ", severity)));
    e.severity = *sev;
    auto var = json::from_wire_name<ConformityVariant>(variant);
    if (!var) return fail(DerivedError::backend(fmt::concat("unknown conformity_variant in DB: ", variant)));
    e.conformity_variant = *var;
    auto c = json::parse(cohort);
    if (!c) return fail(DerivedError::backend(fmt::concat("cohort_cell decode: ", c.error().message())));
    e.cohort_cell = std::move(*c);
    auto p = json::parse(payload);
    if (!p) return fail(DerivedError::backend(fmt::concat("conformity_payload decode: ", p.error().message())));
    e.conformity_payload = std::move(*p);
    // An unreadable stored time fails the row; it never reads as the time of the read.
    auto at = json::parse_rfc3339_strict(ts);
    if (!at) return fail(DerivedError::backend(datetime_parse_message("not RFC 3339", ts)));
    e.ts = *at;
    return e;
  }
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::derived
