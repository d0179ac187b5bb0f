// The import written once over the legacy reads (legacy_migration::Store). Both backends run the same
// loops; where their imports differ (a row error's message and event, attributes that are not JSON,
// where a dry run leaves a node) the backend's ImportWords decide.
#include "legacy_migration/import.hpp"

#include <span>
#include <unordered_set>
#include <vector>

#include "graph/store.hpp"
#include "legacy_migration/convert.hpp"
#include "legacy_migration/store.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::legacy_migration {
namespace {

using graph::GraphStoreError;
using Kind = errors::GraphStoreErrorKind;

// A counted error as the report and the log take it: the first-error message it offers (some
// offer none), its WARN event (none when empty) and that event's fields.
struct RowError {
  std::optional<std::string> message;
  std::string_view event;
  std::vector<log::Field> fields;
};

// The counting of one run: the report, the budget, and where its events go.
class Run {
 public:
  Run(const LegacyMigrationOptions& o, const ImportWords& words)
      : options_(o), words_(words), target_(words.log_target) {}

  LegacyMigrationStats& stats() { return stats_; }
  const LegacyMigrationOptions& options() const { return options_; }
  const ImportWords& words() const { return words_; }
  std::string_view target() const { return target_; }

  // Counts a node error: the first one names its node, and its message when it has one. True when
  // the budget is used up and the loop must end.
  bool node_error(std::string first_id, RowError e) {
    ++stats_.errors;
    if (!stats_.first_error_at_node_id) {
      stats_.first_error_at_node_id = std::move(first_id);
      stats_.first_error_message = std::move(e.message);
    }
    if (!e.event.empty()) log::warn(target_, e.event, std::move(e.fields));
    return stats_.errors >= options_.budget();
  }

  // Counts an edge error: it only fills the message while none is set.
  bool edge_error(RowError e) {
    ++stats_.errors;
    if (!stats_.first_error_message && e.message) stats_.first_error_message = std::move(e.message);
    if (!e.event.empty()) log::warn(target_, e.event, std::move(e.fields));
    return stats_.errors >= options_.budget();
  }

 private:
  const LegacyMigrationOptions& options_;
  const ImportWords& words_;
  std::string_view target_;
  LegacyMigrationStats stats_;
};

// The error of a conversion in the backend's words: the message "<heading>: <the error's display>"
// followed by `tail` when the words give it one, the event with the row's id and the display.
template <class Error>
RowError conversion_error(const RowErrorWords& words, std::string_view key, const std::string& id,
                          const Error& error, std::string_view tail = {}) {
  std::string e = error.display();
  std::optional<std::string> message;
  if (!words.heading.empty()) message = fmt::concat(words.heading, ": ", e, tail);
  return RowError{std::move(message), words.event, {{key, id}, {"error", std::move(e)}}};
}

// What follows a created_at parse message: the text as read, where the backend shows it.
std::string time_tail(const ImportWords& words, std::string_view raw) {
  return words.time_message_shows_raw ? fmt::concat(" (raw=", raw, ")") : std::string();
}

// Legacy attributes text as JSON. Text that does not parse is the row's counted error where the
// backend's words name one, else the empty object.
Result<json::Value, TableStoreError> legacy_attributes(const std::optional<RowErrorWords>& words,
                                                       const std::optional<std::string>& text) {
  auto value = decode_legacy_attributes_text(text);
  if (!value && !words) return json::Value(json::Object{});
  return value;
}

// A column that could not be read: the event names the row and the client's words; no message.
RowError unreadable(std::string_view event, std::string_view key, const std::string& id, const std::string& why) {
  return RowError{std::nullopt, event, {{key, id}, {"error", why}}};
}

// What a legacy row comes to before anything is written, counted only when its batch is counted:
// rows are written a batch at a time, and the report counts them in row order as if each had been
// written when it was met, so that a write refused at row k leaves the rows after k uncounted and
// unwritten (the stop rule) exactly as a row-by-row import would.
enum class Step { Converted, TooLarge, Dangling, Present, Write };

struct PendingRow {
  Step step;
  std::string id;              // the legacy node or edge id, for events
  std::uint64_t bytes = 0;     // TooLarge: the attributes' size
  std::string edge_uuid;       // Write of an edge: its derived id
};

// Up to kMaxRowsPerWrite legacy rows since the last write, the writes among them gathered for one
// upsert_nodes or upsert_edges call (one transaction, one statement in the usual case).
template <class Record>
struct Batch {
  std::vector<PendingRow> rows;
  std::vector<Record> writes;

  bool full() const { return rows.size() >= graph::kMaxRowsPerWrite; }
  void clear() {
    rows.clear();
    writes.clear();
  }
};

// Appends the answers of the writes not yet answered, as far as one batch write answers them (up to
// the first row it refuses); a call that fails as a whole answers its failure for each of those
// rows, none of which it wrote.
template <class Record, class F>
void answer_more(std::vector<Result<void, GraphStoreError>>& answers, const std::vector<Record>& writes, F&& write) {
  const std::span<const Record> rest = std::span(writes).subspan(answers.size());
  auto more = write(rest);
  if (!more) {
    answers.insert(answers.end(), rest.size(), fail(more.error()));
    return;
  }
  for (auto& a : *more) answers.push_back(std::move(a));
}

// Writes the batch's nodes and counts its rows in order. True when the stop rule ended the loop.
bool flush_nodes(const engine::BackendDispatch& b, Run& run, Batch<graph::GraphNode>& batch) {
  LegacyMigrationStats& st = run.stats();
  const std::uint64_t cap = run.options().cap();
  // Asked for when the count reaches a write not yet answered: the rows after a refused one are
  // written only if the count goes on past it.
  std::vector<Result<void, GraphStoreError>> answers;
  const auto write = [&](std::span<const graph::GraphNode> rest) {
    // A bulk write waives the graph store's cap (the import applies its own); the cap passed is
    // never compared.
    return engine::with_store<graph::Store>(
        b, [&](auto& g) { return g.upsert_nodes(rest, 0, true, graph::kDefaultAttributesCap); });
  };
  std::size_t w = 0;
  bool stopped = false;
  for (const PendingRow& row : batch.rows) {
    ++st.nodes_read;
    if (row.step == Step::TooLarge) {
      ++st.nodes_skipped_too_large;
      log::info(run.target(), "legacy node attributes exceed cap, skipping",
                {{"node_id", row.id}, {"bytes", static_cast<unsigned long long>(row.bytes)},
                 {"cap", static_cast<unsigned long long>(cap)}});
    } else if (row.step == Step::Write) {
      if (w == answers.size()) answer_more(answers, batch.writes, write);
      const Result<void, GraphStoreError>& answer = answers[w++];
      if (answer) {
        ++st.nodes_written;
      } else if (answer.error().variant() == Kind::Conflict) {
        ++st.nodes_skipped_already_present;
      } else {
        const std::string e = answer.error().display();
        if (run.node_error(row.id, RowError{fmt::concat("node upsert: ", e), "legacy node upsert failed",
                                            {{"node_id", row.id}, {"error", e}}})) {
          stopped = true;
          break;
        }
      }
    }
  }
  batch.clear();
  return stopped;
}

// A node row converted: the node to write, a skip, or the row's counted error (with the id its
// report names).
struct NodeConversion {
  std::optional<PendingRow> pending;
  std::optional<graph::GraphNode> node;
  std::string first_id;
  std::optional<RowError> error;
};

template <class Legacy>
NodeConversion convert_node(const Legacy& legacy, LegacyNodeRow& row, const LegacyMigrationOptions& options) {
  const ImportWords& words = legacy.words();
  NodeConversion c;
  auto failed = [&](std::string first_id, RowError e) {
    c.first_id = std::move(first_id);
    c.error = std::move(e);
    return std::move(c);
  };
  if (!row.node_id) return failed(fmt::concat("<decode failure: ", row.node_id.error(), ">"), RowError{});
  const std::string& id = *row.node_id;
  if (!row.scope) return failed(id, unreadable("legacy scope decode failed", "node_id", id, row.scope.error()));
  auto scope = normalize_legacy_scope(*row.scope);
  if (!scope) return failed(id, conversion_error(words.scope_normalize, "node_id", id, scope.error()));
  auto attributes = legacy_attributes(words.attributes_parse, row.attributes_json);
  if (!attributes) return failed(id, conversion_error(*words.attributes_parse, "node_id", id, attributes.error()));
  // Measured in the form the store writes.
  auto encoded = graph::encode_attributes(*attributes, true, graph::kDefaultAttributesCap);
  if (!encoded) return failed(id, conversion_error(words.attributes_serialize, "node_id", id, encoded.error()));
  const std::uint64_t bytes = encoded->size();
  if (bytes > options.cap()) {
    c.pending = PendingRow{Step::TooLarge, id, bytes, {}};
    return c;
  }
  if (!row.node_type) {
    return failed(id, unreadable("decode node_type failed", "node_id", id, row.node_type.error()));
  }
  const auto dry_run_ends = [&] {
    c.pending = PendingRow{Step::Converted, id, 0, {}};
    return std::move(c);
  };
  if (options.dry_run && !words.dry_run_checks_created_at) return dry_run_ends();
  if (!row.created_at) {
    return failed(id, RowError{"created_at is NULL or undecodable", "decode created_at failed", {{"node_id", id}}});
  }
  auto created = legacy.time(*row.created_at);
  if (!created) {
    return failed(id, conversion_error(words.created_at_parse, "node_id", id, created.error(),
                                       time_tail(words, *row.created_at)));
  }
  if (options.dry_run) return dry_run_ends();
  json::Timestamp updated = *created;
  if (row.updated_at) {
    if (auto u = legacy.time(*row.updated_at)) updated = *u;
  }
  graph::GraphNode node;
  node.node_id = id;
  node.scope = *scope;
  node.node_type = std::move(*row.node_type);
  node.attributes = std::move(*attributes);
  node.version = row.version && *row.version >= 2 ? *row.version : 1;
  node.updated_by = legacy_updated_by(row.updated_by);
  node.updated_at = updated;
  node.created_at = *created;
  c.pending = PendingRow{Step::Write, id, 0, {}};
  c.node = std::move(node);
  return c;
}

template <class Legacy>
void import_nodes(const engine::BackendDispatch& b, const Legacy& legacy, Run& run, std::vector<LegacyNodeRow> rows) {
  Batch<graph::GraphNode> batch;
  for (LegacyNodeRow& row : rows) {
    NodeConversion c = convert_node(legacy, row, run.options());
    if (c.error) {
      // The rows before it are counted first: one of their writes may end the loop.
      if (flush_nodes(b, run, batch)) return;
      ++run.stats().nodes_read;
      if (run.node_error(std::move(c.first_id), std::move(*c.error))) return;
      continue;
    }
    batch.rows.push_back(std::move(*c.pending));
    if (c.node) batch.writes.push_back(std::move(*c.node));
    if (batch.full() && flush_nodes(b, run, batch)) return;
  }
  flush_nodes(b, run, batch);
}

// Writes the batch's edges and counts its rows in order; an edge written joins the snapshot's ids,
// so a later row with the same derived id is already present. True when the stop rule ended the
// loop.
bool flush_edges(const engine::BackendDispatch& b, Run& run, Batch<graph::GraphEdge>& batch, GraphSnapshot& snap,
                 std::unordered_set<std::string>& pending_ids) {
  LegacyMigrationStats& st = run.stats();
  std::vector<Result<void, GraphStoreError>> answers;
  const auto write = [&](std::span<const graph::GraphEdge> rest) {
    return engine::with_store<graph::Store>(
        b, [&](auto& g) { return g.upsert_edges(rest, true, graph::kDefaultAttributesCap); });
  };
  std::size_t w = 0;
  bool stopped = false;
  for (PendingRow& row : batch.rows) {
    ++st.edges_read;
    if (row.step == Step::Dangling) {
      ++st.edges_skipped_dangling_fk;
    } else if (row.step == Step::Present) {
      ++st.edges_skipped_already_present;
    } else if (row.step == Step::Write) {
      if (w == answers.size()) answer_more(answers, batch.writes, write);
      const Result<void, GraphStoreError>& answer = answers[w++];
      if (answer) {
        ++st.edges_written;
        snap.edge_ids.insert(std::move(row.edge_uuid));
      } else if (answer.error().variant() == Kind::Conflict) {
        ++st.edges_skipped_already_present;
      } else {
        const std::string e = answer.error().display();
        const std::string& event_id = run.words().edge_events_name_derived_id ? row.edge_uuid : row.id;
        if (run.edge_error(RowError{fmt::fill("edge upsert ({}): {}", row.id, e), "legacy edge upsert failed",
                                    {{"edge_id", event_id}, {"error", e}}})) {
          stopped = true;
          break;
        }
      }
    }
  }
  batch.clear();
  pending_ids.clear();
  return stopped;
}

template <class Legacy>
void import_edges(const engine::BackendDispatch& b, const Legacy& legacy, Run& run, std::vector<LegacyEdgeRow> rows,
                  GraphSnapshot& snap) {
  Batch<graph::GraphEdge> batch;
  std::unordered_set<std::string> pending_ids;  // derived ids of the batch's writes
  const ImportWords& words = legacy.words();
  const bool dry_run = run.options().dry_run;
  for (LegacyEdgeRow& row : rows) {
    // The row's counted error, or nothing; `id` is the id its events name.
    std::optional<RowError> error;
    std::string uuid;
    std::string id;
    if (row.edge_id) {
      uuid = legacy_edge_uuid(*row.edge_id);
      id = words.edge_events_name_derived_id ? uuid : *row.edge_id;
    }
    auto pend = [&](Step step, std::string derived = {}) {
      batch.rows.push_back(PendingRow{step, row.edge_id ? *row.edge_id : std::string(), 0, std::move(derived)});
    };
    if (!row.edge_id) {
      const std::string& why = row.edge_id.error();
      error = RowError{fmt::concat("edge_id decode: ", why), "legacy edge_id decode failed", {{"error", why}}};
    } else if (dry_run) {
      pend(Step::Converted);
    } else if (!row.source_node_id) {
      error = unreadable("decode source failed", "edge_id", id, row.source_node_id.error());
    } else if (!row.target_node_id) {
      error = unreadable("decode target failed", "edge_id", id, row.target_node_id.error());
    } else if (!row.scope) {
      error = unreadable("decode scope failed", "edge_id", id, row.scope.error());
    } else if (auto scope = normalize_legacy_scope(*row.scope); !scope) {
      error = conversion_error(words.edge_scope_normalize, "edge_id", id, scope.error());
    } else if (const std::string_view scope_text = graph::scope_name(*scope);
               !snap.node_keys.contains(node_key(*row.source_node_id, scope_text)) ||
               !snap.node_keys.contains(node_key(*row.target_node_id, scope_text))) {
      pend(Step::Dangling);
    } else {
      // An id this batch is about to write is present once the batch is written.
      if (pending_ids.contains(uuid) && flush_edges(b, run, batch, snap, pending_ids)) return;
      if (snap.edge_ids.contains(uuid)) {
        pend(Step::Present);
      } else if (!row.relationship) {
        error = unreadable("decode relationship failed", "edge_id", id, row.relationship.error());
      } else if (auto attributes = legacy_attributes(words.edge_attributes_parse, row.attributes_json);
                 !attributes) {
        error = conversion_error(*words.edge_attributes_parse, "edge_id", id, attributes.error());
      } else if (!row.created_at) {
        error = RowError{"edge created_at is NULL or undecodable", "decode created_at failed", {{"edge_id", id}}};
      } else if (auto created = legacy.time(*row.created_at); !created) {
        error = conversion_error(words.edge_created_at_parse, "edge_id", id, created.error(),
                                 time_tail(words, *row.created_at));
      } else {
        graph::GraphEdge edge;
        edge.edge_id = uuid;
        edge.source_node_id = std::move(*row.source_node_id);
        edge.target_node_id = std::move(*row.target_node_id);
        edge.scope = *scope;
        edge.relationship = std::move(*row.relationship);
        edge.weight = row.weight;
        edge.attributes = std::move(*attributes);
        edge.created_at = *created;
        batch.writes.push_back(std::move(edge));
        pending_ids.insert(uuid);
        pend(Step::Write, std::move(uuid));
      }
    }
    if (error) {
      // The rows before it are counted first: one of their writes may end the loop.
      if (flush_edges(b, run, batch, snap, pending_ids)) return;
      ++run.stats().edges_read;
      if (run.edge_error(std::move(*error))) return;
      continue;
    }
    if (batch.full() && flush_edges(b, run, batch, snap, pending_ids)) return;
  }
  flush_edges(b, run, batch, snap, pending_ids);
}

}  // namespace

Result<LegacyMigrationStats, TableStoreError> run_legacy_graph_migration(const engine::BackendDispatch& b,
                                                                         const LegacyMigrationOptions& options) {
  return engine::with_store<Store>(b, [&](auto& legacy) -> Result<LegacyMigrationStats, TableStoreError> {
    if (auto ok = legacy.check(options); !ok) return fail(std::move(ok.error()));
    Run run(options, legacy.words());
    // The node list is let go before the edge list is read.
    {
      auto nodes = legacy.nodes(options);
      if (!nodes) return fail(std::move(nodes.error()));
      if (*nodes) import_nodes(b, legacy, run, std::move(**nodes));
    }
    auto edges = legacy.edges(options);
    if (!edges) return fail(std::move(edges.error()));
    if (*edges) {
      // Taken after the node phase: edges may point at the nodes this run wrote.
      auto snap = legacy.graph_keys();
      if (!snap) return fail(std::move(snap.error()));
      import_edges(b, legacy, run, std::move(**edges), *snap);
    }
    legacy_migration_outcome(run.stats());
    return std::move(run.stats());
  });
}

}  // namespace quarn::legacy_migration
