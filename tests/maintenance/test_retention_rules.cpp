// The storage-free rules of retention: the index bound of a cutoff, which SQLite column types can
// hold time texts, the classification of tables, the engine's own time columns, triggers and
// tables, and the umbrella report's instant.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "maintenance/reports.hpp"
#include "maintenance/rules.hpp"
#include "util/civil_time.hpp"

namespace quarn::maintenance {
namespace {

// 2026-01-01T09:00:00Z
constexpr std::int64_t kCutoff = 1767258000;

TEST(InstantTextBound, IsTheMinuteOfTheDayAfterWithTheHighestSeparator) {
  EXPECT_EQ(instant_text_bound(json::Timestamp{kCutoff, 0}), "2026-01-02t09:00:99");
  EXPECT_EQ(instant_text_bound(json::Timestamp{kCutoff + 59, 999'999'000}), "2026-01-02t09:00:99");
  EXPECT_EQ(instant_text_bound(json::Timestamp{civil::kLastFourDigitYearSecond - 3600, 0}), ":");
}

// Every text form an instant before the cutoff can be stored in sorts below the bound: each
// separator, with and without a fraction, in UTC and at the extreme offsets either way.
TEST(InstantTextBound, EveryFormOfAnEarlierInstantSortsBelowIt) {
  const std::string bound = instant_text_bound(json::Timestamp{kCutoff, 0});
  const int offsets[] = {0, 23 * 60 + 59, -(23 * 60 + 59), 14 * 60, 60};
  for (std::int64_t before : {1, 59, 60, 3600, 86'399, 86'400, 400'000}) {
    const std::int64_t instant = kCutoff - before;
    for (int offset : offsets) {
      for (char sep : {'T', 't', ' '}) {
        for (const char* fraction : {"", ".999999", ".5"}) {
          std::string text;
          civil::append_date_time(text, instant + offset * 60, sep);
          text += fraction;
          char zone[16];  // room for any int the format could be given, so no truncation is possible
          std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                        std::abs(offset) % 60);
          EXPECT_LT(text + zone, bound) << text + zone;
          if (offset == 0) {
            EXPECT_LT(text + "Z", bound) << text;
            EXPECT_LT(text, bound) << text;  // SQLite's own form, read as UTC
          }
        }
      }
    }
  }
}

TEST(SqliteTimeColumnTypes, IntegerAndRealAffinitiesHoldNoTimeText) {
  for (const char* type : {"TEXT", "", "TIMESTAMP", "DATETIME", "VARCHAR(40)", "BLOB", "NUMERIC", "text"}) {
    EXPECT_TRUE(sqlite_type_holds_time_text(type)) << type;
  }
  for (const char* type : {"INTEGER", "BIGINT", "int", "REAL", "DOUBLE PRECISION", "FLOAT", "POINT"}) {
    // "POINT" holds "INT": SQLite gives it integer affinity.
    EXPECT_FALSE(sqlite_type_holds_time_text(type)) << type;
  }
}

TEST(TableClassification, EngineTablesAreListedCallersAreAllowedCatalogsNever) {
  EXPECT_EQ(sqlite_table_retention("trace_events"), TableRetention::Allowed);
  EXPECT_EQ(sqlite_table_retention("quarnvorn_identity_sequences"), TableRetention::Protected);
  EXPECT_EQ(sqlite_table_retention("quarnvorn_not_yet_listed"), TableRetention::Protected);
  EXPECT_EQ(sqlite_table_retention("my_own_events"), TableRetention::Allowed);
  EXPECT_EQ(sqlite_table_retention("sqlite_sequence"), TableRetention::Catalog);
  EXPECT_EQ(postgres_table_retention("quarnvorn", "trace_events"), TableRetention::Allowed);
  EXPECT_EQ(postgres_table_retention("quarnvorn_secrets", "master_key_meta"), TableRetention::Protected);
  EXPECT_EQ(postgres_table_retention("quarngraph", "not_yet_listed"), TableRetention::Protected);
  EXPECT_EQ(postgres_table_retention("public", "quarn_dizoziz_schema_history"), TableRetention::Protected);
  EXPECT_EQ(postgres_table_retention("public", "trace_events"), TableRetention::Allowed);
  EXPECT_EQ(postgres_table_retention("reporting", "events"), TableRetention::Allowed);
  for (const char* schema : {"pg_catalog", "pg_toast", "pg_toast_temp_3", "information_schema"}) {
    EXPECT_EQ(postgres_table_retention(schema, "pg_authid"), TableRetention::Catalog) << schema;
  }
  EXPECT_TRUE(sqlite_names_catalog("main.sqlite_master"));
  EXPECT_FALSE(sqlite_names_catalog("main.trace_events"));
  EXPECT_TRUE(postgres_names_catalog("pg_catalog.pg_authid"));
  EXPECT_FALSE(postgres_names_catalog("pg_authid"));  // reaches the catalog through the search path
  EXPECT_FALSE(postgres_names_catalog("quarnvorn.trace_events"));
}

TEST(EngineTables, TheEngineNamesItsTimeColumnsTriggersAndTables) {
  // An engine table's column holds instants only when the engine writes them there, whatever its type.
  EXPECT_EQ(sqlite_engine_column_holds_instants("quarnvorn_tickets", "submitted_at"), std::optional<bool>(true));
  EXPECT_EQ(sqlite_engine_column_holds_instants("edge_outbound_queue", "claimed_until"), std::optional<bool>(true));
  EXPECT_EQ(sqlite_engine_column_holds_instants("quarnvorn_tickets", "sop"), std::optional<bool>(false));
  EXPECT_EQ(sqlite_engine_column_holds_instants("quarnvorn_tickets", "submitted"), std::optional<bool>(false));
  EXPECT_EQ(sqlite_engine_column_holds_instants("quarnvorn_identity_sequences", "updated_at"),
            std::optional<bool>(false));
  EXPECT_EQ(sqlite_engine_column_holds_instants("my_own_events", "created_at"), std::nullopt);
  // A trigger is the engine's on its own table only.
  EXPECT_TRUE(sqlite_engine_trigger("trace_events", "trace_events_summary_rows_delete"));
  EXPECT_FALSE(sqlite_engine_trigger("my_own_events", "trace_events_summary_rows_delete"));
  EXPECT_FALSE(sqlite_engine_trigger("trace_events", "wipe"));
  EXPECT_TRUE(postgres_engine_trigger("quarnvorn", "trace_events", "trace_events_task_rows_delete"));
  EXPECT_FALSE(postgres_engine_trigger("public", "trace_events", "trace_events_task_rows_delete"));
  EXPECT_FALSE(postgres_engine_trigger("quarnvorn", "trace_events", "trace_events_cohort_scope_ins"));
  EXPECT_TRUE(sqlite_engine_table("quarnvorn_tasks"));
  EXPECT_TRUE(sqlite_engine_table("quarnvorn_not_yet_listed"));
  EXPECT_FALSE(sqlite_engine_table("my_own_events"));
  EXPECT_TRUE(postgres_engine_table("quarnvorn", "tasks"));
  EXPECT_TRUE(postgres_engine_table("public", "quarn_dizoziz_schema_history"));
  EXPECT_TRUE(postgres_engine_table("pg_catalog", "pg_class"));
  EXPECT_FALSE(postgres_engine_table("public", "tasks"));
  EXPECT_FALSE(postgres_engine_table("retained", "events"));
}

TEST(MaintenanceReportJson, StartedAtIsWrittenToTheMicrosecond) {
  MaintenanceReport r;
  r.vacuum = VacuumReport{"sqlite", 1};
  r.started_at = json::Timestamp{1767225601, 123'456'789};
  const std::string text = maintenance_report_to_json(r);
  EXPECT_NE(text.find("\"started_at\":\"2026-01-01T00:00:01.123456Z\""), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn::maintenance
