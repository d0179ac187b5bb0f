// The backend-independent half of the graph store: argument rules, the attributes cap, the edge
// id's forms, the node filter's predicate, the choice of the dialect body and the answers' forms.
#include "graph/store.hpp"

#include <cstdlib>
#include <limits>

#include "graph/dialect.hpp"
#include "graph/filter.hpp"
#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::graph {
namespace {

using store::pg::Uuid;

GraphStoreError nul_in(std::string_view field) {
  return GraphStoreError::invalid_argument(fmt::concat(field, " contains U+0000"));
}

// The first named text that holds U+0000, as the refusal.
Result<void, GraphStoreError> refuse_nul(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  // The order of the list decides which field the refusal names when several texts hold U+0000.
  // The pairs are views into the caller's strings, so nothing is copied for the check.
  for (const auto& [field, text] : texts) {
    if (text_contains_nul(text)) return fail(nul_in(field));
  }
  return {};
}

// An absent text passes, since there is nothing to store.
Result<void, GraphStoreError> refuse_nul(std::string_view field, const std::optional<std::string>& text) {
  if (text && text_contains_nul(*text)) return fail(nul_in(field));
  return {};
}

// One field name covers the whole list, so the refusal does not tell which element held U+0000. An
// empty list passes.
Result<void, GraphStoreError> refuse_nul(std::string_view field, const std::vector<std::string>& list) {
  for (const auto& t : list) {
    if (text_contains_nul(t)) return fail(nul_in(field));
  }
  return {};
}

// Looks at the JSON value and not at its encoded text: JSON writes U+0000 inside a string as a
// six-character escape, so a search of the encoded text for the raw character would miss it.
Result<void, GraphStoreError> refuse_nul(std::string_view field, const json::Value& value) {
  if (json_contains_nul(value)) return fail(nul_in(field));
  return {};
}

// The first named key text over the one length limit, as the refusal.
Result<void, GraphStoreError> refuse_long(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  // key_text_too_long answers the finished message, or nothing when all the texts fit. Of the
  // operations below only the two upserts apply this check; lookups and deletes check their node
  // id for U+0000 alone.
  if (auto too_long = store::key_text_too_long(texts)) return fail(GraphStoreError::invalid_argument(*too_long));
  return {};
}

// Stops at the first failing check.
#define QUARN_GRAPH_CHECK(expr)                          \
  do {                                                   \
    if (auto ok_ = (expr); !ok_) return fail(std::move(ok_.error())); \
  } while (0)

// Checks every text the caller put in the filter, then the cursor's last_id. The cursor's version
// is not looked at here: node_page_query has already required it to be exactly "v1" when it calls
// this. Absent parts of the filter are skipped, so an empty filter without a cursor passes.
Result<void, GraphStoreError> refuse_nul(const NodeFilter& f, const std::optional<ListCursor>& cursor) {
  QUARN_GRAPH_CHECK(refuse_nul("node_type", f.node_type));
  if (f.attributes_contains) QUARN_GRAPH_CHECK(refuse_nul("attributes_contains", *f.attributes_contains));
  if (f.exclude) {
    QUARN_GRAPH_CHECK(refuse_nul(
        {{"exclude.node_type", f.exclude->node_type}, {"exclude.node_id_pattern", f.exclude->node_id_pattern}}));
  }
  if (f.attribute_match) {
    // value_or turns an absent list into an empty one, which passes. Each list has its own field
    // name, so the refusal tells equals_any from array_contains_any.
    QUARN_GRAPH_CHECK(refuse_nul("attribute_match.equals_any",
                                 f.attribute_match->equals_any.value_or(std::vector<std::string>{})));
    QUARN_GRAPH_CHECK(refuse_nul("attribute_match.array_contains_any",
                                 f.attribute_match->array_contains_any.value_or(std::vector<std::string>{})));
  }
  if (cursor) QUARN_GRAPH_CHECK(refuse_nul({{"ListCursor.last_id", cursor->last_id}}));
  return {};
}

// The digit's value, 0 to 15, or -1 for any other character. parse_edge_id uses only the sign, to
// tell digits from the rest.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four spellings of a UUID: 8-4-4-4-12 hexadecimal digits, the 32 digits alone, the
// hyphenated form in braces, or it after "urn:uuid:"; hexadecimal digits of either case.
Result<Uuid, std::string> parse_edge_id(std::string_view text) {
  // body is narrowed to the 36 or 32 characters that hold the digits, so the character numbers in
  // the later messages count from the start of body, not of text. In a braced id, character 1 is
  // the one after the brace.
  std::string_view body = text;
  // The prefix is matched in lower case only, and the hyphenated form must follow it: "urn:uuid:"
  // before 32 bare digits is refused for its length.
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    if (body.size() != 36) return fail(fmt::concat("invalid length: expected 36 characters after urn:uuid:, found ",
                                                   body.size()));
  } else if (body.starts_with("{")) {
    // 38 is the 36 characters of the hyphenated form plus the two braces; substr(1, 36) then drops
    // both. Bare digits in braces are refused here.
    if (body.size() != 38 || !body.ends_with("}")) {
      return fail(std::string("invalid group format: a braced UUID is 8-4-4-4-12 hexadecimal digits inside {}"));
    }
    body = body.substr(1, 36);
  } else if (body.size() != 36 && body.size() != 32) {
    return fail(fmt::concat("invalid length: expected 32 hexadecimal digits (or 36 characters hyphenated), found ",
                            text.size()));
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The hyphens of 8-4-4-4-12 fall at indexes 8, 13, 18 and 23, each group's length plus the
    // hyphens before it: 8, then 8+1+4 = 13, and so on. With 32 characters there is no hyphen
    // slot, so every character must be a digit. A wrong character at index 8 is reported as
    // character 9.
    const bool hyphen_slot = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_slot) {
      if (body[i] != '-') return fail(fmt::concat("invalid group format: expected '-' at character ", i + 1));
    } else if (hex_digit(body[i]) < 0) {
      return fail(fmt::concat("invalid character: expected a hexadecimal digit at character ", i + 1));
    }
  }
  // The loop has already given every refusal that names a position; this converts the text and
  // keeps a plain message should the parser still refuse it.
  auto u = Uuid::parse(body);
  if (!u) return fail(std::string("invalid UUID"));
  return *u;
}

}  // namespace

// ---- attributes ---------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_attributes_cap(std::string_view text) {
  // One leading plus sign is accepted. A second one fails the digit test below, and a plus sign
  // alone leaves an empty text, which is refused. Spaces, minus signs and unit suffixes are
  // refused too, as the whole text must be digits.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently to a small cap. The
    // largest value is 18446744073709551615: with v at 1844674407370955161 a next digit of 5 still
    // fits, while for 6 the bound drops to 1844674407370955160 and the text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads the environment on every call and keeps nothing between calls. An unset variable and a
// malformed one both give the default, without an error, while "0" is a valid cap of zero bytes.
std::uint64_t attributes_cap() {
  const char* raw = std::getenv(std::string(kAttributesCapVariable).c_str());
  if (raw == nullptr) return kDefaultAttributesCap;
  return parse_attributes_cap(raw).value_or(kDefaultAttributesCap);
}

// Answers the JSON text that the upserts hand to the dialect body, so the size measured is the
// size of the text written. The cap counts bytes of that text, not characters.
Result<std::string, GraphStoreError> encode_attributes(const json::Value& attributes, bool bulk_import,
                                                       std::uint64_t cap) {
  std::string text;
  json::write_value(text, attributes);
  // A bulk import skips the cap altogether. Otherwise a text of exactly cap bytes passes: with a
  // cap of 100, 100 bytes are accepted and 101 refused.
  if (!bulk_import) {
    if (text.size() > cap) return fail(GraphStoreError::attributes_too_large(text.size(), cap));
  }
  return text;
}

// ---- writes -------------------------------------------------------------------------------------

Result<void, GraphStoreError> upsert_node(const engine::BackendDispatch& b, const GraphNode& node,
                                          std::int32_t expected_version, bool bulk_import,
                                          std::uint64_t attributes_cap) {
  // The order of the checks decides which error a node with several faults gets: the two versions,
  // the attributes cap, U+0000, then the key lengths. All of them run before the backend is
  // chosen, so a refused node reaches no statement.
  if (expected_version < 0) return fail(GraphStoreError::invalid_argument("expected_version must be >= 0"));
  if (node.version < 1) return fail(GraphStoreError::invalid_argument("node.version must be >= 1"));
  auto attributes = encode_attributes(node.attributes, bulk_import, attributes_cap);
  if (!attributes) return fail(std::move(attributes.error()));
  QUARN_GRAPH_CHECK(refuse_nul({{"node_id", node.node_id}, {"node_type", node.node_type},
                                {"updated_by", node.updated_by}}));
  QUARN_GRAPH_CHECK(refuse_nul("signature", node.signature));
  QUARN_GRAPH_CHECK(refuse_nul("signing_key_id", node.signing_key_id));
  QUARN_GRAPH_CHECK(refuse_nul("attributes", node.attributes));
  // Only the two key texts are held to the length limit; updated_by and the signature fields are
  // not.
  QUARN_GRAPH_CHECK(refuse_long({{"node_id", node.node_id}, {"node_type", node.node_type}}));
  // PostgreSQL keeps timestamps to the microsecond, so the times are cut here, before the dialect
  // is chosen, and both backends receive the same values. The body gets the cut copy n, while the
  // attributes go in as the text encoded above.
  const GraphNode n = truncated_to_micros(node);
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::upsert_node(backend, n, *attributes, expected_version);
  });
}

Result<void, GraphStoreError> upsert_edge(const engine::BackendDispatch& b, const GraphEdge& edge, bool bulk_import,
                                          std::uint64_t attributes_cap) {
  // The id is parsed first, so a bad edge id is reported ahead of every other fault. edge_id is
  // missing from the U+0000 list below because a text that parses holds only hexadecimal digits,
  // hyphens, braces and the urn prefix.
  auto id = parse_edge_id(edge.edge_id);
  if (!id) return fail(GraphStoreError::invalid_argument("edge_id parse: " + id.error()));
  auto attributes = encode_attributes(edge.attributes, bulk_import, attributes_cap);
  if (!attributes) return fail(std::move(attributes.error()));
  QUARN_GRAPH_CHECK(refuse_nul({{"source_node_id", edge.source_node_id},
                                {"target_node_id", edge.target_node_id},
                                {"relationship", edge.relationship}}));
  QUARN_GRAPH_CHECK(refuse_nul("attributes", edge.attributes));
  QUARN_GRAPH_CHECK(refuse_long({{"source_node_id", edge.source_node_id},
                                 {"target_node_id", edge.target_node_id},
                                 {"relationship", edge.relationship}}));
  const GraphEdge e = truncated_to_micros(edge);
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    // The parsed id is passed beside the record, so the body need not rely on the spelling left in
    // e.edge_id. That is what lets two spellings of one UUID name the same edge.
    return Store<D>::upsert_edge(backend, e, *id, *attributes);
  });
}

// ---- nodes --------------------------------------------------------------------------------------

Result<std::optional<GraphNode>, GraphStoreError> get_node(const engine::BackendDispatch& b, std::string_view node_id,
                                                            GraphScope scope) {
  QUARN_GRAPH_CHECK(refuse_nul({{"node_id", node_id}}));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::get_node(backend, node_id, scope);
  });
}

Result<bool, GraphStoreError> delete_node(const engine::BackendDispatch& b, std::string_view node_id,
                                          GraphScope scope, bool hard) {
  QUARN_GRAPH_CHECK(refuse_nul({{"node_id", node_id}}));
  // The hard delete needs no time, so it branches off before the clock is read. The soft delete
  // takes now once, here, and hands it to the body as the node's new updated_at.
  if (hard) {
    return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
      return Store<D>::delete_node_hard(backend, node_id, scope);
    });
  }
  const json::Timestamp now = store::now_utc();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::delete_node_soft(backend, node_id, scope, now);
  });
}

// ---- edges of a node ----------------------------------------------------------------------------

Result<std::vector<GraphEdge>, GraphStoreError> get_edges_for_node(
    const engine::BackendDispatch& b, std::string_view node_id, GraphScope scope, EdgeDirection direction,
    const std::optional<std::vector<std::string>>& relationships) {
  QUARN_GRAPH_CHECK(refuse_nul({{"node_id", node_id}}));
  // An absent list and an empty one both pass, and both end as a null rels below.
  if (relationships) QUARN_GRAPH_CHECK(refuse_nul("relationship_filter", *relationships));
  // An empty list filters nothing: the unfiltered statement serves it.
  const std::vector<std::string>* rels = relationships && !relationships->empty() ? &*relationships : nullptr;
  // rels points into the caller's list, or is null for no filter, so the body may use it only
  // during this call.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::get_edges_for_node(backend, node_id, scope, direction, rels);
  });
}

// ---- traversal ----------------------------------------------------------------------------------

Result<void, GraphStoreError> validate(const TraversalConfig& c) {
  // The largest signed 64-bit value, 9223372036854775807, held as unsigned so that it compares
  // with per_level_limit without a change of sign.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Reports only the first fault, in the order depth, relationships, limit. It touches no storage,
  // so a configuration can be checked on its own, before a backend is at hand.
  if (c.max_depth == 0) return fail(GraphStoreError::invalid_argument("max_depth must be >= 1"));
  if (c.max_depth > kMaxKhopDepth) {
    return fail(GraphStoreError::invalid_argument(
        fmt::concat("max_depth ", c.max_depth, " exceeds bound MAX_KHOP_DEPTH=", kMaxKhopDepth)));
  }
  // An empty list is an error here, whereas in get_edges_for_node it stands for every
  // relationship.
  if (c.edge_relationships.empty()) {
    return fail(GraphStoreError::invalid_argument("edge_relationships must be non-empty (no wildcard traversal)"));
  }
  if (c.per_level_limit == 0) return fail(GraphStoreError::invalid_argument("per_level_limit must be >= 1"));
  // Both databases take the limit as a signed 64-bit integer.
  if (c.per_level_limit > kMaxLimit) {
    return fail(GraphStoreError::invalid_argument(fmt::concat("per_level_limit must be <= ", kMaxLimit)));
  }
  return {};
}

namespace {

// The traversal's checks, in their order.
Result<void, GraphStoreError> check_k_hop(std::string_view start_node_id, const TraversalConfig& config) {
  // Both traversals go through this function, so the record form and the JSON form refuse the same
  // input with the same error. The configuration comes first: a depth of 0 is reported even when
  // the start node id also holds U+0000.
  QUARN_GRAPH_CHECK(validate(config));
  QUARN_GRAPH_CHECK(refuse_nul({{"start_node_id", start_node_id}}));
  QUARN_GRAPH_CHECK(refuse_nul("edge_relationships", config.edge_relationships));
  return {};
}

}  // namespace

Result<std::vector<KhopEntry>, GraphStoreError> traverse_k_hop(const engine::BackendDispatch& b,
                                                                std::string_view start_node_id, GraphScope scope,
                                                                const TraversalConfig& config) {
  QUARN_GRAPH_CHECK(check_k_hop(start_node_id, config));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::traverse_k_hop(backend, start_node_id, scope, config);
  });
}

Result<std::string, GraphStoreError> traverse_k_hop_json(const engine::BackendDispatch& b,
                                                         std::string_view start_node_id, GraphScope scope,
                                                         const TraversalConfig& config) {
  QUARN_GRAPH_CHECK(check_k_hop(start_node_id, config));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::traverse_k_hop_json(backend, start_node_id, scope, config);
  });
}

// ---- filtered nodes -----------------------------------------------------------------------------

namespace {

// The filter's predicate in the dialect's SQL.
Result<Predicate, GraphStoreError> node_filter_sql(engine::SqliteDialect, const NodeFilter& f) {
  return node_filter_sql_sqlite(f);
}
// The overloads differ only in the dialect tag, whose value is not used. Overload resolution in
// predicate picks one at compile time for each dialect.
Result<Predicate, GraphStoreError> node_filter_sql(engine::PostgresDialect, const NodeFilter& f) {
  return node_filter_sql_pg(f);
}

// Goes through with_dialect only to learn the dialect; the backend argument stays unnamed and no
// statement runs. An error here therefore concerns the filter, not the database.
Result<Predicate, GraphStoreError> predicate(const engine::BackendDispatch& b, const NodeFilter& f) {
  return engine::with_dialect(b, [&](auto dialect, auto&) { return node_filter_sql(dialect, f); });
}

}  // namespace

namespace {

// The checks of a node page, in their order, and what the page statement needs: the filter's
// predicate and the cursor with its time cut to whole microseconds.
struct NodePageQuery {
  Predicate predicate;
  std::optional<ListCursor> cursor;
};
Result<NodePageQuery, GraphStoreError> node_page_query(const engine::BackendDispatch& b, const NodeFilter& filter,
                                                       const std::optional<ListCursor>& cursor, std::int64_t limit) {
  // Both page functions start here, so their refusals agree. The predicate is built before the
  // cursor's version and the texts are checked, so its errors win over theirs.
  if (!filter.scope) return fail(GraphStoreError::invalid_argument("NodeFilter.scope is required (AV-47)"));
  if (limit < 1 || limit > kMaxPageLimit) {
    // The message spells out the upper bound, so it has to change together with kMaxPageLimit.
    return fail(GraphStoreError::invalid_argument(fmt::concat("limit must be in [1, 10000], got ", limit)));
  }
  auto p = predicate(b, filter);
  if (!p) return fail(std::move(p.error()));
  if (cursor && cursor->version != "v1") {
    return fail(GraphStoreError::invalid_argument(
        fmt::concat("ListCursor version ", cursor->version, " unsupported (expected v1)")));
  }
  QUARN_GRAPH_CHECK(refuse_nul(filter, cursor));
  std::optional<ListCursor> at = cursor;
  // Stored times are cut to microseconds by the upserts. A cursor at .123456789 would place the
  // stored row at .123456 after itself in the newest-first order, and the next page would repeat
  // that row.
  if (at) at->last_ts = at->last_ts.truncated_to_micros();
  return NodePageQuery{std::move(*p), std::move(at)};
}

}  // namespace

Result<NodeListPage, GraphStoreError> query_nodes(const engine::BackendDispatch& b, const NodeFilter& filter,
                                                  const std::optional<ListCursor>& cursor, std::int64_t limit) {
  auto q = node_page_query(b, filter, cursor, limit);
  if (!q) return fail(std::move(q.error()));
  auto rows = engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    // The predicate is moved into the body, so q can serve one statement only; limit is still
    // needed below to tell a full page.
    return Store<D>::query_nodes(backend, std::move(q->predicate), q->cursor, limit);
  });
  if (!rows) return fail(std::move(rows.error()));
  NodeListPage page;
  page.items = std::move(*rows);
  // A full page is taken as a sign that more may follow, without a further query. With 200
  // matching nodes and a limit of 100, the second page still carries a cursor, and the third is
  // empty and has none. As limit is at least 1, a full page has a last item.
  if (page.items.size() == static_cast<std::uint64_t>(limit)) {
    const GraphNode& last = page.items.back();
    page.next_cursor = ListCursor{"v1", last.updated_at, last.node_id};
  }
  return page;
}

// Takes the same path as query_nodes, but the body writes the rows straight into JSON text and
// reports beside it the row count and the last row's time and id, which the cursor needs.
Result<std::string, GraphStoreError> query_nodes_json(const engine::BackendDispatch& b, const NodeFilter& filter,
                                                      const std::optional<ListCursor>& cursor, std::int64_t limit) {
  auto q = node_page_query(b, filter, cursor, limit);
  if (!q) return fail(std::move(q.error()));
  auto rows = engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::query_nodes_json(backend, std::move(q->predicate), q->cursor, limit);
  });
  if (!rows) return fail(std::move(rows.error()));
  // page_to_json's form: the items (the page is already opened), then the next cursor of a full page.
  std::string out = std::move(rows->items);
  // Closes the item array. A page that is not full then ends at once with the closing brace, so
  // next_cursor is left out and not written as null.
  out.push_back(']');
  if (rows->count == limit) {
    out.append(",\"next_cursor\":");
    // Must build the cursor exactly as query_nodes does, or the two forms would page differently.
    json::encode_into(out, ListCursor{"v1", rows->last_updated_at, std::move(rows->last_node_id)});
  }
  out.push_back('}');
  return out;
}

Result<std::uint64_t, GraphStoreError> count_nodes(const engine::BackendDispatch& b, const NodeFilter& filter) {
  auto p = predicate(b, filter);
  if (!p) return fail(std::move(p.error()));
  // A count has no position in the order, so the cursor is passed as absent. As in
  // node_page_query, an error of the predicate comes before the refusal of U+0000.
  QUARN_GRAPH_CHECK(refuse_nul(filter, std::nullopt));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::count_nodes(backend, *p); });
}

// ---- scope aggregates ---------------------------------------------------------------------------

Result<std::uint64_t, GraphStoreError> count_edges(const engine::BackendDispatch& b, GraphScope scope) {
  // The caller passes no text here, so there is nothing to check before the dialect body runs. The
  // same holds for count_nodes_by_type.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::count_edges(backend, scope); });
}

Result<TypeCounts, GraphStoreError> count_nodes_by_type(const engine::BackendDispatch& b, GraphScope scope) {
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::count_nodes_by_type(backend, scope);
  });
}

#undef QUARN_GRAPH_CHECK

}  // namespace quarn::graph
