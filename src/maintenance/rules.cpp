// The rules of maintenance and retention that need no storage (rules.hpp).
#include "maintenance/rules.hpp"

#include <cstdio>

#include "util/civil_time.hpp"
#include "util/fmt.hpp"

namespace quarn::maintenance {

using errors::TableStoreError;

namespace {

// Gives each refusal raised here the maintenance domain. The message is taken by value and moved
// on, so a caller can pass a freshly built text without a second copy.
TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(errors::domain::kMaintenance, std::move(message));
}

// Unix seconds of the start of year 0000, negative because it lies before 1970; subtracting it
// from a Unix time shifts that time onto a count that starts at year 0000.
constexpr std::int64_t kYear0000 = -62'167'219'200;

// The name in double quotes, a backslash before a quote or backslash, control characters escaped.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // The bytes are read as unsigned char: as signed ones, bytes from 0x80 up would be negative,
  // pass the test below 0x20 and be escaped. This way the bytes of a UTF-8 sequence are copied
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // A NUL can occur here because a string_view carries its length; written as an escape, it
      // cannot cut the message short where it is later read as a C string.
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

// Checks one part of a name against explicit ASCII ranges, so the locale has no say: "_" and "a1"
// pass, while "1a", "Goals" and "a-b" fail. A dot fails too; splitting at it is the work of
// validate_sql_identifier.
bool identifier_part(std::string_view part) {
  // front() on an empty view is undefined, so this test must come first. It is also what refuses
  // ".goals" and "goals.", whose split leaves one part empty.
  if (part.empty()) return false;
  const char first = part.front();
  if (!((first >= 'a' && first <= 'z') || first == '_')) return false;
  for (char c : part) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::uint64_t now_seconds_since_year_0000(const json::Timestamp& now) {
  // Expects a time not before year 0000: a negative difference would wrap to a huge count in the
  // cast, and archive_windows would then skip nothing. At Unix time 0 the result is
  // 62'167'219'200.
  return static_cast<std::uint64_t>(now.seconds - kYear0000);
}

// Every table of the engine, by its SQLite name. tests/maintenance compares this list with each
// backend's catalog after the migrations, so a new table must be placed here.
constexpr TableRetention kAllowed = TableRetention::Allowed;
constexpr TableRetention kProtected = TableRetention::Protected;
// The lookups scan for an exact name, so the order of rows does not affect them, but the size must
// grow with each new row. Too many rows do not compile; too few leave value-initialised entries at
// the end, with empty names and the retention Allowed, the enumerator of value 0.
constexpr std::array<EngineTable, 85> kEngineTables = {{
    {"blackhole_rules", "quarnvorn.blackhole_rules", kProtected},
    {"content_aggregation", "quarnvorn.content_aggregation", kProtected},
    {"content_manifest", "quarnvorn.content_manifest", kProtected},
    {"content_symbols", "quarnvorn.content_symbols", kProtected},
    {"edge_detection_events", "quarnvorn.edge_detection_events", kAllowed},
    {"edge_outbound_queue", "quarnvorn.edge_outbound_queue", kAllowed},
    {"federation_attestations", "quarnvorn.federation_attestations", kProtected},
    {"federation_blobs", "quarnvorn.federation_blobs", kProtected},
    {"federation_communities", "quarnvorn.federation_communities", kProtected},
    {"federation_community_dek_epoch", "quarnvorn.federation_community_dek_epoch", kProtected},
    {"federation_community_membership_revocations", "quarnvorn.federation_community_membership_revocations",
     kProtected},
    {"federation_content_kem_identity", "quarnvorn.federation_content_kem_identity", kProtected},
    {"federation_content_master", "quarnvorn.federation_content_master", kProtected},
    {"federation_families", "quarnvorn.federation_families", kProtected},
    {"federation_family_membership_revocations", "quarnvorn.federation_family_membership_revocations", kProtected},
    {"federation_group_versions", "quarnvorn.federation_group_versions", kProtected},
    {"federation_identity_occurrence_revocations", "quarnvorn.federation_identity_occurrence_revocations", kProtected},
    {"federation_identity_occurrences", "quarnvorn.federation_identity_occurrences", kProtected},
    {"federation_keys", "quarnvorn.federation_keys", kProtected},
    {"federation_location_proofs", "quarnvorn.federation_location_proofs", kProtected},
    {"federation_org_memberships", "quarnvorn.federation_org_memberships", kProtected},
    {"federation_organizations", "quarnvorn.federation_organizations", kProtected},
    {"federation_partner_records", "quarnvorn.federation_partner_records", kProtected},
    {"federation_peer_metadata", "quarnvorn.federation_peer_metadata", kProtected},
    {"federation_revocations", "quarnvorn.federation_revocations", kProtected},
    {"federation_stream_chunks", "quarnvorn.federation_stream_chunks", kProtected},
    {"federation_stream_delivery_receipts", "quarnvorn.federation_stream_delivery_receipts", kProtected},
    {"federation_stream_sth", "quarnvorn.federation_stream_sth", kProtected},
    {"federation_trust_grants", "quarnvorn.federation_trust_grants", kProtected},
    {"goals", "quarnvorn.goals", kAllowed},
    {"hard_case_events", "quarnvorn.hard_case_events", kProtected},
    {"merkle_leaves", "quarnvorn.merkle_leaves", kProtected},
    {"merkle_nodes", "quarnvorn.merkle_nodes", kProtected},
    {"merkle_sth_log", "quarnvorn.merkle_sth_log", kProtected},
    {"merkle_tree_state", "quarnvorn.merkle_tree_state", kProtected},
    {"quarn_dizoziz_schema_history", "public.quarn_dizoziz_schema_history", kProtected},
    {"quarngraph_consolidation_locks", "quarngraph.consolidation_locks", kProtected},
    {"quarngraph_edges", "quarngraph.edges", kAllowed},
    {"quarngraph_nodes", "quarngraph.nodes", kAllowed},
    {"quarngraph_telemetry_metrics", "quarngraph.telemetry_metrics", kAllowed},
    {"quarnnode_contributions", "quarnnode.contributions", kProtected},
    {"quarnnode_credits_ledger", "quarnnode.credits_ledger", kProtected},
    {"quarnnode_expertise_ledger", "quarnnode.expertise_ledger", kProtected},
    {"quarnnode_federation_delivery_attestations", "quarnnode.federation_delivery_attestations", kProtected},
    {"quarnnode_moderation_events", "quarnnode.moderation_events", kProtected},
    {"quarnnode_promotion_attestations", "quarnnode.promotion_attestations", kProtected},
    {"quarnnode_reconsideration_attestations", "quarnnode.reconsideration_attestations", kProtected},
    {"quarnnode_reconsideration_requests", "quarnnode.reconsideration_requests", kProtected},
    {"quarnnode_slashing_attestations", "quarnnode.slashing_attestations", kProtected},
    {"quarnnode_votes", "quarnnode.votes", kProtected},
    {"quarnvorn_audit_log", "quarnvorn.audit_log", kProtected},
    {"quarnvorn_continuity_awareness", "quarnvorn.continuity_awareness", kAllowed},
    {"quarnvorn_creation_ceremonies", "quarnvorn.creation_ceremonies", kAllowed},
    {"quarnvorn_deferral_reports", "quarnvorn.deferral_reports", kAllowed},
    {"quarnvorn_derived_calibration_bundles", "quarnvorn_derived.calibration_bundles", kProtected},
    {"quarnvorn_derived_detection_events", "quarnvorn_derived.detection_events", kAllowed},
    {"quarnvorn_feedback_mappings", "quarnvorn.feedback_mappings", kAllowed},
    {"quarnvorn_identity_sequences", "quarnvorn.identity_sequences", kProtected},
    // SQLite only (PostgreSQL finds an incident by key through its GIN index); the key rows are kept
    // by triggers on the incidents, so they go with them, never on their own.
    {"quarnvorn_incident_correlation_keys", "", kProtected},
    {"quarnvorn_incident_records", "quarnvorn.incident_records", kAllowed},
    {"quarnvorn_maintenance_locks", "quarnvorn.maintenance_locks", kProtected},
    {"quarnvorn_occurrence_registry", "quarnvorn.occurrence_registry", kProtected},
    {"quarnvorn_revoked_service_tokens", "quarnvorn.revoked_service_tokens", kProtected},
    {"quarnvorn_scheduled_tasks", "quarnvorn.scheduled_tasks", kAllowed},
    {"quarnvorn_secrets_access_log", "quarnvorn_secrets.access_log", kAllowed},
    {"quarnvorn_secrets_filter_config", "quarnvorn_secrets.filter_config", kProtected},
    {"quarnvorn_secrets_master_key_meta", "quarnvorn_secrets.master_key_meta", kProtected},
    {"quarnvorn_secrets_secrets", "quarnvorn_secrets.secrets", kProtected},
    {"quarnvorn_service_correlations", "quarnvorn.service_correlations", kAllowed},
    {"quarnvorn_tasks", "quarnvorn.tasks", kAllowed},
    {"quarnvorn_thoughts", "quarnvorn.thoughts", kAllowed},
    {"quarnvorn_tickets", "quarnvorn.tickets", kAllowed},
    {"quarnvorn_wa_cert", "quarnvorn.wa_cert", kProtected},
    {"retention_policies", "quarnvorn.retention_policies", kProtected},
    {"shared_instance_leases", "quarnvorn.shared_instance_leases", kProtected},
    {"task_first_rows", "quarnvorn.task_first_rows", kProtected},
    {"task_summary_rows", "quarnvorn.task_summary_rows", kProtected},
    {"tovrel_public_keys", "quarnvorn.tovrel_public_keys", kProtected},
    {"trace_events", "quarnvorn.trace_events", kAllowed},
    {"trace_events_factor_rollup_1h", "quarnvorn.trace_events_factor_rollup_1h", kAllowed},
    {"trace_events_factor_rollup_meta", "quarnvorn.trace_events_factor_rollup_meta", kProtected},
    {"trace_llm_calls", "quarnvorn.trace_llm_calls", kAllowed},
    // The listing rows are derived from the events by their triggers: deleting them by hand would
    // hide stored traces and tasks from their listings.
    {"trace_summary_rows", "quarnvorn.trace_summary_rows", kProtected},
    {"transport_destinations", "quarnvorn.transport_destinations", kAllowed},
    {"wholeness_witness_corpus", "quarnvorn.wholeness_witness_corpus", kProtected},
}};

// The PostgreSQL schemas of the engine and the SQLite prefixes that stand for them.
constexpr std::array<std::string_view, 5> kEngineSchemas = {"quarnvorn", "quarngraph", "quarnnode", "quarnvorn_secrets",
                                                            "quarnvorn_derived"};
// "quarnvorn_" also covers the SQLite names of the secrets and derived schemas, which begin with
// it, so they need no entry of their own. Engine tables without a prefix, such as "goals" or
// "trace_events", are known through kEngineTables alone.
constexpr std::array<std::string_view, 4> kEnginePrefixes = {"quarnvorn_", "quarngraph_", "quarnnode_",
                                                             "quarn_dizoziz_"};

// The first test takes in every schema with the prefix, such as pg_catalog, pg_toast and the
// pg_temp ones that hold temporary tables; the second takes one exact name.
bool catalog_schema(std::string_view schema) { return schema.starts_with("pg_") || schema == "information_schema"; }

// The time columns of every table above that retention may delete from (rules.hpp).
constexpr std::array<EngineTimeColumns, 22> kEngineTimeColumns = {{
    {"edge_detection_events", "observed_at"},
    {"edge_outbound_queue",
     "enqueued_at next_attempt_after last_attempt_at transport_delivered_at delivered_at abandoned_at ack_received_at "
     "claimed_until"},
    {"goals", "declared_at retired_at inserted_at"},
    {"quarngraph_edges", "created_at"},
    {"quarngraph_nodes", "updated_at created_at"},
    {"quarngraph_telemetry_metrics", "observed_at expires_at created_at"},
    {"quarnvorn_continuity_awareness", "shutdown_timestamp expected_reactivation"},
    {"quarnvorn_creation_ceremonies", "timestamp"},
    {"quarnvorn_deferral_reports", "created_at resolved_at"},
    {"quarnvorn_derived_detection_events", "ts erased_at"},
    {"quarnvorn_feedback_mappings", "created_at"},
    {"quarnvorn_incident_records", "first_seen_at last_seen_at resolved_at created_at"},
    {"quarnvorn_scheduled_tasks", "defer_until created_at last_triggered_at next_trigger_at"},
    {"quarnvorn_secrets_access_log", "created_at"},
    {"quarnvorn_service_correlations", "created_at updated_at timestamp"},
    {"quarnvorn_tasks", "created_at updated_at signed_at"},
    {"quarnvorn_thoughts", "created_at updated_at"},
    {"quarnvorn_tickets", "submitted_at deadline last_updated completed_at created_at"},
    {"trace_events", "ts scrub_timestamp"},
    {"trace_events_factor_rollup_1h", "bucket_start"},
    {"trace_llm_calls", "ts"},
    {"transport_destinations", "asserted_at last_seen_at"},
}};

// The engine's own triggers on tables retention may delete from: the listing rows of traces and
// tasks and the cohort scope of trace events, and (SQLite alone) the correlation keys of incidents.
constexpr std::array<EngineTrigger, 11> kSqliteEngineTriggers = {{
    {"quarnvorn_incident_records", "incident_correlation_keys_delete"},
    {"quarnvorn_incident_records", "incident_correlation_keys_insert"},
    {"quarnvorn_incident_records", "incident_correlation_keys_state"},
    {"quarnvorn_incident_records", "incident_correlation_keys_update"},
    {"trace_events", "trace_events_cohort_scope_ins"},
    {"trace_events", "trace_events_cohort_scope_upd"},
    {"trace_events", "trace_events_summary_rows_delete"},
    {"trace_events", "trace_events_summary_rows_update"},
    {"trace_events", "trace_events_task_rows_completed_update"},
    {"trace_events", "trace_events_task_rows_delete"},
    {"trace_events", "trace_events_task_rows_update"},
}};
// Only triggers on trace_events stand here, and their tables are written with the schema because
// postgres_engine_trigger compares through names_qualified. The SQLite list is longer, so a name
// found there need not be an engine trigger on PostgreSQL.
constexpr std::array<EngineTrigger, 4> kPostgresEngineTriggers = {{
    {"quarnvorn.trace_events", "trace_events_summary_rows_delete"},
    {"quarnvorn.trace_events", "trace_events_summary_rows_update"},
    {"quarnvorn.trace_events", "trace_events_task_rows_delete"},
    {"quarnvorn.trace_events", "trace_events_task_rows_update"},
}};

// Whether `qualified` is `schema`.`name`.
bool names_qualified(std::string_view qualified, std::string_view schema, std::string_view name) {
  // Compares in place, without building a joined string. The size test comes first: it keeps the
  // index of the dot in range and stops the two names from overlapping. For "quarnvorn.goals" it
  // is 15 = 9 + 1 + 5, with the dot at index 9. An empty `qualified`, as a SQLite-only table has,
  // never matches, since the sum is at least 1.
  return qualified.size() == schema.size() + 1 + name.size() && qualified.starts_with(schema) &&
         qualified[schema.size()] == '.' && qualified.ends_with(name);
}

// Whether the blank-separated `words` hold `word`.
bool lists_word(std::string_view words, std::string_view word) {
  // Compares whole words, so "timestamp" is not found in "ts scrub_timestamp". For the last word
  // `blank` is npos, and substr then takes all that is left.
  while (!words.empty()) {
    const auto blank = words.find(' ');
    if (words.substr(0, blank) == word) return true;
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (blank == std::string_view::npos) break;
    words.remove_prefix(blank + 1);
  }
  return false;
}

}  // namespace

// Decides in a fixed order: catalog, listed table, engine prefix, caller's table. So
// "quarnvorn_tasks" is Allowed by its row, an unlisted "quarnvorn_extra" is Protected by its
// prefix, and "my_notes" is Allowed as the caller's own.
TableRetention sqlite_table_retention(std::string_view name) {
  if (sqlite_names_catalog(name)) return TableRetention::Catalog;
  // The list must be searched before the prefixes, or each Allowed table whose name carries a
  // prefix would come out Protected.
  for (const EngineTable& t : kEngineTables) {
    if (t.sqlite == name) return t.retention;
  }
  for (std::string_view prefix : kEnginePrefixes) {
    if (name.starts_with(prefix)) return TableRetention::Protected;
  }
  return TableRetention::Allowed;
}

// Takes the same order as the SQLite form, but the schema counts as well: quarnvorn.goals is
// Allowed by its row, an unlisted table in quarnvorn is Protected, and public.goals is a caller's
// table. The migration history lies in public, which is no engine schema, so its row alone
// protects it.
TableRetention postgres_table_retention(std::string_view schema, std::string_view name) {
  if (catalog_schema(schema)) return TableRetention::Catalog;
  for (const EngineTable& t : kEngineTables) {
    if (names_qualified(t.postgres, schema, name)) return t.retention;
  }
  for (std::string_view engine : kEngineSchemas) {
    if (schema == engine) return TableRetention::Protected;
  }
  return TableRetention::Allowed;
}

bool sqlite_engine_table(std::string_view name) {
  // Anything but Allowed already means the engine or the catalog. Allowed is ambiguous, being the
  // answer both for listed plain records and for a caller's tables, so the list is searched once
  // more: "goals" gives true, "my_notes" false.
  if (sqlite_table_retention(name) != TableRetention::Allowed) return true;
  for (const EngineTable& t : kEngineTables) {
    if (t.sqlite == name) return true;
  }
  return false;
}

bool postgres_engine_table(std::string_view schema, std::string_view name) {
  // As on SQLite, an Allowed answer does not tell the engine's plain records from a caller's
  // tables; only a match of both schema and name in the list does.
  if (postgres_table_retention(schema, name) != TableRetention::Allowed) return true;
  for (const EngineTable& t : kEngineTables) {
    if (names_qualified(t.postgres, schema, name)) return true;
  }
  return false;
}

// Has three answers: for trace_events, "ts" gives true and a column not listed gives false; for a
// caller's table the result is empty, and the caller must go by the declared type.
std::optional<bool> sqlite_engine_column_holds_instants(std::string_view table, std::string_view column) {
  for (const EngineTimeColumns& t : kEngineTimeColumns) {
    if (t.table == table) return lists_word(t.columns, column);
  }
  // Reached by tables without a row of time columns. An engine or catalog table among them gets a
  // definite false, so its TEXT columns are not taken for times on the strength of their type.
  if (sqlite_engine_table(table)) return false;
  return std::nullopt;
}

bool sqlite_engine_trigger(std::string_view table, std::string_view trigger) {
  for (const EngineTrigger& t : kSqliteEngineTriggers) {
    // Table and trigger must match as a pair: an engine trigger's name on another table does not
    // count.
    if (t.table == table && t.name == trigger) return true;
  }
  return false;
}

bool postgres_engine_trigger(std::string_view schema, std::string_view table, std::string_view trigger) {
  for (const EngineTrigger& t : kPostgresEngineTriggers) {
    // Schema, table and trigger must all agree, so a trigger of the same name on a like-named
    // table in another schema is not taken for the engine's.
    if (names_qualified(t.table, schema, table) && t.name == trigger) return true;
  }
  return false;
}

bool sqlite_names_catalog(std::string_view name) {
  // Drops a schema qualifier up to the first dot, so "main.sqlite_master" is judged as
  // "sqlite_master"; a bare name is kept whole.
  if (const auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  return name.starts_with("sqlite_");
}

bool postgres_names_catalog(std::string_view name) {
  const auto dot = name.find('.');
  // Looks at the written schema alone. A bare name has none, so even "pg_class" gives false here;
  // postgres_table_retention judges by the schema it is handed.
  return dot != std::string_view::npos && catalog_schema(name.substr(0, dot));
}

bool sqlite_type_holds_time_text(std::string_view type) {
  std::string upper(type);
  // SQLite ignores case in declared types, so the text is raised to upper case before the
  // searches; only ASCII letters matter to its rules.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  // Must come first, as in SQLite's own order: "INT" wins over any later match, so "CHARINT" and
  // even "FLOATING POINT" count as integer and are refused.
  if (has("INT")) return false;
  if (has("CHAR") || has("CLOB") || has("TEXT") || has("BLOB") || upper.empty()) return true;
  // What is left has real or numeric affinity. Only the real one is refused, so "DATETIME",
  // "TIMESTAMP" and "DATE" are accepted while "DOUBLE" is not.
  return !(has("REAL") || has("FLOA") || has("DOUB"));
}

TableReach::Change foreign_key_change(std::string_view action, bool on_delete) {
  // CASCADE is the one action whose effect depends on the event: deleting a referenced row deletes
  // the referencing rows, while updating its key rewrites theirs.
  if (action == "CASCADE" || action == "c") return on_delete ? TableReach::Change::Delete : TableReach::Change::Update;
  if (action == "SET NULL" || action == "SET DEFAULT" || action == "n" || action == "d") {
    return TableReach::Change::Update;
  }
  // Reached by RESTRICT, NO ACTION, "r" and "a", and also by any spelling not known above, which
  // therefore counts as no change.
  return TableReach::Change::None;
}

// A cutoff of 2024-05-10 08:30:15 gives "2024-05-11t08:30:99". An instant just before that cutoff,
// written at +14:00, reads 22:30 on the 10th and still sorts below it. The bound only narrows the
// rows to read: texts from the day after the cutoff also fall under it, so the exact compare is
// still needed.
std::string instant_text_bound(const json::Timestamp& cutoff) {
  constexpr std::int64_t kDay = 86'400;
  // The day is added before the year test below, so that test judges the date that would be
  // written, not the cutoff's own.
  const std::int64_t at = cutoff.seconds + kDay;
  // Past year 9999 every four-digit year sorts below the character after '9'.
  if (at > civil::kLastFourDigitYearSecond) return ":";
  std::string out;
  civil::append_date_time(out, at, 't');
  // Relies on the text ending in the two digits of the seconds; 99 puts the bound above every time
  // in that minute, with or without a fraction.
  out.replace(out.size() - 2, 2, "99");
  return out;
}

Result<void, TableStoreError> validate_sql_identifier(std::string_view text) {
  const auto dot = text.find('.');
  // Without a dot the whole text is one part; otherwise both sides must pass and no second dot may
  // follow. "goals" and "quarnvorn.goals" pass; "a.b.c", "a." and the empty text fail.
  const bool ok = dot == std::string_view::npos
                      ? identifier_part(text)
                      : identifier_part(text.substr(0, dot)) && text.find('.', dot + 1) == std::string_view::npos &&
                            identifier_part(text.substr(dot + 1));
  if (!ok) {
    // The refused text can hold anything, so it goes through quoted_text, which keeps line breaks
    // and control characters out of the message.
    return fail(invalid(fmt::concat("invalid SQL identifier ", quoted_text(text),
                                    " (expected snake_case `table` or `schema.table`)")));
  }
  return {};
}

// The result begins with " AND", so it must follow another condition, in a query that names the
// federation_keys row `k`. The prefix is pasted as given and must bring its own dot: "quarnvorn."
// yields "quarnvorn.goals r".
std::string unreferenced_key_condition(std::string_view prefix) {
  std::string out;
  for (const auto& [table, column] : kKeyReferences) {
    // A reference column that is null equals no key, so such a row keeps none. The alias `r` can
    // serve every subquery because each has its own scope.
    out += fmt::concat(" AND NOT EXISTS (SELECT 1 FROM ", prefix, table, " r WHERE r.", column, " = k.key_id");
    // A key's own scrub_key_id does not keep it.
    if (table == "federation_keys") out += " AND r.key_id <> k.key_id";
    // Closed only after the optional term, which has to stand inside the subquery to exempt the
    // key's own row; another key's scrub_key_id still keeps this one.
    out += ")";
  }
  return out;
}

std::array<ArchiveStep, 4> archive_windows(std::optional<std::uint64_t> window_seconds, const json::Timestamp& now) {
  // Indexed like kArchiveModules, so both must keep the same order. The first entry is never read:
  // without a given window telemetry leaves the loop early, and with one the defaults are not
  // used.
  constexpr std::array<std::uint64_t, 4> kDefaults = {0, 2'592'000, 7'776'000, 15'552'000};
  std::array<ArchiveStep, 4> windows;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Leaves the step as constructed: not skipped and without seconds, which is the sign for
    // expiry by the row's own time.
    if (i == 0 && !window_seconds) continue;  // telemetry by its own expires_at
    // A given window replaces the default of all four modules, telemetry included. A window of 0
    // is kept as a real one, with the cutoff at `now` itself, and does not mean "none".
    const std::uint64_t seconds = window_seconds ? *window_seconds : kDefaults[i];
    // A cutoff before year 0000 matches no row; PostgreSQL could not even form it.
    windows[i] = {seconds > now_seconds_since_year_0000(now), seconds};
  }
  // The windows are compared with the age of `now` rather than subtracted from it, so even the
  // largest 64-bit window cannot overflow. At Unix time 1'700'000'000 the limit is 63'867'219'200
  // seconds: a window of exactly that still runs, and one second more is skipped.
  return windows;
}

}  // namespace quarn::maintenance
