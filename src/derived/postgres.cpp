// The derived store on PostgreSQL: statements, binders and the row decoder. Detection ids are
// uuid (ordered bytewise, as the lower-case text SQLite keeps), instants timestamptz, the free JSON
// members json (kept as the exact text written).
#include <limits>

#include "derived/bodies.hpp"
#include "json/reader.hpp"
#include "store/postgres/session.hpp"

namespace quarn::derived {
namespace {

namespace pg = store::pg;
using pg::PgRow;

#define DETECTION_COLUMNS                                                                                          \
  "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, " \
  "vorn_core_version, rizuror_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts"

template <class T>
Result<T, DerivedError> column(Result<T, pg::PgError> v, int index) {
  if (!v) return fail(DerivedError::backend(fmt::fill("error retrieving column {}: {}", index, v.error().display)));
  return std::move(*v);
}

}  // namespace

template <>
struct DetectionSql<engine::PostgresDialect> : pg::PgDialect {
  using Session = pg::PgSession<DerivedError>;
  using Params = std::vector<pg::PgParam>;

  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnvorn_derived.detection_events (" DETECTION_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) ON CONFLICT (detection_id) DO NOTHING";
  static constexpr std::string_view kSqlStored =
      "SELECT canonical_bytes, erased_at IS NOT NULL AS erased FROM quarnvorn_derived.detection_events "
      "WHERE detection_id = $1";
  static constexpr std::string_view kSqlList =
      "SELECT " DETECTION_COLUMNS " FROM quarnvorn_derived.detection_events WHERE erased_at IS NULL";
  static constexpr std::string_view kSqlListOrder = " ORDER BY ts DESC, detection_id DESC LIMIT 1000";

  static Result<Session, DerivedError> open(Backend& b, std::string_view) { return Session::checkout_with_retry(b); }

  static pg::PgParam id(const DetectionId& id) { return pg::uuid(pg::Uuid{id.bytes}); }
  static pg::PgParam value(std::string_view s) { return pg::text(s); }
  static pg::PgParam value(json::Timestamp t) { return time(t); }
  static std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }

  static Result<StoredDetection, DerivedError> decode_stored(const PgRow& r) {
    StoredDetection s;
    auto bytes = column(r.get<std::optional<pg::Bytes>>(0), 0);
    if (!bytes) return fail(std::move(bytes.error()));
    s.canonical_bytes = std::move(*bytes);
    auto erased = column(r.boolean(1), 1);
    if (!erased) return fail(std::move(erased.error()));
    s.erased = *erased;
    return s;
  }

  static Result<DetectionEvent, DerivedError> decode(const PgRow& r) {
    DetectionEvent e;
    auto id = column(r.get<pg::Uuid>(0), 0);
    if (!id) return fail(std::move(id.error()));
    e.detection_id.bytes = id->bytes;
    auto text = [&](int c, std::string& out) -> Result<void, DerivedError> {
      auto v = column(r.text(c), c);
      if (!v) return fail(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    auto blob = [&](int c, std::vector<std::uint8_t>& out) -> Result<void, DerivedError> {
      auto v = column(r.bytes(c), c);
      if (!v) return fail(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    std::string severity, variant;
    for (auto ok : {text(1, e.trace_id), blob(2, e.body_sha256), text(3, e.detector), text(4, severity),
                    text(6, variant), text(8, e.vorn_core_version), blob(10, e.canonical_bytes),
                    blob(11, e.ed25519_sig), blob(12, e.ml_dsa_65_sig), text(13, e.signing_key_id)}) {
      if (!ok) return fail(std::move(ok.error()));
    }
    auto version = column(r.i32(9), 9);
    if (!version) return fail(std::move(version.error()));
    e.rizuror_calibration_version = *version;
    auto sev = json::from_wire_name<DetectionSeverity>(severity);
    if (!sev) return fail(DerivedError::backend(fmt::concat("unknown severity in DB: ", severity)));
    e.severity = *sev;
    auto var = json::from_wire_name<ConformityVariant>(variant);
    if (!var) return fail(DerivedError::backend(fmt::concat("unknown conformity_variant in DB: ", variant)));
    e.conformity_variant = *var;
    auto cohort = column(r.json(5), 5);
    if (!cohort) return fail(std::move(cohort.error()));
    auto c = json::parse(cohort->text);
    if (!c) return fail(DerivedError::backend(fmt::concat("cohort_cell decode: ", c.error().message())));
    e.cohort_cell = std::move(*c);
    auto payload = column(r.json(7), 7);
    if (!payload) return fail(std::move(payload.error()));
    auto p = json::parse(payload->text);
    if (!p) return fail(DerivedError::backend(fmt::concat("conformity_payload decode: ", p.error().message())));
    e.conformity_payload = std::move(*p);
    auto ts = column(r.timestamp(14), 14);
    if (!ts) return fail(std::move(ts.error()));
    e.ts = json::Timestamp::from_sys_micros(*ts);
    return e;
  }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::derived
