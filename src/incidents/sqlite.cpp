// The incident store on SQLite. Times are stored as RFC 3339 text in UTC with six fraction digits
// and "Z" (every write, the bump included, uses that one form, so text order is time order); ids
// as the lower-case hyphenated UUID text; correlation keys as a compact JSON array text, with one
// row per (tenant, key, incident) in quarnvorn_incident_correlation_keys, marked live while the
// incident is open or investigating, which the table's triggers keep in the statement that writes
// the incident. Every write runs in BEGIN IMMEDIATE,
// which serialises the probe and the write against every other writer.
#include <string>

#include "incidents/bodies.hpp"
#include "incidents/columns.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::incidents {
namespace {

using store::SqliteError;
using store::SqliteRow;
using Session = store::SqliteSession<IncidentError>;

// A constraint failure (UNIQUE, PRIMARY KEY, CHECK, NOT NULL) is the caller's input; anything
// else is the backend's.
IncidentError map_incident_sqlite_error(const store::SqliteFailure& f) {
  std::string message = fmt::concat(f.op, ": ", f.cause.message);
  if (f.cause.is_constraint()) return IncidentError::invalid_argument(std::move(message));
  return IncidentError::backend(std::move(message));
}

// The live key rows of the tenant (those of its open and investigating incidents) that name one
// of the report's keys come first, read by their own index (named, so the primary key, which also
// holds the rows of every resolved and closed incident, is never the choice; CROSS JOIN keeps that
// order whatever the planner would guess), then each incident by its id: the probe reads the live
// incidents that share a key, never the tenant's other ones nor its history. The state is tested
// on the incident too, so the answer rests on the incident's own row. An incident sharing two keys
// is met twice, which LIMIT 1 makes harmless.
constexpr std::string_view kSqlProbe =
    "SELECT ir.incident_id FROM quarnvorn_incident_correlation_keys AS k INDEXED BY incident_correlation_keys_live "
    "CROSS JOIN quarnvorn_incident_records AS ir "
    "WHERE k.tenant_id = ?1 AND k.correlation_key IN (SELECT value FROM json_each(?3)) AND k.live = 1 "
    "AND ir.incident_id = k.incident_id AND ir.tenant_id = ?1 AND ir.category = ?2 "
    "AND ir.state IN ('open', 'investigating') ORDER BY ir.last_seen_at DESC, ir.incident_id DESC LIMIT 1";
// The count stops at the largest value an incident's reader takes instead of growing past it.
constexpr std::string_view kSqlBump =
    "UPDATE quarnvorn_incident_records SET occurrences = CASE WHEN occurrences < 2147483647 THEN occurrences + 1 "
    "ELSE occurrences END, last_seen_at = ?2 WHERE incident_id = ?1";
constexpr std::string_view kSqlInsert =
    "INSERT INTO quarnvorn_incident_records (incident_id, tenant_id, severity, category, title, description, "
    "correlation_keys, state, first_seen_at, last_seen_at, occurrences, dizoziz_row_hash, incident_type, "
    "source_component, handler_name, exception_type, stack_trace, filename, line_number, function_name, impact, "
    "urgency, detection_method) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18, ?19, ?20, ?21, ?22, ?23)";
constexpr std::string_view kSqlReadState = "SELECT state FROM quarnvorn_incident_records WHERE incident_id = ?1";
constexpr std::string_view kSqlToResolved =
    "UPDATE quarnvorn_incident_records SET state = ?1, resolved_at = ?2, resolution_notes = ?3, last_seen_at = ?2 "
    "WHERE incident_id = ?4";
constexpr std::string_view kSqlToClosed =
    "UPDATE quarnvorn_incident_records SET state = ?1, resolved_at = COALESCE(resolved_at, ?2), "
    "resolution_notes = COALESCE(?3, resolution_notes), last_seen_at = ?2 WHERE incident_id = ?4";
constexpr std::string_view kSqlToOther =
    "UPDATE quarnvorn_incident_records SET state = ?1, last_seen_at = ?2 WHERE incident_id = ?3";
// One key row per incident that holds the key, in the same order of reads as the probe.
constexpr std::string_view kSqlCorrelate =
    "SELECT ir.incident_id, ir.severity, ir.category, ir.state, ir.last_seen_at "
    "FROM quarnvorn_incident_correlation_keys AS k CROSS JOIN quarnvorn_incident_records AS ir "
    "WHERE k.tenant_id = ?1 AND k.correlation_key = ?2 AND ir.incident_id = k.incident_id AND ir.tenant_id = ?1 "
    "ORDER BY ir.last_seen_at DESC, ir.incident_id DESC";

// The listing's condition that the incident holds every key of a JSON array of texts, read by the
// key rows' primary key; {} is the array's placeholder number.
constexpr std::string_view kSqlHoldsEveryKey =
    "NOT EXISTS (SELECT 1 FROM json_each(?{}) AS want WHERE NOT EXISTS (SELECT 1 FROM "
    "quarnvorn_incident_correlation_keys AS k WHERE k.tenant_id = quarnvorn_incident_records.tenant_id "
    "AND k.correlation_key = want.value AND k.incident_id = quarnvorn_incident_records.incident_id))";

std::string time_text(json::Timestamp t) { return format_sqlite_time(t.to_sys_micros()); }

IncidentError column_error(std::string_view column, const SqliteError& e) {
  return IncidentError::backend(fmt::concat("decode ", column, ": ", e.message));
}

Result<json::Timestamp, IncidentError> stored_time(std::string_view raw) {
  auto t = parse_db_datetime(raw);
  if (!t) return fail(IncidentError::backend(std::move(t.error())));
  return json::Timestamp::from_sys_micros(*t);
}

Result<IncidentState, IncidentError> stored_state(const std::string& text) {
  auto s = parse_incident_state(text);
  if (!s) return fail(IncidentError::backend(fmt::concat("unknown state: ", text)));
  return *s;
}
Result<IncidentSeverity, IncidentError> stored_severity(const std::string& text) {
  auto s = parse_incident_severity(text);
  if (!s) return fail(IncidentError::backend(fmt::concat("unknown severity: ", text)));
  return *s;
}

#define READ(var, expr, column)                                 \
  auto var = (expr);                                            \
  if (!var) return fail(column_error(column, var.error()))
#define CHECK(var, expr) \
  auto var = (expr);     \
  if (!var) return fail(std::move(var.error()))

// A row of INCIDENT_COLUMNS, in that order.
Result<Incident, IncidentError> decode_incident(SqliteRow& row) {
  Incident i;
  READ(state, row.text(7), "state");
  CHECK(state_v, stored_state(*state));
  READ(severity, row.text(2), "severity");
  CHECK(severity_v, stored_severity(*severity));
  READ(keys, row.text(6), "correlation_keys");
  auto keys_v = json::decode<std::vector<std::string>>(*keys);
  if (!keys_v) return fail(IncidentError::backend(fmt::concat("correlation_keys JSON decode: ", keys_v.error().message())));
  READ(first, row.text(8), "first_seen_at");
  READ(last, row.text(9), "last_seen_at");
  READ(resolved, row.opt_text(10), "resolved_at");
  if (*resolved) {
    CHECK(t, stored_time(**resolved));
    i.resolved_at = *t;
  }
  READ(id, row.text(0), "incident_id");
  READ(tenant, row.text(1), "tenant_id");
  READ(category, row.text(3), "category");
  READ(title, row.text(4), "title");
  READ(description, row.opt_text(5), "description");
  CHECK(first_t, stored_time(*first));
  CHECK(last_t, stored_time(*last));
  READ(notes, row.opt_text(11), "resolution_notes");
  READ(occurrences, row.i32(12), "occurrences");
  READ(incident_type, row.opt_text(13), "incident_type");
  READ(source_component, row.opt_text(14), "source_component");
  READ(handler_name, row.opt_text(15), "handler_name");
  READ(exception_type, row.opt_text(16), "exception_type");
  READ(stack_trace, row.opt_text(17), "stack_trace");
  READ(filename, row.opt_text(18), "filename");
  READ(line_number, row.opt_i32(19), "line_number");
  READ(function_name, row.opt_text(20), "function_name");
  READ(impact, row.opt_text(21), "impact");
  READ(urgency, row.opt_text(22), "urgency");
  READ(detection_method, row.opt_text(23), "detection_method");
  i.incident_id = std::move(*id);
  i.tenant_id = std::move(*tenant);
  i.severity = *severity_v;
  i.category = std::move(*category);
  i.title = std::move(*title);
  i.description = std::move(*description);
  i.correlation_keys = std::move(*keys_v);
  i.state = *state_v;
  i.first_seen_at = *first_t;
  i.last_seen_at = *last_t;
  i.resolution_notes = std::move(*notes);
  i.occurrences = *occurrences;
  i.incident_type = std::move(*incident_type);
  i.source_component = std::move(*source_component);
  i.handler_name = std::move(*handler_name);
  i.exception_type = std::move(*exception_type);
  i.stack_trace = std::move(*stack_trace);
  i.filename = std::move(*filename);
  i.line_number = *line_number;
  i.function_name = std::move(*function_name);
  i.impact = std::move(*impact);
  i.urgency = std::move(*urgency);
  i.detection_method = std::move(*detection_method);
  return i;
}

Result<IncidentRef, IncidentError> decode_ref(SqliteRow& row) {
  READ(id, row.text(0), "incident_id");
  READ(severity, row.text(1), "severity");
  READ(category, row.text(2), "category");
  READ(state, row.text(3), "state");
  READ(last, row.text(4), "last_seen_at");
  CHECK(severity_v, stored_severity(*severity));
  CHECK(state_v, stored_state(*state));
  CHECK(last_t, stored_time(*last));
  return IncidentRef{std::move(*id), *severity_v, std::move(*category), *state_v, *last_t};
}

#undef READ
#undef CHECK

}  // namespace

// The dialect's bodies of the Store's members, run after the arguments were checked.
template <>
struct IncidentSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  static Result<std::string, IncidentError> record(Backend& b, const Prepared& p, json::Timestamp now);
  static Result<void, IncidentError> transition(Backend& b, const IncidentTransition& t, const util::Uuid16& id,
                                                json::Timestamp now);
  static Result<std::vector<Incident>, IncidentError> list(Backend& b, const ListQuery& q);
  static Result<std::vector<IncidentRef>, IncidentError> correlate(Backend& b, std::string_view tenant_id,
                                                                   std::string_view key);
};

Result<std::string, IncidentError> IncidentSql<engine::SqliteDialect>::record(Backend& b, const Prepared& p,
                                                                              json::Timestamp now) {
  const Incident& i = p.incident;
  auto session = Session::lock(b, "record_incident begin", &map_incident_sqlite_error);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(
      "record_incident begin", "record_incident commit", [&](Session& s) -> Result<std::string, IncidentError> {
        if (!i.correlation_keys.empty()) {
          auto found = s.one(
              store::StepNames::same("record_incident dedup probe"), kSqlProbe,
              [](SqliteRow& row) { return row.text(0); }, std::string_view(i.tenant_id), std::string_view(i.category),
              std::string_view(p.keys_json));
          if (!found) return fail(std::move(found.error()));
          if (*found) {
            auto n = s.exec(store::StepNames::same("record_incident bump"), kSqlBump, std::string_view(**found),
                            time_text(now));
            if (!n) return fail(std::move(n.error()));
            return std::move(**found);
          }
        }
        auto n = s.exec(store::StepNames::same("record_incident insert"), kSqlInsert, std::string_view(p.id_text),
                        std::string_view(i.tenant_id), as_sql_str(i.severity), std::string_view(i.category),
                        std::string_view(i.title), i.description, std::string_view(p.keys_json), as_sql_str(i.state),
                        time_text(i.first_seen_at), time_text(i.last_seen_at), static_cast<std::int64_t>(i.occurrences),
                        std::string_view(p.id_text), i.incident_type, i.source_component, i.handler_name,
                        i.exception_type, i.stack_trace, i.filename,
                        i.line_number ? std::optional<std::int64_t>(*i.line_number) : std::nullopt, i.function_name,
                        i.impact, i.urgency, i.detection_method);
        if (!n) return fail(std::move(n.error()));
        return p.id_text;
      });
}

Result<void, IncidentError> IncidentSql<engine::SqliteDialect>::transition(Backend& b, const IncidentTransition& t,
                                                                           const util::Uuid16& id,
                                                                           json::Timestamp now) {
  const std::string id_text = util::uuid_text(id);
  auto session = Session::lock(b, "transition_state begin", &map_incident_sqlite_error);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(
      "transition_state begin", "transition commit", [&](Session& s) -> Result<void, IncidentError> {
        auto stored = s.one(
            store::StepNames::same("transition_state read"), kSqlReadState, [](SqliteRow& row) { return row.text(0); },
            std::string_view(id_text));
        if (!stored) return fail(std::move(stored.error()));
        if (!*stored) return fail(IncidentError::not_found(fmt::concat("incident_id ", id_text)));
        auto current = parse_incident_state(**stored);
        if (!current) return fail(IncidentError::backend(fmt::concat("unknown current state: ", **stored)));
        if (!state_precedes(*current, t.new_state)) {
          return fail(IncidentError::invalid_transition(fmt::concat(
              state_name(*current), " \xE2\x86\x92 ", state_name(t.new_state), " is not a legal forward transition")));
        }
        const std::string at = time_text(now);
        Result<std::int64_t, IncidentError> n = 0;
        if (t.new_state == IncidentState::Resolved) {
          n = s.exec(store::StepNames::same("transition to resolved"), kSqlToResolved, as_sql_str(t.new_state),
                     std::string_view(at), t.resolution_notes, std::string_view(id_text));
        } else if (t.new_state == IncidentState::Closed) {
          n = s.exec(store::StepNames::same("transition to closed"), kSqlToClosed, as_sql_str(t.new_state),
                     std::string_view(at), t.resolution_notes, std::string_view(id_text));
        } else {
          n = s.exec(store::StepNames::same("transition to investigating"), kSqlToOther, as_sql_str(t.new_state),
                     std::string_view(at), std::string_view(id_text));
        }
        if (!n) return fail(std::move(n.error()));
        return {};
      });
}

Result<std::vector<Incident>, IncidentError> IncidentSql<engine::SqliteDialect>::list(Backend& b, const ListQuery& q) {
  const IncidentFilter& f = q.filter;
  std::vector<store::SqlValue> params;
  std::string where;
  auto add = [&](std::string_view condition, store::SqlValue v) {
    params.push_back(std::move(v));
    if (!where.empty()) where += " AND ";
    where += fmt::fill(condition, params.size());
  };
  add("tenant_id = ?{}", f.tenant_id);
  if (f.state) add("state = ?{}", std::string(as_sql_str(*f.state)));
  if (f.severity) add("severity = ?{}", std::string(as_sql_str(*f.severity)));
  if (f.category) add("category = ?{}", *f.category);
  // The whole key list is one parameter, whatever its length: an incident passes when no key of
  // the list lacks its key row. One term per key would grow the expression past SQLite's depth limit
  // and the parameters past its count limit.
  if (!f.has_correlation_keys.empty()) add(kSqlHoldsEveryKey, json::encode(f.has_correlation_keys));
  if (f.first_seen_after) add("first_seen_at >= ?{}", time_text(*f.first_seen_after));
  if (f.first_seen_before) add("first_seen_at <= ?{}", time_text(*f.first_seen_before));
  if (q.cursor) {
    params.push_back(time_text(q.cursor->last_ts));
    params.push_back(util::uuid_text(q.cursor_id));
    where += fmt::fill(" AND (first_seen_at, incident_id) < (?{}, ?{})", params.size() - 1, params.size());
  }
  params.push_back(q.limit);
  const std::string sql = fmt::concat("SELECT " INCIDENT_COLUMNS " FROM quarnvorn_incident_records WHERE ", where,
                                      " ORDER BY first_seen_at DESC, incident_id DESC LIMIT ?", params.size());
  static constexpr store::StepNames kOpList{"list_incidents prepare", "list_incidents query", "list_incidents row",
                                             true};
  auto s = Session::lock(b, store::first_step(kOpList), &map_incident_sqlite_error);
  if (!s) return fail(std::move(s.error()));
  return s->all(kOpList, sql, decode_incident, params);
}

Result<std::vector<IncidentRef>, IncidentError> IncidentSql<engine::SqliteDialect>::correlate(
    Backend& b, std::string_view tenant_id, std::string_view key) {
  static constexpr store::StepNames kOpCorrelate{"correlate prepare", "correlate query", "correlate row", true};
  auto s = Session::lock(b, store::first_step(kOpCorrelate), &map_incident_sqlite_error);
  if (!s) return fail(std::move(s.error()));
  return s->all(kOpCorrelate, kSqlCorrelate, decode_ref, tenant_id, key);
}

#undef INCIDENT_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::incidents
