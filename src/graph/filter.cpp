#include "graph/filter.hpp"

#include "json/writer.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"
#include "util/quoted.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::graph {
namespace {

using P = FilterParam;

GraphStoreError scope_required() { return GraphStoreError::invalid_argument("NodeFilter.scope is required (AV-47)"); }

// The path is a top-level key of the attributes; on SQLite it is written into a JSON path, so
// both dialects accept the same characters.
Result<void, GraphStoreError> check_path(const std::string& path) {
  if (path.empty()) return fail(GraphStoreError::invalid_argument("AttributeMatch.path must be non-empty"));
  for (unsigned char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return fail(GraphStoreError::invalid_argument(
          fmt::concat("AttributeMatch.path must be alphanumeric/underscore (got ", text::quoted(path), ")")));
    }
  }
  return {};
}

bool present(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }

// Appends "A", "B" or "(A OR B)".
void append_match(std::vector<std::string>& clauses, std::string a, std::string b) {
  if (!a.empty() && !b.empty()) {
    clauses.push_back(fmt::concat("(", a, " OR ", b, ")"));
  } else if (!a.empty()) {
    clauses.push_back(std::move(a));
  } else if (!b.empty()) {
    clauses.push_back(std::move(b));
  }
}

// A list as one JSON array of texts, bound once and read back through json_each: the statement is
// the same whatever the list's length, never past SQLite's limits on parameters or expression
// depth (one placeholder or one term per element would be).
std::string json_texts(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& item : list) {
    if (out.size() > 1) out += ',';
    json::write_string(out, item);
  }
  out += ']';
  return out;
}

QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the placeholder's concatenation
// "(SELECT value FROM json_each(?n))" over the list bound as the next parameter.
std::string sqlite_list(std::vector<FilterParam>& params, const std::vector<std::string>& list) {
  params.push_back(P::of_text(json_texts(list)));
  return fmt::concat("(SELECT value FROM json_each(?", params.size(), "))");
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

std::string compact(const json::Value& v) {
  std::string out;
  json::write_value(out, v);
  return out;
}

std::string sqlite_time(json::Timestamp t) { return format_sqlite_time(t.truncated_to_micros().to_sys_micros()); }

}  // namespace

std::string Predicate::where() const {
  std::string out;
  for (const auto& c : clauses) {
    if (!out.empty()) out += " AND ";
    out += c;
  }
  return out;
}

Result<void, GraphStoreError> attribute_match_sql_pg(const AttributeMatch& m, std::vector<std::string>& clauses,
                                                     std::vector<FilterParam>& params) {
  if (auto ok = check_path(m.path); !ok) return ok;
  std::string a;
  std::string b;
  // The type guards reuse the path's placeholder: "->>" alone would also match numbers and
  // booleans by their text, and "?|" the keys of an object or a lone string.
  if (present(m.equals_any)) {
    params.push_back(P::of_text(m.path));
    const auto path = params.size();
    params.push_back(P::of_list(*m.equals_any));
    a = fmt::concat("(jsonb_typeof(attributes->$", path, ") = 'string' AND (attributes->>$", path, ") = ANY($",
                    params.size(), "::text[]))");
  }
  if (present(m.array_contains_any)) {
    params.push_back(P::of_text(m.path));
    const auto path = params.size();
    params.push_back(P::of_list(*m.array_contains_any));
    b = fmt::concat("(jsonb_typeof(attributes->$", path, ") = 'array' AND (attributes->$", path, ") ?| $",
                    params.size(), "::text[])");
  }
  append_match(clauses, std::move(a), std::move(b));
  return {};
}

Result<void, GraphStoreError> attribute_match_sql_sqlite(const AttributeMatch& m, std::vector<std::string>& clauses,
                                                         std::vector<FilterParam>& params) {
  if (auto ok = check_path(m.path); !ok) return ok;
  const std::string json_path = "$." + m.path;
  std::string a;
  std::string b;
  if (present(m.equals_any)) {
    a = fmt::concat("json_extract(attributes, '", json_path, "') IN ", sqlite_list(params, *m.equals_any));
  }
  if (present(m.array_contains_any)) {
    b = fmt::concat("(json_type(attributes, '", json_path,
                    "') = 'array' AND EXISTS (SELECT 1 FROM json_each(json_extract(attributes, '", json_path,
                    "')) AS e WHERE e.value IN ", sqlite_list(params, *m.array_contains_any), "))");
  }
  append_match(clauses, std::move(a), std::move(b));
  return {};
}

Result<Predicate, GraphStoreError> node_filter_sql_pg(const NodeFilter& f) {
  if (!f.scope) return fail(scope_required());
  Predicate p;
  auto add = [&](std::string_view head, P param, std::string_view tail = {}) {
    p.params.push_back(std::move(param));
    p.clauses.push_back(fmt::concat(head, "$", p.params.size(), tail));
  };
  add("scope = ", P::of_text(std::string(scope_name(*f.scope))));
  if (f.node_type) add("node_type = ", P::of_text(*f.node_type));
  if (f.attributes_contains) add("attributes @> ", P::of_jsonb(compact(*f.attributes_contains)));
  if (f.updated_after) add("updated_at >= ", P::of_time(*f.updated_after));
  if (f.updated_before) add("updated_at <= ", P::of_time(*f.updated_before));
  if (f.exclude) {
    p.params.push_back(P::of_text(f.exclude->node_type));
    p.params.push_back(P::of_text(f.exclude->node_id_pattern));
    const auto n = p.params.size();
    p.clauses.push_back(fmt::concat("NOT (node_type = $", n - 1, " AND node_id LIKE $", n, ")"));
  }
  if (f.attribute_match) {
    if (auto ok = attribute_match_sql_pg(*f.attribute_match, p.clauses, p.params); !ok) return fail(ok.error());
  }
  return p;
}

QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // placeholders and clauses built by concatenation
Result<Predicate, GraphStoreError> node_filter_sql_sqlite(const NodeFilter& f) {
  if (!f.scope) return fail(scope_required());
  Predicate p;
  auto add = [&](std::string clause, std::string value) {
    p.params.push_back(P::of_text(std::move(value)));
    p.clauses.push_back(std::move(clause));
  };
  add("scope = ?", std::string(scope_name(*f.scope)));
  if (f.node_type) add("node_type = ?", *f.node_type);
  if (f.attributes_contains) {
    const json::Object* members = f.attributes_contains->if_object();
    if (!members) return fail(GraphStoreError::invalid_argument("attributes_contains must be a JSON object"));
    // The whole object is one parameter, whatever its number of members: no stored attribute
    // may lack a member of it. Each key is compared with json_each's key, so no character of it
    // can steer a JSON path. A member equals the given value as a JSON value: the same JSON
    // type, then the same SQL value for a scalar or the same compact text for an array or an
    // object (json_each renders both sides alike).
    if (!members->empty()) {
      p.params.push_back(P::of_text(compact(*f.attributes_contains)));
      p.clauses.push_back(fmt::concat(
          "NOT EXISTS (SELECT 1 FROM json_each(?", p.params.size(), ") AS want WHERE NOT EXISTS (SELECT 1 FROM "
          "json_each(attributes) AS have WHERE have.key = want.key AND have.type = want.type AND (have.type = "
          "'null' OR have.value = want.value)))"));
    }
  }
  if (f.updated_after) add("updated_at >= ?", sqlite_time(*f.updated_after));
  if (f.updated_before) add("updated_at <= ?", sqlite_time(*f.updated_before));
  if (f.exclude) {
    p.params.push_back(P::of_text(f.exclude->node_type));
    p.params.push_back(P::of_text(f.exclude->node_id_pattern));
    p.clauses.push_back("NOT (node_type = ? AND node_id LIKE ?)");
  }
  if (f.attribute_match) {
    if (auto ok = attribute_match_sql_sqlite(*f.attribute_match, p.clauses, p.params); !ok) return fail(ok.error());
  }
  return p;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

}  // namespace quarn::graph
