// The derived store on SQLite: statements, binders and the row decoder. Detection ids are stored
// as lower-case hyphenated UUID text, instants as RFC 3339 in UTC with "+00:00" (text order is
// time order, since every stored instant and every bound is written alike), JSON as compact text.
#include <limits>

#include "derived/bodies.hpp"
#include "json/reader.hpp"
#include "json/single.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "derived/columns.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::derived {
namespace {

using store::SqliteError;
using store::SqliteRow;

// Builds the backend error for one unreadable column as operation, column, then SQLite's message,
// for example "get_detection_events row: ts: " followed by that message. The default operation
// belongs to decode(); decode_edge() and decode_bundle() pass their own, so a failure names the
// listing or lookup it came from.
DerivedError column_failure(std::string_view column, const SqliteError& e,
                            std::string_view op = "get_detection_events row") {
  return DerivedError::backend(fmt::concat(op, ": ", column, ": ", e.message));
}

}  // namespace

// What Store needs to run on SQLite: statement texts, value binders and row decoders. The decoders
// read columns by number, counted from 0 in the order of the column macros, while the placeholders
// count from 1. Reordering a macro means changing the decoder that reads it, and the order in
// which values are bound, in the same step.
template <>
struct DetectionSql<engine::SqliteDialect> : store::SqliteDialect {
  using Session = store::SqliteSession<DerivedError>;
  using Params = std::vector<store::SqlValue>;

  // A taken detection_id inserts nothing and raises no error, which leaves the caller to read the
  // stored row and tell a repeat from a conflict. The clause names detection_id alone, so a row
  // that breaks a NOT NULL or CHECK rule still fails.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnvorn_derived_detection_events (" DETECTION_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT (detection_id) DO NOTHING";
  // Has no erased_at condition, unlike kSqlList: an erased row must still answer for its id, or a
  // later put could not be refused. decode_stored() reads the two columns in this order.
  static constexpr std::string_view kSqlStored =
      "SELECT canonical_bytes, erased_at IS NOT NULL FROM quarnvorn_derived_detection_events WHERE detection_id = ?1";
  static constexpr std::string_view kSqlList =
      "SELECT " DETECTION_COLUMNS " FROM quarnvorn_derived_detection_events WHERE erased_at IS NULL";
  // detection_id breaks ties between equal instants, so the cut at 1000 rows falls at the same
  // place each time the same rows are listed.
  static constexpr std::string_view kSqlListOrder = "ts DESC, detection_id DESC LIMIT 1000";

  static constexpr std::string_view kSqlEdgeInsert =
      "INSERT INTO edge_detection_events (" EDGE_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (detection_id) DO NOTHING";
  // Edge events are compared by their stored hash, not by canonical bytes as detections and
  // bundles are.
  static constexpr std::string_view kSqlEdgeStored =
      "SELECT dizoziz_row_hash FROM edge_detection_events WHERE detection_id = ?1";
  // The condition that is always true lets each filter be appended with AND in the same way,
  // whether it is the first or not.
  static constexpr std::string_view kSqlEdgeList = "SELECT " EDGE_COLUMNS " FROM edge_detection_events WHERE 1 = 1";
  // Ends after LIMIT because the row count is a bound value; the leading space keeps it apart from
  // the condition before it.
  static constexpr std::string_view kSqlEdgeListOrder =
      " ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT ";

  // BEGIN IMMEDIATE takes the database's write lock: no second lock is needed.
  static constexpr std::string_view kSqlBundleLock = "";
  // Has to run before kSqlBundleInsert, which has no ON CONFLICT clause: a stored version is
  // settled by comparing bytes, not by a failed insert.
  static constexpr std::string_view kSqlBundleStored =
      "SELECT canonical_bytes FROM quarnvorn_derived_calibration_bundles WHERE rizuror_calibration_version = ?1";
  // Must run before the insert of a new current bundle and in the same transaction. Run after it,
  // this would clear the new row's flag too; run on its own, it could leave no bundle current.
  static constexpr std::string_view kSqlBundleClear =
      "UPDATE quarnvorn_derived_calibration_bundles SET is_current = 0 WHERE is_current = 1";
  static constexpr std::string_view kSqlBundleInsert =
      "INSERT INTO quarnvorn_derived_calibration_bundles (" BUNDLE_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
  // Two rows are enough to show that more than one bundle is current, which is a failure and not a
  // choice between them; LIMIT 1 would hide it.
  static constexpr std::string_view kSqlBundleCurrent =
      "SELECT " BUNDLE_COLUMNS " FROM quarnvorn_derived_calibration_bundles WHERE is_current = 1 LIMIT 2";
  // Leaves is_current out of the condition, so superseded bundles can be looked up too.
  static constexpr std::string_view kSqlBundleByVersion =
      "SELECT " BUNDLE_COLUMNS " FROM quarnvorn_derived_calibration_bundles WHERE rizuror_calibration_version = ?1";

  static Result<Session, DerivedError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }

  // The names the listings' and lookups' failures give their steps.
  static constexpr store::StepNames kOpList{"get_detection_events prepare", "get_detection_events query",
                                            "get_detection_events row"};
  static constexpr store::StepNames kOpEdgeList{"get_edge_detection_events prepare", "get_edge_detection_events query",
                                                "get_edge_detection_events row"};
  static constexpr std::string_view kOpBundleCurrent = "get_current_calibration_bundle";
  static constexpr std::string_view kOpBundleByVersion = "get_calibration_bundle_by_version";
  // The read-back of a stored row after an insert found its key taken.
  static constexpr std::string_view kOpDetectionConflict = "detection conflict check";
  static constexpr std::string_view kOpBundleConflict = "bundle conflict check";

  // The single-precision value widened exactly: 0.3 is kept as 0.30000001192092896.
  static double threshold(float f) { return static_cast<double>(f); }

  static std::string id(const DetectionId& id) { return id.text(); }
  // Copies the text, so the bound value does not depend on how long the caller's view lives.
  static store::SqlValue value(std::string_view s) { return std::string(s); }
  static store::SqlValue value(json::Timestamp t) { return time(t); }
  static store::SqlValue value(std::int64_t n) { return n; }
  // A filter's third value gets "?3". SQLite numbers parameters from 1, so n must not be 0.
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "?" + std::to_string(n)
  static std::string placeholder(std::size_t n) { return "?" + std::to_string(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

  static Result<StoredDetection, SqliteError> decode_stored(SqliteRow& r) {
    StoredDetection s;
    auto bytes = r.opt_blob(0);
    if (!bytes) return fail(std::move(bytes.error()));
    s.canonical_bytes = std::move(*bytes);
    // IS NOT NULL comes back as the integer 0 or 1, since SQLite has no boolean type.
    auto erased = r.i64(1);
    if (!erased) return fail(std::move(erased.error()));
    s.erased = *erased != 0;
    return s;
  }

  // Reads the raw columns first, then converts those that are more than text or bytes. The event
  // is returned only when every step has succeeded, so a half-filled one never gets out.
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
    // The braced list makes all the reads, left to right, before the loop looks at the first
    // result. When several columns are unreadable, the lowest-numbered one in the list is
    // reported. Column 9 is missing here because it is an integer and is read below.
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
    // The check must come before the cast: 2147483647 passes, while 2147483648 would turn into
    // -2147483648 and read as a real version.
    if (*version < std::numeric_limits<std::int32_t>::min() || *version > std::numeric_limits<std::int32_t>::max()) {
      return fail(DerivedError::backend(fmt::fill("rizuror_calibration_version outside 32 bits: {}", *version)));
    }
    e.rizuror_calibration_version = static_cast<std::int32_t>(*version);
    auto uuid = util::parse_uuid(id);
    if (!uuid) return fail(DerivedError::backend(fmt::concat("detection_id not a UUID: ", uuid.error())));
    e.detection_id.bytes = *uuid;
    // A word outside the vocabulary fails the row; no default severity is put in its place. The
    // same holds for conformity_variant below.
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

  // Like decode_stored() and decode_bundle_bytes(), this returns the plain SqliteError, with no
  // operation or column name added.
  static Result<std::string, SqliteError> decode_edge_hash(SqliteRow& r) { return r.text(0); }

  static Result<EdgeDetectionEvent, DerivedError> decode_edge(SqliteRow& r) {
    constexpr std::string_view kOp = "get_edge_detection_events row";
    EdgeDetectionEvent e;
    std::string id, observed, evidence;
    auto text = [&](int c, std::string_view name, std::string& out) -> Result<void, DerivedError> {
      auto v = r.text(c);
      if (!v) return fail(column_failure(name, v.error(), kOp));
      out = std::move(*v);
      return {};
    };
    // detector_kind and severity stay plain text and are not checked against a vocabulary here,
    // unlike the severity in decode(). Column 9 is the integer flag read after the loop.
    for (auto ok : {text(0, "detection_id", id), text(1, "tenant_id", e.tenant_id),
                    text(2, "detector_kind", e.detector_kind), text(3, "subject_key_id", e.subject_key_id),
                    text(4, "observed_at", observed), text(5, "evidence", evidence), text(6, "severity", e.severity),
                    text(7, "signature", e.signature), text(8, "signing_key_id", e.signing_key_id),
                    text(10, "dizoziz_row_hash", e.dizoziz_row_hash)}) {
      if (!ok) return fail(std::move(ok.error()));
    }
    auto verified = r.i64(9);
    if (!verified) return fail(column_failure("signature_verified", verified.error(), kOp));
    e.signature_verified = *verified != 0;
    // Only the store writes ids, always a UUID in its kept spelling: anything else is no row of it.
    auto uuid = util::parse_uuid(id);
    if (!uuid) return fail(DerivedError::backend(fmt::concat("detection_id not a UUID: ", uuid.error())));
    // The edge event keeps its id as text, so the parsed bytes are spelled out again in lower-case
    // hyphenated form.
    e.detection_id = util::uuid_text(*uuid);
    auto at = json::parse_rfc3339_strict(observed);
    if (!at) return fail(DerivedError::backend(fmt::concat("edge observed_at parse: ", datetime_parse_message("not RFC 3339", observed))));
    e.observed_at = *at;
    auto v = json::parse(evidence);
    if (!v) return fail(DerivedError::backend(fmt::concat("edge evidence JSON decode: ", v.error().message())));
    e.evidence = std::move(*v);
    return e;
  }

  static Result<std::vector<std::uint8_t>, SqliteError> decode_bundle_bytes(SqliteRow& r) { return r.blob(0); }

  static Result<CalibrationBundle, DerivedError> decode_bundle(SqliteRow& r) {
    constexpr std::string_view kOp = "calibration bundle row";
    CalibrationBundle c;
    std::string calibrated, metadata, centroids, inserted;
    auto text = [&](int col, std::string_view name, std::string& out) -> Result<void, DerivedError> {
      auto v = r.text(col);
      if (!v) return fail(column_failure(name, v.error(), kOp));
      out = std::move(*v);
      return {};
    };
    auto blob = [&](int col, std::string_view name, std::vector<std::uint8_t>& out) -> Result<void, DerivedError> {
      auto v = r.blob(col);
      if (!v) return fail(column_failure(name, v.error(), kOp));
      out = std::move(*v);
      return {};
    };
    // SQLite keeps any integer: one outside 32 bits is no value this store wrote.
    auto i32 = [&](int col, std::string_view name, std::int32_t& out) -> Result<void, DerivedError> {
      // The range check sits inside the row's own 32-bit read, so its failure carries the column
      // name like the others.
      auto v = r.i32(col);
      if (!v) return fail(column_failure(name, v.error(), kOp));
      out = *v;
      return {};
    };
    // Columns 6 and 9, the threshold and the current flag, need other reads and follow the loop.
    for (auto ok : {i32(0, "rizuror_calibration_version", c.rizuror_calibration_version),
                    text(1, "projection_version", c.projection_version), text(2, "calibrated_at", calibrated),
                    text(3, "calibration_corpus_sha256", c.calibration_corpus_sha256),
                    i32(4, "calibration_corpus_n", c.calibration_corpus_n),
                    i32(5, "sample_size_gate", c.sample_size_gate), text(7, "projection_metadata", metadata),
                    text(8, "cohort_centroids", centroids), blob(10, "canonical_bytes", c.canonical_bytes),
                    blob(11, "ed25519_sig", c.ed25519_sig), blob(12, "ml_dsa_65_sig", c.ml_dsa_65_sig),
                    text(13, "signing_key_id", c.signing_key_id), text(14, "inserted_at", inserted)}) {
      if (!ok) return fail(std::move(ok.error()));
    }
    // threshold() widened a float on the way in, and the column is read back as a double. A double
    // can also hold what no float can, such as 1e39, so the narrowing is checked and may fail the
    // row.
    auto threshold = r.f64(6);
    if (!threshold) return fail(column_failure("manifold_threshold_global", threshold.error(), kOp));
    auto f = json::exact_enough_f32(*threshold);
    if (!f) return fail(DerivedError::backend(fmt::fill("manifold_threshold_global outside single precision: {}", *threshold)));
    c.manifold_threshold_global.value = *f;
    auto current = r.i64(9);
    if (!current) return fail(column_failure("is_current", current.error(), kOp));
    c.is_current = *current != 0;
    auto m = json::parse(metadata);
    if (!m) return fail(DerivedError::backend(fmt::concat("projection_metadata decode: ", m.error().message())));
    c.projection_metadata.value = std::move(*m);
    auto cc = json::parse(centroids);
    if (!cc) return fail(DerivedError::backend(fmt::concat("cohort_centroids decode: ", cc.error().message())));
    c.cohort_centroids.value = std::move(*cc);
    // An unreadable stored time fails the row; it never reads as the time of the read.
    for (auto [raw, out] : {std::pair{&calibrated, &c.calibrated_at}, std::pair{&inserted, &c.inserted_at}}) {
      // raw and out are pointers, so the result lands in the bundle itself although the loop works
      // on copies of the pairs. calibrated_at is parsed first, so its failure is the one reported
      // when both are unreadable.
      auto at = json::parse_rfc3339_strict(*raw);
      if (!at) return fail(DerivedError::backend(datetime_parse_message("not RFC 3339", *raw)));
      *out = *at;
    }
    return c;
  }
};

// Compiles the Store members for SQLite here, matching the extern template declaration in
// store.hpp; without it, callers would not link. It must stay below the specialisation it uses.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::derived
