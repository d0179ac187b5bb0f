// The backend-independent half of maintenance and retention: the identifier and integrity rules,
// the windows of the archive, the checks of a policy before it is written, and one Store<Dialect>
// member run through engine::with_dialect.
#include "maintenance/store.hpp"

#include <cstdio>

#include "maintenance/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::maintenance {
namespace {

namespace domain = errors::domain;

// Argument errors raised in this file are built here, so they share the maintenance domain;
// failures of the backend are passed on unchanged.
TableStoreError invalid(std::string message) { return TableStoreError::invalid_argument(domain::kMaintenance, std::move(message)); }

// Unix seconds of 0000-01-01 00:00 UTC: 719,528 days before 1970 at 86,400 seconds each.
constexpr std::int64_t kYear0000 = -62'167'219'200;
// The largest signed 64-bit integer. Policy values are unsigned here but are read back from signed
// columns, so set_retention refuses anything above it.
constexpr std::uint64_t kMaxStored = 9'223'372'036'854'775'807ull;

// The name in double quotes, a backslash before a quote or backslash, control characters escaped.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range below; as signed
  // values they would be negative and pass the c < 0x20 test. UTF-8 text therefore comes through
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Accepts lower-case ASCII letters, digits and underscores, with no digit in front: "_x1" passes,
// "1x" and "Users" do not. A name of this form holds no quote or space, so it can stand between
// double quotes in a statement without escaping.
bool identifier_part(std::string_view part) {
  // Must come first, as front() on an empty view is undefined. It also refuses "main." and
  // ".events", where one half is empty.
  if (part.empty()) return false;
  const char first = part.front();
  if (!((first >= 'a' && first <= 'z') || first == '_')) return false;
  for (char c : part) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Subtracting the negative constant adds it: at Unix second 1,700,000,000 the result is
// 63,867,219,200. The cast relies on a clock that is not before year 0000; an earlier one would
// wrap to a huge number.
std::uint64_t now_seconds_since_year_0000(const json::Timestamp& now) {
  return static_cast<std::uint64_t>(now.seconds - kYear0000);
}

}  // namespace

// Without a dot the whole text is one part. With one dot both halves must pass, and a second dot
// fails, so "main.events" is accepted and "a.b.c" is not.
Result<void, TableStoreError> validate_sql_identifier(std::string_view text) {
  const auto dot = text.find('.');
  const bool ok = dot == std::string_view::npos
                      ? identifier_part(text)
                      : identifier_part(text.substr(0, dot)) && text.find('.', dot + 1) == std::string_view::npos &&
                            identifier_part(text.substr(dot + 1));
  if (!ok) {
    return fail(invalid(fmt::concat("invalid SQL identifier ", quoted_text(text),
                                    " (expected snake_case `table` or `schema.table`)")));
  }
  return {};
}

// Decides on the resolved schema and name, not on the caller's spelling, so on SQLite "x" and
// "main.x" get the same answer. The same records go by different names per schema:
// quarnvorn_audit_log in main is audit_log in quarnvorn. A new integrity table has to be added to
// both branches.
bool holds_integrity_records(const ResolvedTable& t) {
  const std::string_view n = t.name;
  // A pattern, not a list: any federation_ table with "revocations" anywhere in its name is
  // covered.
  const bool revocations = n.starts_with("federation_") && n.find("revocations") != std::string_view::npos;
  if (t.schema == "main") {
    return n == "quarnvorn_audit_log" || n.starts_with("merkle_") || n == "federation_stream_sth" || revocations ||
           n == "quarnvorn_revoked_service_tokens" || n == "federation_trust_grants" || n == "federation_keys" ||
           n == "quarn_dizoziz_schema_history";
  }
  if (t.schema == "quarnvorn") {
    return n == "audit_log" || n.starts_with("merkle_") || n == "federation_stream_sth" || revocations ||
           n == "revoked_service_tokens" || n == "federation_trust_grants" || n == "federation_keys";
  }
  return t.schema == "public" && n == "quarn_dizoziz_schema_history";
}

// Builds a tail for a DELETE, not a whole condition: it starts with " AND", so another condition
// must precede it, and the statement must alias federation_keys as k. The prefix goes directly
// before each table name; SQLite passes an empty one.
std::string unreferenced_key_condition(std::string_view prefix) {
  std::string out;
  for (const auto& [table, column] : kKeyReferences) {
    out += fmt::concat(" AND NOT EXISTS (SELECT 1 FROM ", prefix, table, " r WHERE r.", column, " = k.key_id");
    // A key's own scrub_key_id does not keep it.
    if (table == "federation_keys") out += " AND r.key_id <> k.key_id";
    out += ")";
  }
  return out;
}

Result<VacuumReport, TableStoreError> vacuum(const engine::BackendDispatch& b) {
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::vacuum(backend); });
}

// With a window given, all four modules use it, telemetry included. Without one, telemetry goes by
// its own expiry and the others use their defaults.
Result<ArchiveReport, TableStoreError> archive_expired(const engine::BackendDispatch& b,
                                                       std::optional<std::uint64_t> window_seconds) {
  // In seconds: 30, 90 and 180 days for the access log, incidents and federation keys, in the
  // order of the dialects' statements. The leading 0 only holds telemetry's place; the loop skips
  // that entry whenever defaults apply.
  constexpr std::array<std::uint64_t, 4> kDefaults = {0, 2'592'000, 7'776'000, 15'552'000};
  const json::Timestamp now = json::now_utc();
  std::array<ArchiveStep, 4> windows;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i == 0 && !window_seconds) continue;  // telemetry by its own expires_at
    const std::uint64_t seconds = window_seconds ? *window_seconds : kDefaults[i];
    // A cutoff before year 0000 matches no row; PostgreSQL could not even form it.
    windows[i] = {seconds > now_seconds_since_year_0000(now), seconds};
  }
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::archive(backend, windows); });
}

// Stops at the first failure: if the vacuum fails nothing is archived, and if the archive fails
// the caller gets only that error, though the vacuum has already run. Since the vacuum comes
// first, space freed by this archive waits for a later one.
Result<MaintenanceReport, TableStoreError> maintain(const engine::BackendDispatch& b) {
  MaintenanceReport report;
  report.started_at = json::now_utc_precise();
  // The duration uses the monotonic clock, so an adjustment of the wall clock during the run does
  // not distort it.
  const std::int64_t start = monotonic_ns();
  auto v = vacuum(b);
  if (!v) return fail(std::move(v.error()));
  auto a = archive_expired(b, std::nullopt);
  if (!a) return fail(std::move(a.error()));
  report.vacuum = std::move(*v);
  report.archive = *a;
  report.elapsed_ms = elapsed_ms_since(start, monotonic_ns());
  return report;
}

Result<std::optional<RetentionPolicy>, TableStoreError> get_retention(const engine::BackendDispatch& b,
                                                                      std::string_view table_name) {
  // PostgreSQL text cannot hold U+0000, so such a name is refused before a backend is asked. Other
  // odd names are not checked for identifier form here; they are simply looked up.
  if (text_contains_nul(table_name)) return fail(invalid("table_name contains U+0000"));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get_policy(backend, table_name); });
}

Result<std::vector<RetentionPolicyRow>, TableStoreError> list_retention(const engine::BackendDispatch& b) {
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::policies(backend); });
}

// The order of checks decides which error a caller sees: identifier form, integrity tables, value
// range, then existence of the table and the column. Nothing is written until all have passed.
Result<void, TableStoreError> set_retention(const engine::BackendDispatch& b, std::string_view table_name,
                                            std::uint64_t min_keep_secs, std::string_view time_column,
                                            std::optional<std::uint64_t> pressure_trigger_bytes,
                                            std::optional<std::uint64_t> pressure_target_bytes,
                                            std::uint64_t interval_secs) {
  if (auto ok = validate_sql_identifier(table_name); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_sql_identifier(time_column); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) -> Result<void, TableStoreError> {
    auto table = Store<D>::resolve(backend, table_name);
    // Two levels: an empty Result is a backend failure, while an empty optional inside it means no
    // such table, which is reported only after the range check.
    if (!table) return fail(std::move(table.error()));
    if (*table && holds_integrity_records(**table)) {
      return fail(invalid(fmt::concat("table ", table_name, " holds integrity records; retention may not delete from it")));
    }
    // An absent pressure limit counts as 0 here and so passes; it is still stored as absent.
    for (std::uint64_t v : {min_keep_secs, pressure_trigger_bytes.value_or(0), pressure_target_bytes.value_or(0),
                            interval_secs}) {
      if (v > kMaxStored) return fail(invalid(fmt::fill("retention values must be at most 9223372036854775807, got {}", v)));
    }
    if (!*table) return fail(invalid(fmt::concat("table ", table_name, " does not exist")));
    auto column = Store<D>::has_column(backend, table_name, time_column);
    if (!column) return fail(std::move(column.error()));
    if (!*column) return fail(invalid(fmt::concat("column ", time_column, " does not exist in table ", table_name)));
    // Filled by position. Four of the five fields are byte or second counts, and swapping the two
    // pressure limits would compile silently.
    RetentionPolicy p{min_keep_secs, std::string(time_column), pressure_trigger_bytes, pressure_target_bytes,
                      interval_secs};
    // On SQLite this is an upsert that replaces every setting, so leaving out the pressure limits
    // clears ones set earlier.
    return Store<D>::put_policy(backend, table_name, p, json::now_utc());
  });
}

Result<std::vector<RetentionReport>, TableStoreError> run_retention(const engine::BackendDispatch& b,
                                                                    json::Timestamp now) {
  // Cutoffs are compared as whole microseconds, so finer digits are dropped once, and every policy
  // of the run works from the same instant.
  const json::Timestamp at = now.truncated_to_micros();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) -> Result<std::vector<RetentionReport>, TableStoreError> {
    // The list is read once before the run; a policy set after this point waits for the next call.
    auto policies = Store<D>::policies(backend);
    if (!policies) return fail(std::move(policies.error()));
    return Store<D>::run(backend, *policies, at);
  });
}

}  // namespace quarn::maintenance
