// The derived store on PostgreSQL: statements, binders and the row decoder. Detection ids are
// uuid (ordered bytewise, as the lower-case text SQLite keeps), instants timestamptz, the free JSON
// members json (kept as the exact text written).
#include <limits>

#include "derived/bodies.hpp"
#include "json/reader.hpp"
#include "json/single.hpp"
#include "store/postgres/session.hpp"
#include "derived/columns.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::derived {
namespace {

namespace pg = store::pg;
using pg::PgRow;

// The REAL threshold read as the double it widens to exactly.
#define BUNDLE_SELECT                                                                                      \
  "SELECT rizuror_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "    \
  "calibration_corpus_n, sample_size_gate, manifold_threshold_global::float8 AS manifold_threshold_global, " \
  "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "        \
  "signing_key_id, inserted_at FROM quarnvorn_derived.calibration_bundles"

// The client's failure already reads "decode column {name}: {reason}".
template <class T>
Result<T, DerivedError> named_column(Result<T, pg::PgError> v) {
  if (!v) return fail(DerivedError::backend(v.error().display));
  return std::move(*v);
}

// For reads by position: adds the column's index to the client's reason, as in "error retrieving
// column 9: ...". The caller gives the index twice, once to read and once for this message, and
// the two must agree.
template <class T>
Result<T, DerivedError> column(Result<T, pg::PgError> v, int index) {
  if (!v) return fail(DerivedError::backend(fmt::fill("error retrieving column {}: {}", index, v.error().display)));
  return std::move(*v);
}

}  // namespace

// Supplies what Store<engine::PostgresDialect> needs that depends on the database. The parameters
// of each insert follow the order of its column macro, so a changed macro means changed
// placeholders, bound values and, for detections, the indexes in decode.
template <>
struct DetectionSql<engine::PostgresDialect> : pg::PgDialect {
  using Session = pg::PgSession<DerivedError>;
  using Params = std::vector<pg::PgParam>;

  // A taken detection_id inserts no row and raises no error; whether that was an identical re-put
  // or a conflict is then settled by comparing with what kSqlStored reads.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnvorn_derived.detection_events (" DETECTION_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) ON CONFLICT (detection_id) DO NOTHING";
  // Also answers for erased rows, which the listing leaves out: an erased id stays taken, so a put
  // of it is a conflict and not a new row.
  static constexpr std::string_view kSqlStored =
      "SELECT canonical_bytes, erased_at IS NOT NULL AS erased FROM quarnvorn_derived.detection_events "
      "WHERE detection_id = $1";
  // The WHERE clause is present even without a filter, so further conditions can be appended with
  // AND; the 1 = 1 in kSqlEdgeList serves the same end.
  static constexpr std::string_view kSqlList =
      "SELECT " DETECTION_COLUMNS " FROM quarnvorn_derived.detection_events WHERE erased_at IS NULL";
  // Holds no ORDER BY keyword, unlike kSqlEdgeListOrder, so the code that joins it must supply
  // one. The id breaks ties between equal instants, which keeps the cut after 1000 rows definite.
  // The 1000 is written out and has to follow kDetectionListLimit.
  static constexpr std::string_view kSqlListOrder = "ts DESC, detection_id DESC LIMIT 1000";

  static constexpr std::string_view kSqlEdgeInsert =
      "INSERT INTO quarnvorn.edge_detection_events (" EDGE_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (detection_id) DO NOTHING";
  // The hash alone decides a repeat here: for a taken id, an equal dizoziz_row_hash is the same
  // event and another one a conflict.
  static constexpr std::string_view kSqlEdgeStored =
      "SELECT dizoziz_row_hash FROM quarnvorn.edge_detection_events WHERE detection_id = $1";
  static constexpr std::string_view kSqlEdgeList =
      "SELECT " EDGE_COLUMNS " FROM quarnvorn.edge_detection_events WHERE 1 = 1";
  // Texts in byte order, as SQLite orders them (the columns are COLLATE "C" as well, so the indexes serve it).
  static constexpr std::string_view kSqlEdgeListOrder =
      " ORDER BY tenant_id COLLATE \"C\" ASC, observed_at ASC, detection_id ASC LIMIT ";

  // No row lock covers a version that is not stored yet: one fixed advisory lock, held to the end of
  // the transaction, makes overlapping bundle puts run in turn.
  static constexpr std::string_view kSqlBundleLock =
      "SELECT pg_advisory_xact_lock(hashtextextended('quarnvorn_derived.calibration_bundles', 0))";
  // Has to be asked while kSqlBundleLock is held; otherwise two puts of one new version could both
  // find nothing and both go on to insert.
  static constexpr std::string_view kSqlBundleStored =
      "SELECT canonical_bytes FROM quarnvorn_derived.calibration_bundles WHERE rizuror_calibration_version = $1";
  // Must run before the insert of a new current bundle, since afterwards it would clear the new
  // row as well, and in the same transaction, so that no reader sees a moment without a current
  // bundle.
  static constexpr std::string_view kSqlBundleClear =
      "UPDATE quarnvorn_derived.calibration_bundles SET is_current = FALSE WHERE is_current = TRUE";
  // Has no ON CONFLICT clause, so a stored version is not passed over quietly as a taken detection
  // id is; kSqlBundleStored has to rule it out first.
  static constexpr std::string_view kSqlBundleInsert =
      "INSERT INTO quarnvorn_derived.calibration_bundles (" BUNDLE_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7::float8, $8, $9, $10, $11, $12, $13, $14, $15)";
  // Two rows are enough to tell a single current bundle from a breach of that rule.
  static constexpr std::string_view kSqlBundleCurrent = BUNDLE_SELECT " WHERE is_current = TRUE LIMIT 2";
  static constexpr std::string_view kSqlBundleByVersion = BUNDLE_SELECT " WHERE rizuror_calibration_version = $1";

  static Result<Session, DerivedError> open(Backend& b, std::string_view) { return Session::checkout_with_retry(b); }

  // The names the listings' and lookups' failures give their statements.
  static constexpr std::string_view kOpList = "select detection_events";
  static constexpr std::string_view kOpEdgeList = "select edge_detection_events";
  static constexpr std::string_view kOpBundleCurrent = "select current bundle";
  static constexpr std::string_view kOpBundleByVersion = "select bundle by version";
  // The read-back of a stored row after an insert found its key taken.
  static constexpr std::string_view kOpDetectionConflict = "conflict check";
  static constexpr std::string_view kOpBundleConflict = "conflict check";

  // Sent as float8 (the placeholder is typed so); the REAL column keeps the single-precision value
  // it widens from exactly.
  static pg::PgParam threshold(float f) { return pg::float8(static_cast<double>(f)); }

  static pg::PgParam id(const DetectionId& id) { return pg::uuid(pg::Uuid{id.bytes}); }
  static pg::PgParam value(std::string_view s) { return pg::text(s); }
  static pg::PgParam value(json::Timestamp t) { return time(t); }
  static pg::PgParam value(std::int64_t n) { return pg::int8(n); }
  // PostgreSQL counts parameters from 1, so n is the position in the parameter list plus one: the
  // first bound value is $1.
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
  static std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

  static Result<StoredDetection, DerivedError> decode_stored(const PgRow& r) {
    StoredDetection s;
    // NULL is allowed here and leaves canonical_bytes unset instead of failing; the erased flag is
    // read separately, so the caller need not infer it from missing bytes.
    auto bytes = column(r.get<std::optional<pg::Bytes>>(0), 0);
    if (!bytes) return fail(std::move(bytes.error()));
    s.canonical_bytes = std::move(*bytes);
    auto erased = column(r.boolean(1), 1);
    if (!erased) return fail(std::move(erased.error()));
    s.erased = *erased;
    return s;
  }

  // Reads by position, so the indexes 0 to 14 are those of DETECTION_COLUMNS; a column moved there
  // must be moved here. The first failure ends the decoding, and the half-filled event is dropped.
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
    // The braced list runs all ten reads, left to right, before the loop looks at the first
    // result; the error returned is that of the first failing entry. Each ok is a copy of its
    // entry, which is why its error can be moved from.
    for (auto ok : {text(1, e.trace_id), blob(2, e.body_sha256), text(3, e.detector), text(4, severity),
                    text(6, variant), text(8, e.vorn_core_version), blob(10, e.canonical_bytes),
                    blob(11, e.ed25519_sig), blob(12, e.ml_dsa_65_sig), text(13, e.signing_key_id)}) {
      if (!ok) return fail(std::move(ok.error()));
    }
    auto version = column(r.i32(9), 9);
    if (!version) return fail(std::move(version.error()));
    e.rizuror_calibration_version = *version;
    // The known names are info, warning and critical; the edge table's "warn", for instance, would
    // fail here and not fall back to the default Info.
    auto sev = json::from_wire_name<DetectionSeverity>(severity);
    if (!sev) return fail(DerivedError::backend(fmt::concat("unknown severity in DB: ", severity)));
    e.severity = *sev;
    auto var = json::from_wire_name<ConformityVariant>(variant);
    if (!var) return fail(DerivedError::backend(fmt::concat("unknown conformity_variant in DB: ", variant)));
    e.conformity_variant = *var;
    auto cohort = column(r.json(5), 5);
    if (!cohort) return fail(std::move(cohort.error()));
    // The column arrives as text and is parsed again, so text the JSON reader does not accept
    // fails the row rather than yielding an empty value.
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
    // PostgreSQL keeps timestamptz to the microsecond, so finer digits of the instant that was put
    // do not come back.
    e.ts = json::Timestamp::from_sys_micros(*ts);
    return e;
  }

  static Result<std::string, pg::PgError> decode_edge_hash(const PgRow& r) { return r.text(0); }

  // Reads by column name, so unlike decode it does not depend on the order of its column macro.
  static Result<EdgeDetectionEvent, DerivedError> decode_edge(const PgRow& r) {
    EdgeDetectionEvent e;
    auto id = named_column(r.get<pg::Uuid>("detection_id"));
    if (!id) return fail(std::move(id.error()));
    // The record keeps its id as text, so the uuid is written out here: whatever spelling was put,
    // the lower-case hyphenated one comes back.
    e.detection_id = util::uuid_text(id->bytes);
    auto text = [&](std::string_view c, std::string& out) -> Result<void, DerivedError> {
      auto v = named_column(r.text(c));
      if (!v) return fail(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    for (auto ok : {text("tenant_id", e.tenant_id), text("detector_kind", e.detector_kind),
                    text("subject_key_id", e.subject_key_id), text("severity", e.severity),
                    text("signature", e.signature), text("signing_key_id", e.signing_key_id),
                    text("dizoziz_row_hash", e.dizoziz_row_hash)}) {
      if (!ok) return fail(std::move(ok.error()));
    }
    auto at = named_column(r.timestamp("observed_at"));
    if (!at) return fail(std::move(at.error()));
    e.observed_at = json::Timestamp::from_sys_micros(*at);
    auto evidence = named_column(r.json("evidence"));
    if (!evidence) return fail(std::move(evidence.error()));
    auto v = json::parse(evidence->text);
    if (!v) return fail(DerivedError::backend(fmt::concat("edge evidence JSON decode: ", v.error().message())));
    e.evidence = std::move(*v);
    auto verified = named_column(r.boolean("signature_verified"));
    if (!verified) return fail(std::move(verified.error()));
    e.signature_verified = *verified;
    return e;
  }

  static Result<pg::Bytes, pg::PgError> decode_bundle_bytes(const PgRow& r) { return r.bytes(0); }

  static Result<CalibrationBundle, DerivedError> decode_bundle(const PgRow& r) {
    CalibrationBundle c;
    auto text = [&](std::string_view col, std::string& out) -> Result<void, DerivedError> {
      auto v = named_column(r.text(col));
      if (!v) return fail(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    auto blob = [&](std::string_view col, std::vector<std::uint8_t>& out) -> Result<void, DerivedError> {
      auto v = named_column(r.bytes(col));
      if (!v) return fail(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    auto i32 = [&](std::string_view col, std::int32_t& out) -> Result<void, DerivedError> {
      auto v = named_column(r.i32(col));
      if (!v) return fail(std::move(v.error()));
      out = *v;
      return {};
    };
    auto time = [&](std::string_view col, json::Timestamp& out) -> Result<void, DerivedError> {
      auto v = named_column(r.timestamp(col));
      if (!v) return fail(std::move(v.error()));
      out = json::Timestamp::from_sys_micros(*v);
      return {};
    };
    auto document = [&](std::string_view col, json::Document& out) -> Result<void, DerivedError> {
      auto v = named_column(r.json(col));
      if (!v) return fail(std::move(v.error()));
      auto parsed = json::parse(v->text);
      if (!parsed) return fail(DerivedError::backend(fmt::concat(col, " decode: ", parsed.error().message())));
      out.value = std::move(*parsed);
      return {};
    };
    for (auto ok : {i32("rizuror_calibration_version", c.rizuror_calibration_version),
                    text("projection_version", c.projection_version), time("calibrated_at", c.calibrated_at),
                    text("calibration_corpus_sha256", c.calibration_corpus_sha256),
                    i32("calibration_corpus_n", c.calibration_corpus_n), i32("sample_size_gate", c.sample_size_gate),
                    document("projection_metadata", c.projection_metadata),
                    document("cohort_centroids", c.cohort_centroids), blob("canonical_bytes", c.canonical_bytes),
                    blob("ed25519_sig", c.ed25519_sig), blob("ml_dsa_65_sig", c.ml_dsa_65_sig),
                    text("signing_key_id", c.signing_key_id), time("inserted_at", c.inserted_at)}) {
      if (!ok) return fail(std::move(ok.error()));
    }
    auto threshold = named_column(r.f64("manifold_threshold_global"));
    if (!threshold) return fail(std::move(threshold.error()));
    // Narrows the double back to the float it was widened from: a REAL of 0.1 reads as
    // 0.10000000149011612 and gives the same single again. A value the conversion does not accept
    // is reported as a failure with the number in the message.
    auto f = json::exact_enough_f32(*threshold);
    if (!f) return fail(DerivedError::backend(fmt::fill("manifold_threshold_global outside single precision: {}", *threshold)));
    c.manifold_threshold_global.value = *f;
    auto current = named_column(r.boolean("is_current"));
    if (!current) return fail(std::move(current.error()));
    c.is_current = *current;
    return c;
  }
};

// Has to follow the DetectionSql specialization above, as the primary template is only declared;
// it provides the code that the extern template line in dialect.hpp promises to other files.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::derived
