// The telemetry store over one dialect: `Store<Dialect>` holds every operation's body, written once
// in bodies.hpp over the dialect's `TelemetrySql<Dialect>` (its statements, binders and the steps
// where the dialects differ), and is instantiated in each dialect file (sqlite.cpp, postgres.cpp).
// store.cpp checks the arguments, prepares what the bodies bind and runs one member through
// engine::with_dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/backend.hpp"
#include "telemetry/store.hpp"
#include "util/uuid.hpp"

namespace quarn::telemetry {

// One observation as both backends write it: every check passed, every default filled in.
struct PreparedObservation {
  util::Uuid16 id{};
  std::string id_text;  // lower-case hyphenated
  std::string metric_name;
  std::string tenant_id;
  double value = 0;
  std::string labels_text;  // compact JSON
  json::Timestamp observed_at;
  json::Timestamp expires_at;
};

// One member of labels_contains: the stored labels' member `key` must equal `value`.
struct LabelCondition {
  std::string key;
  json::Value value;
};

struct ListQuery {
  std::string tenant_id;
  std::optional<std::string> metric_name;
  std::optional<json::Timestamp> observed_after;
  std::optional<json::Timestamp> observed_before;
  std::vector<LabelCondition> labels;
  std::optional<json::Timestamp> cursor_ts;
  std::optional<util::Uuid16> cursor_id;
  std::int64_t limit = 0;
};

// A consolidation window cut to microseconds, with the texts the summaries and the edges carry.
struct Window {
  json::Timestamp start;
  json::Timestamp end;
  std::string start_text;  // six fraction digits and "Z": what summary times are compared with
  std::string end_text;
};

// One metric's figures of a window, as the aggregate statement answers them.
struct Aggregate {
  std::string metric_name;
  double sum = 0;
  double min = 0;
  double max = 0;
  double avg = 0;
  std::int64_t count = 0;
  std::int64_t unique_labels = 0;
};

// What the rollup reads of a node before it writes it.
struct StoredNode {
  std::int32_t version = 0;
  std::string node_type;
  std::string attributes;  // JSON text
};

struct RollupPlan {
  const ConsolidationRequest* req = nullptr;
  Window window;
  json::Timestamp now;
};

struct TypedPlan {
  TypedKind kind = TypedKind::Audit;
  const ConsolidationRequest* req = nullptr;
  Window window;
  json::Timestamp now;
};

// The source figures of a typed consolidation.
struct TypedFigures {
  std::vector<std::pair<std::string, std::int64_t>> histogram;
  std::int64_t total = 0;
  std::int64_t distinct = 0;  // audit actors, conversation actors
  double mean = 0;            // mean thought depth
};

namespace bodies {

// A new random version-4 UUID (an edge id).
util::Uuid16 new_edge_id();
// The attributes of the typed summary of `plan` from its source figures.
std::string typed_attributes(const TypedPlan& plan, const TypedFigures& f);

}  // namespace bodies

// A dialect's statements, binders and the steps where the dialects differ; specialised in its
// dialect file.
template <class Dialect>
struct TelemetrySql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<void, TelemetryError> insert_one(Backend& b, const PreparedObservation& o);
  static Result<std::uint64_t, TelemetryError> insert_batch(Backend& b, std::span<const PreparedObservation> rows);
  static Result<std::vector<MetricObservation>, TelemetryError> list(Backend& b, const ListQuery& q);
  static Result<ConsolidationOutcome, TelemetryError> consolidate(Backend& b, const RollupPlan& plan);
  static Result<std::optional<std::string>, TelemetryError> get_summary(Backend& b, const std::string& node_id);
  static Result<std::vector<std::string>, TelemetryError> query_summaries(Backend& b, ConsolidationLevel level,
                                                                          std::string_view tenant_id,
                                                                          const Window& w);
  static Result<std::vector<std::string>, TelemetryError> query_summary_nodes(Backend& b, std::string_view node_type,
                                                                              ConsolidationLevel level,
                                                                              std::string_view tenant_id,
                                                                              const Window& w);
  static Result<std::vector<std::pair<std::string, std::int64_t>>, TelemetryError> count_edges(Backend& b,
                                                                                              const Window& w);
  static Result<std::uint64_t, TelemetryError> prune(Backend& b, ConsolidationLevel level, std::string_view tenant_id,
                                                     const Window& before);
  static Result<TypedConsolidationOutcome, TelemetryError> consolidate_typed(Backend& b, const TypedPlan& plan);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::telemetry
