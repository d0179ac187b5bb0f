// Schema compilation: documents are scanned for identifiers and anchors first, then every node's
// keywords are turned into operands, references resolved to nodes. Resolving a reference may load
// another document (registry or built-in meta-schema), whose nodes join the same work list.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "json/reader.hpp"
#include "jsonschema/compiled.hpp"
#include "jsonschema/metaschemas.hpp"
#include "jsonschema/uri.hpp"
#include "util/fmt.hpp"

namespace quarn::jsonschema {

namespace detail {

// Defined in evaluate.cpp.
std::vector<Violation> evaluate_all(const Compiled& c, const json::Value& instance);

// Patterns are written for ECMAScript regular expressions, whose property escapes may use the long
// general-category names (\p{Letter}) and the gc=/sc= forms; PCRE2 knows the short names only.
std::string ecma_to_pcre(std::string_view src) {
  // Looked up after a prefix such as "gc=" has been cut off, with exact case. A name that is not a
  // key, such as "Lu" or "Greek", goes to PCRE2 as written, so only the names that need another
  // spelling belong here.
  static const std::map<std::string_view, std::string_view> kLong = {{"Letter", "L"},
                                                                     {"Cased_Letter", "L&"},
                                                                     {"Uppercase_Letter", "Lu"},
                                                                     {"Lowercase_Letter", "Ll"},
                                                                     {"Titlecase_Letter", "Lt"},
                                                                     {"Modifier_Letter", "Lm"},
                                                                     {"Other_Letter", "Lo"},
                                                                     {"Mark", "M"},
                                                                     {"Combining_Mark", "M"},
                                                                     {"Nonspacing_Mark", "Mn"},
                                                                     {"Spacing_Mark", "Mc"},
                                                                     {"Enclosing_Mark", "Me"},
                                                                     {"Number", "N"},
                                                                     {"Decimal_Number", "Nd"},
                                                                     {"digit", "Nd"},
                                                                     {"Letter_Number", "Nl"},
                                                                     {"Other_Number", "No"},
                                                                     {"Punctuation", "P"},
                                                                     {"punct", "P"},
                                                                     {"Connector_Punctuation", "Pc"},
                                                                     {"Dash_Punctuation", "Pd"},
                                                                     {"Open_Punctuation", "Ps"},
                                                                     {"Close_Punctuation", "Pe"},
                                                                     {"Initial_Punctuation", "Pi"},
                                                                     {"Final_Punctuation", "Pf"},
                                                                     {"Other_Punctuation", "Po"},
                                                                     {"Symbol", "S"},
                                                                     {"Math_Symbol", "Sm"},
                                                                     {"Currency_Symbol", "Sc"},
                                                                     {"Modifier_Symbol", "Sk"},
                                                                     {"Other_Symbol", "So"},
                                                                     {"Separator", "Z"},
                                                                     {"Space_Separator", "Zs"},
                                                                     {"Line_Separator", "Zl"},
                                                                     {"Paragraph_Separator", "Zp"},
                                                                     {"Other", "C"},
                                                                     {"Control", "Cc"},
                                                                     {"cntrl", "Cc"},
                                                                     {"Format", "Cf"},
                                                                     {"Surrogate", "Cs"},
                                                                     {"Private_Use", "Co"},
                                                                     {"Unassigned", "Cn"}};
  // ECMAScript's \s is Unicode white space; PCRE2's (without UCP, which would also widen \d and \w)
  // is ASCII only.
  static constexpr std::string_view kSpaces =
      "\\s\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
  // The translation is one pass from left to right. in_class tells whether the position is inside
  // [...], because `\s` needs a different replacement there and a '[' there is a plain member.
  std::string out;
  out.reserve(src.size());
  bool in_class = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    // A backslash that ends the pattern has no partner to read, so it is copied alone and left for
    // pcre2_compile to refuse.
    if (src[i] != '\\' || i + 1 >= src.size()) {
      if (src[i] == '[' && !in_class) {
        // ECMAScript's empty classes: [] matches nothing, [^] any character. PCRE2 would read the
        // ']' as a literal member instead.
        std::string_view rest = src.substr(i);
        // Tested before in_class is set: the ']' here closes the class at once. The extra step of
        // i, with the loop's own, passes both characters.
        if (rest.starts_with("[]")) {
          out.append("(?!)");
          ++i;
          continue;
        }
        // `(?s:.)` lets the dot match a newline too, which a bare '.' would not do. Two steps here
        // and one from the loop pass the three characters of `[^]`.
        if (rest.starts_with("[^]")) {
          out.append("(?s:.)");
          i += 2;
          continue;
        }
        in_class = true;
        out.push_back('[');
        continue;
      }
      // Only an unescaped ']' gets here, since an escaped one is copied together with its
      // backslash further down. Outside a class the assignment changes nothing.
      if (src[i] == ']') in_class = false;
      out.push_back(src[i]);
      continue;
    }
    char e = src[i + 1];
    // Inside a class the white space ranges can be spliced in as further members, so `[\s,]` stays
    // one class. A complement cannot be spliced in that way, so `\S` is rewritten only outside a
    // class, as `[^...]`.
    if (e == 's' || (e == 'S' && !in_class)) {
      if (in_class) {
        out.append(kSpaces);
      } else {
        out.append(e == 's' ? "[" : "[^");
        out.append(kSpaces);
        out.push_back(']');
      }
      ++i;
      continue;
    }
    // In `\p{Letter}` the backslash is at i = 0, the name starts at 3 and the '}' is at 9, so the
    // name has 9 - 0 - 3 = 6 characters and the result is `\p{L}`. Without a closing brace the
    // text falls through and is copied as it stands.
    if ((e == 'p' || e == 'P') && i + 2 < src.size() && src[i + 2] == '{') {
      auto close = src.find('}', i + 3);
      if (close != std::string_view::npos) {
        std::string_view name = src.substr(i + 3, close - i - 3);
        // At most one prefix is removed. PCRE2 takes general categories and scripts by bare name,
        // so "gc=Letter" ends as "L" and "Script=Greek" as "Greek".
        for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
          if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            break;
          }
        }
        auto it = kLong.find(name);
        out.push_back('\\');
        out.push_back(e);
        out.push_back('{');
        out.append(it == kLong.end() ? name : it->second);
        out.push_back('}');
        // Leaves i on the closing brace; the loop's increment then moves past it.
        i = close;
        continue;
      }
    }
    // An escape is copied as a pair, so that its second character is never looked at on its own.
    // Otherwise the ']' of `\]` would end the class, and in `\\s` the second backslash would be
    // taken for the start of `\s`.
    out.push_back(src[i]);
    out.push_back(e);
    ++i;
  }
  return out;
}

}  // namespace detail

namespace {

using detail::Compiled;
using detail::kNone;
using detail::Node;
using detail::Regex;
using detail::Resource;

// Makes "X" and "X#" the same key. A registry entry has to be stored and looked up through this
// same form, or a reference with the bare '#' would miss it. A fragment that is not empty is left
// in place.
std::string strip_empty_fragment(std::string_view uri) {
  if (uri.ends_with('#')) uri.remove_suffix(1);
  return std::string(uri);
}

// The built-in meta-schemas, parsed once and kept for the life of the process (compiled schemas point
// into them).
const std::map<std::string, std::shared_ptr<const json::Value>, std::less<>>& builtin_documents() {
  // The map is allocated once, under the thread-safe initialisation of a local static, and never
  // deleted. No destructor at exit can therefore free documents that other static objects still
  // point into.
  static const auto* docs = [] {
    auto* m = new std::map<std::string, std::shared_ptr<const json::Value>, std::less<>>();
    for (std::size_t i = 0; i < detail::kEmbeddedSchemaCount; ++i) {
      auto parsed = json::parse(detail::kEmbeddedSchemas[i].text);
      // A text that does not parse is left out, and a lookup of its URI then misses. Lookups come
      // with the bare '#' already removed, so the embedded URIs must be spelled without it.
      if (parsed) (*m)[detail::kEmbeddedSchemas[i].uri] = std::make_shared<const json::Value>(std::move(*parsed));
    }
    return m;
  }();
  return *docs;
}

// Reads a count keyword from its decimal form, so that 3, 3.0 and 3e0 can all serve as a count.
// False means negative, fractional or not a number, and `out` is then untouched.
bool to_count(const json::Value& v, std::uint64_t& out) {
  auto d = detail::to_decimal(v);
  if (!d || d->negative || !d->is_integer()) return false;
  if (d->is_zero()) {
    out = 0;
    return true;
  }
  // Values of more than 19 digits are clamped to the largest count. The test comes before the
  // zeros are written out, so that 1e1000000 does not build a string of a million characters.
  // Nineteen digits always fit, the largest being 9999999999999999999.
  if (static_cast<std::int64_t>(d->digits.size()) + d->exponent > 19) {
    out = UINT64_MAX;
    return true;
  }
  // Digits "1" with exponent 3 become "1000". The exponent must not be negative here, because the
  // cast would turn it into a huge length; this relies on the integer test above and on the form
  // to_decimal gives integers.
  std::string text = d->digits + std::string(static_cast<std::size_t>(d->exponent), '0');
  errno = 0;
  unsigned long long x = std::strtoull(text.c_str(), nullptr, 10);
  out = errno == ERANGE ? UINT64_MAX : x;
  return true;
}

// What a `dependencies` that is not an object is read as from 2019-09 on, so that its loop has
// nothing to visit.
const json::Object kEmptyObject;

// Fills a Compiled in two phases. scan() walks a document and appends one Node for each subschema,
// recording URIs and anchors; compile_node() then turns a node's keywords into operands and may
// call scan() again through resolve() or node_of(). Nodes refer to each other by index, since the
// list grows while it is being worked on. One object serves one compilation: load() comes first,
// then compile_all().
class Compiler {
 public:
  Compiler(Compiled& c, const Registry* registry) : c_(c), registry_(registry) {}

  // Failure is recognised by the message alone, so an error must never be reported with an empty
  // text.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Loads a document under its retrieval URI; the node of its root, or kNone on failure.
  std::uint32_t load(std::shared_ptr<const json::Value> doc, const std::string& uri, Draft draft) {
    // Nodes hold raw pointers into the document, and this reference keeps it alive for as long as
    // the compiled schema exists. It has to be stored whether the document came from the caller,
    // the registry or the built-in set.
    c_.documents.push_back(doc);
    return scan(doc.get(), uri, draft, detail::Vocabularies{}, kNone, 0, &uri);
  }

  // The size is read anew on each round because compile_node may append nodes, for instance those
  // of a document that a `$ref` has just loaded. The loop ends because by_value_ gives each schema
  // value one node only, even when references form a cycle.
  bool compile_all() {
    for (std::size_t i = 0; i < c_.nodes.size() && !failed(); ++i) compile_node(static_cast<std::uint32_t>(i));
    return !failed();
  }

 private:
  // Keeps the first message, since later ones are often consequences of it. Answering false lets a
  // caller write `return fail(...)` from a bool function.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // The registry is asked first, so a caller's document takes the place of a built-in one with the
  // same URI. Null means that neither has it.
  std::shared_ptr<const json::Value> find_document(std::string_view uri) {
    if (registry_) {
      if (auto d = registry_->find(uri)) return d;
    }
    const auto& b = builtin_documents();
    if (auto it = b.find(uri); it != b.end()) return it->second;
    return nullptr;
  }

  // The dialect named by a `$schema` value, following custom meta-schemas to the draft they are
  // written in; a custom meta-schema's $vocabulary decides whether validation keywords apply and
  // whether `format` asserts.
  bool dialect_of(std::string_view schema_uri, Draft& draft, detail::Vocabularies& vocab, int hops = 0) {
    // A standard draft ends the recursion with the default vocabularies. `draft` and `vocab` are
    // outputs, and `hops` counts the custom meta-schemas already followed.
    if (auto d = draft_from_uri(schema_uri)) {
      draft = *d;
      vocab = detail::Vocabularies{};
      return true;
    }
    std::string key = strip_empty_fragment(schema_uri);
    auto doc = find_document(key);
    // The hop limit stops meta-schemas that name each other, or themselves, as `$schema`. Hops 0
    // to 4 are accepted, so a chain may hold five custom meta-schemas before it has to reach a
    // standard draft.
    if (!doc || hops > 4) return fail(fmt::fill("unknown meta-schema \"{}\"", key));
    const json::Value* meta_schema = doc->get("$schema");
    if (!meta_schema || !meta_schema->is_string()) return fail(fmt::fill("meta-schema \"{}\" names no draft", key));
    if (!dialect_of(*meta_schema->as_string(), draft, vocab, hops + 1)) return false;
    // The recursive call filled in what the parent meta-schema declares. Only the directly named
    // meta-schema's own `$vocabulary` counts, so the defaults are restored before it is read.
    vocab = detail::Vocabularies{};
    if (const json::Value* v = doc->get("$vocabulary"); v && v->is_object()) {
      const char* year = draft == Draft::Draft2019_09 ? "2019-09" : "2020-12";
      // A `$vocabulary` that does not list this URI turns off the whole validation block of
      // compile_node: `type`, `enum`, the numeric limits, the counts, `pattern` and `required`.
      vocab.validation = v->get(fmt::fill("https://json-schema.org/draft/{}/vocab/validation", year)) != nullptr;
      // Whether required or optional, a known vocabulary is applied.
      vocab.format_assertion = v->get("https://json-schema.org/draft/2020-12/vocab/format-assertion") != nullptr;
    }
    return true;
  }

  // Answers the index for a URI and creates the resource on first use. A second request for the
  // same URI gets the first resource back, so two resources never compete for one URI.
  std::uint32_t new_resource(const std::string& uri) {
    if (auto it = by_uri_.find(uri); it != by_uri_.end()) return it->second;
    c_.resources.push_back(Resource{uri});
    auto idx = static_cast<std::uint32_t>(c_.resources.size() - 1);
    by_uri_[uri] = idx;
    return idx;
  }

  // Registers v and its subschemas. `retrieval` is set for a document root: the URI it was loaded by.
  std::uint32_t scan(const json::Value* v, const std::string& base_in, Draft draft, detail::Vocabularies vocab,
                     std::uint32_t resource, int depth, const std::string* retrieval) {
    if (failed()) return kNone;
    // Bounds the recursion of scan() and with it the stack used on deeply nested input. A target
    // reached through node_of() starts again from zero.
    if (depth > detail::kMaxSchemaDepth) {
      fail(fmt::fill("schema nests deeper than {} levels", detail::kMaxSchemaDepth));
      return kNone;
    }
    // A value that already has a node keeps it. Besides saving work, this makes one position in a
    // document mean one node, however many references or keywords lead to it.
    if (auto it = by_value_.find(v); it != by_value_.end()) return it->second;
    std::string base = base_in;
    const json::Object* obj = v->if_object();
    std::string plain_anchor;
    bool resource_root = retrieval != nullptr;
    if (obj) {
      const json::Value* id = obj->find(draft == Draft::Draft4 ? "id" : "$id");
      const json::Value* schema_kw = obj->find("$schema");
      // `$schema` is heeded only at the root of a document or beside an identifier, where a
      // resource can begin. In any other subschema it does not change the draft.
      if (schema_kw && schema_kw->is_string() && (retrieval || id)) {
        if (!dialect_of(*schema_kw->as_string(), draft, vocab)) return kNone;
        // Looked up again because the dialect may just have changed. With 2020-12 as the default
        // and a draft-04 `$schema`, the first lookup was for "$id" while the identifier is in
        // "id".
        id = obj->find(draft == Draft::Draft4 ? "id" : "$id");
      }
      // Up to draft 7 the siblings of `$ref` are ignored, and an identifier beside it must not
      // move the base URI either. The test comes after the dialect is settled because it depends
      // on the draft.
      bool id_inert = draft <= Draft::Draft7 && obj->contains("$ref");
      if (id && id->is_string() && !id_inert) {
        // `split` holds views into `resolved`, so the base is copied out as a string before
        // `resolved` goes out of scope.
        std::string resolved = detail::resolve_uri(base, *id->as_string());
        auto split = detail::split_fragment(resolved);
        // Drafts up to 7 have no `$anchor`; the fragment of the identifier plays that part. An
        // identifier "#item" gives this node the anchor "item" and leaves base and resource as
        // they were, while "item.json" starts a resource of its own.
        if (draft <= Draft::Draft7 && !split.fragment.empty()) plain_anchor = detail::percent_decode(split.fragment);
        if (!id->as_string()->starts_with('#')) {
          base = std::string(split.document);
          resource = new_resource(base);
          resource_root = true;
        }
      }
    }
    // A document root without an identifier of its own becomes a resource under the URI it was
    // loaded by. The index must be a real one from here on, because c_.resources is indexed with
    // it below.
    if (resource_root && resource == kNone) resource = new_resource(retrieval ? *retrieval : base);
    // A document whose identifier differs from its retrieval URI is entered under both. resolve()
    // depends on this: after loading a document it looks for the URI it asked for, not the one the
    // document gives itself.
    if (retrieval && by_uri_.find(*retrieval) == by_uri_.end()) by_uri_[*retrieval] = resource;

    auto idx = static_cast<std::uint32_t>(c_.nodes.size());
    Node n;
    n.value = v;
    n.draft = draft;
    n.resource = resource;
    n.base = base;
    n.vocab = vocab;
    c_.nodes.push_back(std::move(n));
    // Entered before the subschemas are visited, so that by the time anything is resolved the node
    // can be found by its value.
    by_value_[v] = idx;
    // This reference is used only up to the recursion below. Scanning a subschema with its own
    // identifier appends to c_.resources, so code placed after that must index the list again.
    Resource& res = c_.resources[resource];
    if (resource_root && res.root == kNone) res.root = idx;
    if (!plain_anchor.empty()) res.anchors.emplace(plain_anchor, idx);
    if (!obj) return idx;

    // Drafts are compared by age here and throughout, which needs the enumerators declared from
    // the oldest to the newest.
    if (draft >= Draft::Draft2019_09) {
      if (const auto* a = obj->find("$anchor"); a && a->is_string()) res.anchors.emplace(*a->as_string(), idx);
    }
    // Stored twice on purpose: as an ordinary anchor, so that a plain `$ref` finds it, and as a
    // dynamic one, which compile_node checks for `$dynamicRef`.
    if (draft == Draft::Draft2020_12) {
      if (const auto* a = obj->find("$dynamicAnchor"); a && a->is_string()) {
        res.anchors.emplace(*a->as_string(), idx);
        res.dynamic_anchors.emplace(*a->as_string(), idx);
      }
    }
    // Counts only at the root of a resource, as the flag belongs to the resource and not to one
    // node.
    if (draft == Draft::Draft2019_09 && resource_root) {
      if (const auto* a = obj->find("$recursiveAnchor"); a && a->as_bool() == true) res.recursive_anchor = true;
    }

    // Values of another shape are passed over without an error, such as the name arrays in
    // `dependencies` or an `items` array met as a single schema. Where a keyword does need a
    // schema, compile_node reports it.
    auto is_schema = [](const json::Value& s) { return s.is_object() || s.is_bool(); };
    auto sub = [&](const json::Value& s) {
      if (is_schema(s)) scan(&s, base, draft, vocab, resource, depth + 1, nullptr);
    };
    // The three lists cover the keywords of all supported drafts, whatever the draft at hand;
    // compile_node decides which of them apply. A keyword that holds schemas must be added here
    // too, or identifiers and anchors inside it stay unknown until something else reaches them.
    // Each node found is also compiled, even a definition that no reference names.
    static constexpr std::array kMaps = {"definitions",      "$defs",       "properties", "patternProperties",
                                         "dependentSchemas", "dependencies"};
    static constexpr std::array kSingles = {"additionalProperties",
                                            "additionalItems",
                                            "items",
                                            "not",
                                            "if",
                                            "then",
                                            "else",
                                            "contains",
                                            "propertyNames",
                                            "unevaluatedItems",
                                            "unevaluatedProperties"};
    // `items` is in two lists because it may hold one schema or an array of them. Each loop tests
    // the shape, so a given value is taken by one of them.
    static constexpr std::array kLists = {"allOf", "anyOf", "oneOf", "items", "prefixItems"};
    for (const char* k : kMaps) {
      if (const auto* m = obj->find(k); m && m->is_object())
        for (const auto& member : *m->if_object()) sub(member.value);
    }
    for (const char* k : kSingles) {
      if (const auto* s = obj->find(k)) sub(*s);
    }
    for (const char* k : kLists) {
      if (const auto* a = obj->find(k); a && a->is_array())
        for (const auto& item : *a->if_array()) sub(item);
    }
    return idx;
  }

  // For a subschema that scan() has visited this is a plain lookup. Otherwise, for example when a
  // pointer leads into an unknown keyword, the value is scanned now with the base, draft,
  // vocabularies and resource of `context`, and compile_all reaches the new nodes later.
  std::uint32_t node_of(const json::Value* v, const Node& context) {
    if (auto it = by_value_.find(v); it != by_value_.end()) return it->second;
    return scan(v, context.base, context.draft, context.vocab, context.resource, 0, nullptr);
  }

  // The node a reference names, loading its document when needed.
  std::uint32_t resolve(std::string_view ref, const Node& from) {
    // The reference is made absolute first, so "#/$defs/a" and the same target written with its
    // full URI take the same path. `split` views `full`, which must therefore live to the end of
    // the function.
    std::string full = detail::resolve_uri(from.base, ref);
    auto split = detail::split_fragment(full);
    std::string document(split.document);
    auto it = by_uri_.find(document);
    if (it == by_uri_.end()) {
      if (auto doc = find_document(document)) {
        // The referring node's draft is the default for the loaded document and gives way to a
        // `$schema` at its root.
        load(doc, document, from.draft);
        if (failed()) return kNone;
        it = by_uri_.find(document);
      }
    }
    if (it == by_uri_.end() || c_.resources[it->second].root == kNone) {
      fail(fmt::fill("unresolvable reference \"{}\"", full));
      return kNone;
    }
    const Resource& res = c_.resources[it->second];
    std::string fragment = detail::percent_decode(split.fragment);
    // A reference such as "#" or a bare document URI means the root of the resource.
    if (fragment.empty()) return res.root;
    // A fragment without a leading '/' is a name and not a pointer. It is looked up among the
    // anchors of this resource only, so equal names in different resources do not clash.
    if (fragment[0] != '/') {
      if (auto a = res.anchors.find(fragment); a != res.anchors.end()) return a->second;
      fail(fmt::fill("unresolvable reference \"{}\"", full));
      return kNone;
    }
    // A JSON pointer from the resource's root; the innermost known node on the way gives the context
    // (base URI, draft) of a target that is not a subschema position itself.
    std::uint32_t context = res.root;
    const json::Value* cur = c_.nodes[res.root].value;
    std::size_t pos = 1;
    // The bound is inclusive so that a final '/' yields an empty token: "/a/" is the key "a" and
    // then the key "". A plain "/" names the member with the empty key.
    while (pos <= fragment.size()) {
      std::size_t next = fragment.find('/', pos);
      if (next == std::string::npos) next = fragment.size();
      std::string token;
      for (std::size_t i = pos; i < next; ++i) {
        // Both escapes are undone in one pass, so a produced '~' is not read again: "~01" gives
        // "~1", whereas replacing "~0" first and "~1" second would give "/".
        if (fragment[i] == '~' && i + 1 < next && (fragment[i + 1] == '0' || fragment[i + 1] == '1')) {
          token.push_back(fragment[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          token.push_back(fragment[i]);
        }
      }
      pos = next + 1;
      const json::Value* step = nullptr;
      if (const auto* o = cur->if_object()) {
        step = o->find(token);
      } else if (const auto* a = cur->if_array()) {
        // An index has no sign and no leading zero, so "01" is refused. At most nine digits are
        // accepted, which keeps std::stoul within range and from throwing.
        bool digits = !token.empty() && token.size() < 10 &&
                      token.find_first_not_of("0123456789") == std::string::npos &&
                      (token.size() == 1 || token[0] != '0');
        if (digits) {
          auto i = std::stoul(token);
          if (i < a->size()) step = &(*a)[i];
        }
      }
      if (!step) {
        fail(fmt::fill("unresolvable reference \"{}\"", full));
        return kNone;
      }
      cur = step;
      // Deeper nodes replace shallower ones, so a target below an embedded resource takes that
      // resource's base URI and draft instead of those of the outer root.
      if (auto known = by_value_.find(cur); known != by_value_.end()) context = known->second;
    }
    // A pointer can reach any JSON value, such as a string or an array. Only an object or a
    // boolean can be compiled as a schema.
    if (!cur->is_object() && !cur->is_bool()) {
      fail(fmt::fill("reference \"{}\" does not name a schema", full));
      return kNone;
    }
    // Copied, so that the context does not depend on an element of c_.nodes while scan() appends
    // to that list.
    Node ctx = c_.nodes[context];
    return node_of(cur, ctx);
  }

  bool compile_regex(const std::string& source, Regex& out) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    const std::string translated = detail::ecma_to_pcre(source);
    // PCRE2_UTF makes the pattern work on code points instead of bytes. PCRE2_DOLLAR_ENDONLY keeps
    // `$` from matching before a final newline, as in ECMAScript: `^a$` must not accept "a\n".
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
    if (!re) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      return fail(fmt::fill("invalid regular expression \"{}\": {} at offset {}", source,
                            reinterpret_cast<const char*>(buf), static_cast<std::uint64_t>(offset)));
    }
    // The pattern is kept as the schema spells it, not in its translated form.
    out.source = source;
    // Shared ownership lets a Node be copied, as compile_node does, without compiling the pattern
    // again; pcre2_code_free runs when the last copy goes.
    out.code = std::shared_ptr<pcre2_code>(re, pcre2_code_free);
    return true;
  }

  // An absent keyword leaves `out` empty and is no failure. Callers may ignore the answer, because
  // the error is recorded in error_ and a node is not completed once that is set.
  bool count_keyword(const json::Object& o, const char* kw, std::optional<std::uint64_t>& out) {
    const json::Value* v = o.find(kw);
    if (!v) return true;
    std::uint64_t x = 0;
    if (!to_count(*v, x)) return fail(fmt::fill("\"{}\" must be a non-negative integer", kw));
    out = x;
    return true;
  }

  bool number_keyword(const json::Object& o, const char* kw, std::optional<detail::Decimal>& out) {
    const json::Value* v = o.find(kw);
    if (!v || v->is_bool()) return true;  // draft 4's boolean exclusive* are read by the caller
    auto d = detail::to_decimal(*v);
    if (!d) return fail(fmt::fill("\"{}\" must be a number", kw));
    out = std::move(d);
    return true;
  }

  void compile_node(std::uint32_t idx) {
    // Works on a copy and stores it at the end. Resolving references and children can append to
    // c_.nodes, so a reference to the element must not be held across those calls.
    Node n = c_.nodes[idx];
    const json::Value& v = *n.value;
    if (v.is_bool()) {
      n.is_bool = true;
      n.bool_value = *v.as_bool();
      c_.nodes[idx] = std::move(n);
      return;
    }
    const json::Object* op = v.if_object();
    if (!op) {
      fail("a schema must be an object or a boolean");
      return;
    }
    const json::Object& o = *op;
    const Draft d = n.draft;
    // Usually finds the node that scan() made. The child is not compiled here but in its own turn
    // in compile_all, so a recursive schema does not recurse in this function.
    auto child = [&](const json::Value& s, const char* kw) -> std::uint32_t {
      if (!s.is_object() && !s.is_bool()) {
        fail(fmt::fill("\"{}\" must hold a schema", kw));
        return kNone;
      }
      return node_of(&s, n);
    };
    // After a bad item kNone goes into the list and the loop continues; the recorded error keeps
    // the node from being stored.
    auto child_list = [&](const json::Value& s, const char* kw, std::vector<std::uint32_t>& out) {
      const json::Array* a = s.if_array();
      if (!a) {
        fail(fmt::fill("\"{}\" must be an array of schemas", kw));
        return;
      }
      for (const auto& item : *a) out.push_back(child(item, kw));
    };
    // Pairs keep the order in which the object yields its members.
    auto child_map = [&](const json::Value& s, const char* kw,
                         std::vector<std::pair<std::string, std::uint32_t>>& out) {
      const json::Object* m = s.if_object();
      if (!m) {
        fail(fmt::fill("\"{}\" must be an object of schemas", kw));
        return;
      }
      for (const auto& member : *m) out.emplace_back(member.key, child(member.value, kw));
    };
    auto string_list = [&](const json::Value& s, const char* kw, std::vector<std::string>& out) {
      const json::Array* a = s.if_array();
      if (!a) return fail(fmt::fill("\"{}\" must be an array of strings", kw));
      for (const auto& item : *a) {
        if (!item.is_string()) return fail(fmt::fill("\"{}\" must be an array of strings", kw));
        out.emplace_back(*item.as_string());
      }
      return true;
    };

    if (const auto* r = o.find("$ref")) {
      if (!r->is_string()) return (void)fail("\"$ref\" must be a string");
      n.ref = resolve(*r->as_string(), n);
      // Up to draft 7 `$ref` replaces its siblings, so the node is stored right away and no other
      // keyword is read. From 2019-09 on `$ref` is one keyword among others and compilation goes
      // on.
      n.ref_only = d <= Draft::Draft7;
    }
    if (n.ref_only) {
      c_.nodes[idx] = std::move(n);
      return;
    }
    if (d == Draft::Draft2019_09) {
      if (const auto* r = o.find("$recursiveRef"); r && r->is_string()) {
        n.recursive_ref = resolve(*r->as_string(), n);
        // On failure recursive_ref is kNone, which is no index into c_.nodes, so the lookups below
        // must not be reached.
        if (failed()) return;
        const Node& target = c_.nodes[n.recursive_ref];
        const Resource& res = c_.resources[target.resource];
        // The dynamic search applies only when the target is the root of a resource that sets
        // `$recursiveAnchor` to true. In other cases recursive_ref already names the final target.
        n.recursive_lookup = res.root == n.recursive_ref && res.recursive_anchor;
      }
    }
    if (d == Draft::Draft2020_12) {
      if (const auto* r = o.find("$dynamicRef"); r && r->is_string()) {
        n.dynamic_ref = resolve(*r->as_string(), n);
        // As above, the index is only usable when resolving succeeded.
        if (failed()) return;
        // split_fragment answers views into its argument: the resolved URI must outlive them.
        const std::string resolved = detail::resolve_uri(n.base, *r->as_string());
        auto split = detail::split_fragment(resolved);
        std::string name = detail::percent_decode(split.fragment);
        // An empty fragment or a JSON pointer names no anchor. dynamic_name then stays unset and
        // the keyword acts as an ordinary reference to dynamic_ref.
        if (!name.empty() && name[0] != '/') {
          // Only a target that itself carries the dynamic anchor opens the dynamic scope search.
          const Resource& res = c_.resources[c_.nodes[n.dynamic_ref].resource];
          if (auto a = res.dynamic_anchors.find(name); a != res.dynamic_anchors.end() && a->second == n.dynamic_ref)
            n.dynamic_name = name;
        }
      }
    }

    if (n.vocab.validation) {
      if (const auto* t = o.find("type")) {
        // Adds one type to the mask, so `["string", "null"]` ends with both bits set.
        auto bit = [&](const json::Value& name) -> bool {
          auto s = name.as_string();
          if (!s) return fail("\"type\" must name types");
          if (*s == "null")
            n.types |= detail::kTypeNull;
          else if (*s == "boolean")
            n.types |= detail::kTypeBoolean;
          else if (*s == "integer")
            n.types |= detail::kTypeInteger;
          else if (*s == "number")
            n.types |= detail::kTypeNumber;
          else if (*s == "string")
            n.types |= detail::kTypeString;
          else if (*s == "array")
            n.types |= detail::kTypeArray;
          else if (*s == "object")
            n.types |= detail::kTypeObject;
          else
            return fail(fmt::fill("unknown type \"{}\"", *s));
          return true;
        };
        // Kept apart from the mask so that an empty `type` array, whose mask is 0, still differs
        // from a schema without `type`.
        n.has_type = true;
        if (const auto* a = t->if_array()) {
          for (const auto& item : *a) bit(item);
        } else {
          bit(*t);
        }
      }
      if (const auto* e = o.find("enum")) {
        if (!e->is_array()) return (void)fail("\"enum\" must be an array");
        // Points into the document instead of copying it; c_.documents keeps the values alive.
        n.enum_values = e->if_array();
      }
      // A pointer tells an absent `const` (null pointer) from `"const": null` (pointer to a null
      // value).
      if (d >= Draft::Draft6) n.const_value = o.find("const");
      number_keyword(o, "multipleOf", n.multiple_of);
      // Zero or a negative divisor is refused here, so a stored multiple_of is greater than zero.
      if (n.multiple_of && (n.multiple_of->negative || n.multiple_of->is_zero()))
        return (void)fail("\"multipleOf\" must be greater than 0");
      number_keyword(o, "maximum", n.maximum);
      number_keyword(o, "minimum", n.minimum);
      // Draft 4 has no numeric exclusive limits; a boolean there changes the meaning of the plain
      // one. `"maximum": 10, "exclusiveMaximum": true` becomes exclusive_maximum = 10 with maximum
      // empty, so a node has the same shape in every draft. The keyword field records that the
      // number stands under "maximum".
      if (d == Draft::Draft4) {
        if (const auto* x = o.find("exclusiveMaximum"); x && x->as_bool() == true && n.maximum) {
          n.exclusive_maximum = std::move(n.maximum);
          // Needed although the value was moved: a moved-from std::optional still counts as
          // holding one, and the node would otherwise keep an inclusive limit too.
          n.maximum.reset();
          n.exclusive_maximum_keyword = "maximum";
        }
        if (const auto* x = o.find("exclusiveMinimum"); x && x->as_bool() == true && n.minimum) {
          n.exclusive_minimum = std::move(n.minimum);
          n.minimum.reset();
          n.exclusive_minimum_keyword = "minimum";
        }
      } else {
        number_keyword(o, "exclusiveMaximum", n.exclusive_maximum);
        number_keyword(o, "exclusiveMinimum", n.exclusive_minimum);
      }
      // Computed after the draft 4 rewrite above, which moves values between these fields. A new
      // numeric limit has to be added here as well.
      n.has_numeric = n.multiple_of || n.maximum || n.minimum || n.exclusive_maximum || n.exclusive_minimum;
      count_keyword(o, "maxLength", n.max_length);
      count_keyword(o, "minLength", n.min_length);
      if (const auto* p = o.find("pattern")) {
        if (!p->is_string()) return (void)fail("\"pattern\" must be a string");
        Regex re;
        if (!compile_regex(std::string(*p->as_string()), re)) return;
        n.pattern = std::move(re);
      }
      count_keyword(o, "maxItems", n.max_items);
      count_keyword(o, "minItems", n.min_items);
      if (const auto* u = o.find("uniqueItems")) n.unique_items = u->as_bool() == true;
      if (d >= Draft::Draft2019_09) {
        count_keyword(o, "maxContains", n.max_contains);
        count_keyword(o, "minContains", n.min_contains);
      }
      count_keyword(o, "maxProperties", n.max_properties);
      count_keyword(o, "minProperties", n.min_properties);
      if (const auto* r = o.find("required")) string_list(*r, "required", n.required);
      if (d >= Draft::Draft2019_09) {
        if (const auto* dr = o.find("dependentRequired")) {
          const json::Object* m = dr->if_object();
          if (!m) return (void)fail("\"dependentRequired\" must be an object");
          for (const auto& member : *m) {
            std::vector<std::string> names;
            if (!string_list(member.value, "dependentRequired", names)) return;
            n.dependent_required.emplace_back(member.key, std::move(names));
          }
        }
      }
    }
    // Later drafts split `dependencies` in two; the old keyword is still honoured there when the new
    // ones are absent, since schemas migrated between drafts keep it.
    if (d <= Draft::Draft7 || (!o.contains("dependentSchemas") && !o.contains("dependentRequired"))) {
      if (const auto* dep = o.find("dependencies")) {
        const json::Object* m = dep->if_object();
        if (!m && d <= Draft::Draft7) return (void)fail("\"dependencies\" must be an object");
        if (!m) m = &kEmptyObject;
        // Both operand lists may be filled from this one keyword, so both are told its name. In
        // later drafts this block runs only when the two newer keywords are absent, so entries
        // from different keywords never share a list.
        n.dependent_required_keyword = "dependencies";
        n.dependent_schemas_keyword = "dependencies";
        for (const auto& member : *m) {
          // The shape of each member decides: `{"a": ["b"]}` makes "b" required when "a" is
          // present, while an object or boolean is a schema that applies when "a" is present.
          if (member.value.is_array()) {
            std::vector<std::string> names;
            if (!string_list(member.value, "dependencies", names)) return;
            n.dependent_required.emplace_back(member.key, std::move(names));
          } else {
            n.dependent_schemas.emplace_back(member.key, child(member.value, "dependencies"));
          }
        }
      }
    }
    if (d >= Draft::Draft2019_09) {
      if (const auto* ds = o.find("dependentSchemas")) child_map(*ds, "dependentSchemas", n.dependent_schemas);
    }

    if (const auto* s = o.find("allOf")) child_list(*s, "allOf", n.all_of);
    if (const auto* s = o.find("anyOf")) child_list(*s, "anyOf", n.any_of);
    if (const auto* s = o.find("oneOf")) child_list(*s, "oneOf", n.one_of);
    if (const auto* s = o.find("not")) n.not_ = child(*s, "not");
    if (d >= Draft::Draft7) {
      // `then` and `else` are read only beside an `if`, since they have no meaning without one.
      if (const auto* s = o.find("if")) {
        n.if_ = child(*s, "if");
        if (const auto* t = o.find("then")) n.then_ = child(*t, "then");
        if (const auto* e = o.find("else")) n.else_ = child(*e, "else");
      }
    }
    if (const auto* s = o.find("properties")) child_map(*s, "properties", n.properties);
    if (const auto* s = o.find("patternProperties")) {
      const json::Object* m = s->if_object();
      if (!m) return (void)fail("\"patternProperties\" must be an object of schemas");
      // The member's key is the pattern itself, so it goes through the same translation as
      // `pattern`, and one invalid key fails the whole schema.
      for (const auto& member : *m) {
        Regex re;
        if (!compile_regex(member.key, re)) return;
        n.pattern_properties.emplace_back(std::move(re), child(member.value, "patternProperties"));
      }
    }
    if (const auto* s = o.find("additionalProperties")) n.additional_properties = child(*s, "additionalProperties");
    if (d >= Draft::Draft6) {
      if (const auto* s = o.find("propertyNames")) n.property_names = child(*s, "propertyNames");
      if (const auto* s = o.find("contains")) n.contains = child(*s, "contains");
    }
    n.contains_annotates = d == Draft::Draft2020_12;
    // In 2020-12 `prefixItems` holds the positional schemas and `items` the rest. Earlier drafts
    // put both in `items`: `"items": [A, B], "additionalItems": C` gives prefix_items {A, B} and
    // rest_items C, while a single schema in `items` applies to each element. `additionalItems` is
    // ignored unless `items` is an array.
    if (d == Draft::Draft2020_12) {
      if (const auto* s = o.find("prefixItems")) {
        n.prefix_keyword = "prefixItems";
        child_list(*s, "prefixItems", n.prefix_items);
      }
      if (const auto* s = o.find("items")) n.rest_items = child(*s, "items");
    } else if (const auto* s = o.find("items")) {
      if (s->is_array()) {
        child_list(*s, "items", n.prefix_items);
        if (const auto* a = o.find("additionalItems")) {
          n.rest_keyword = "additionalItems";
          n.rest_items = child(*a, "additionalItems");
        }
      } else {
        n.rest_items = child(*s, "items");
      }
    }
    if (d >= Draft::Draft2019_09) {
      if (const auto* s = o.find("unevaluatedProperties"))
        n.unevaluated_properties = child(*s, "unevaluatedProperties");
      if (const auto* s = o.find("unevaluatedItems")) n.unevaluated_items = child(*s, "unevaluatedItems");
      // Set only for the node that holds such a keyword itself, not for its parents or children.
      n.needs_annotations = n.unevaluated_properties != kNone || n.unevaluated_items != kNone;
    }
    // Read even when the validation vocabulary is off. Whether it can reject a value is not
    // settled here; vocab.format_assertion travels with the node for that. A `format` that is not
    // a string is ignored.
    if (const auto* f = o.find("format"); f && f->is_string()) {
      n.has_format = true;
      n.format = std::string(*f->as_string());
    }
    // Several helpers above record an error without returning from this function, so the final
    // test is what stops an incomplete node from being stored.
    if (!failed()) c_.nodes[idx] = std::move(n);
  }

  Compiled& c_;
  const Registry* registry_;
  std::string error_;
  // From a document URI without fragment to an index in c_.resources. Two URIs may lead to one
  // index: the retrieval URI and the document's own identifier.
  std::unordered_map<std::string, std::uint32_t> by_uri_;
  // Keyed by address, so a value must neither move nor be freed while compiling; the shared
  // documents in c_ see to that.
  std::unordered_map<const json::Value*, std::uint32_t> by_value_;
};

// Compiles without the meta-schema check (which needs this very function for the meta-schemas).
Result<std::shared_ptr<const detail::Compiled>, CompileError> compile_impl(const json::Value& schema,
                                                                           const Options& options,
                                                                           const Registry* registry) {
  auto c = std::make_shared<Compiled>();
  c->options = options;
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  if (!mc) return fail(CompileError{"out of memory"});
  // Bounds on backtracking and on the memory a match may take: a hostile pattern fails its match
  // (reported as a violation) instead of running for minutes.
  pcre2_set_match_limit(mc, 1'000'000);
  pcre2_set_depth_limit(mc, 10'000);
  // PCRE2 counts this limit in kibibytes, so 64 * 1024 allows 64 MiB.
  pcre2_set_heap_limit(mc, 64 * 1024);
  c->match_context = std::shared_ptr<pcre2_match_context>(mc, pcre2_match_context_free);
  Compiler compiler(*c, registry);
  // The schema is copied because nodes point into it and the result may outlive the caller's
  // value.
  auto doc = std::make_shared<const json::Value>(schema);
  // The root is loaded under the empty URI, so "#/..." references resolve in a schema without an
  // identifier. The default draft holds until a `$schema` at the root says otherwise.
  c->root = compiler.load(doc, "", options.default_draft);
  if (!compiler.failed()) compiler.compile_all();
  if (compiler.failed()) return fail(CompileError{compiler.error()});
  return std::shared_ptr<const Compiled>(std::move(c));
}

// Compiles each draft's meta-schema on first use and keeps it in static storage, so callers get a
// plain pointer they do not own. Each draft has its own flag, so asking for one does not compile
// the others.
const Compiled* metaschema(Draft d) {
  static std::array<std::once_flag, 5> once;
  static std::array<std::shared_ptr<const Compiled>, 5> compiled;
  // The enumerator's value is the index, so the enumerators must run from 0 to 4 in the order of
  // the URIs below.
  auto i = static_cast<std::size_t>(d);
  std::call_once(once[i], [&] {
    static constexpr std::array<const char*, 5> uris = {
        "http://json-schema.org/draft-04/schema", "http://json-schema.org/draft-06/schema",
        "http://json-schema.org/draft-07/schema", "https://json-schema.org/draft/2019-09/schema",
        "https://json-schema.org/draft/2020-12/schema"};
    const auto& docs = builtin_documents();
    auto it = docs.find(uris[i]);
    // Returning normally counts as done for std::call_once. The slot stays null and is not tried
    // again, and Schema::compile turns the null into an error.
    if (it == docs.end()) return;
    Options o;
    o.default_draft = d;
    o.validate_schema = false;
    // No registry is passed: the result is shared by the whole process and must not depend on the
    // documents of whichever caller came first.
    auto r = compile_impl(*it->second, o, nullptr);
    if (r) compiled[i] = *r;
  });
  return compiled[i].get();
}

}  // namespace

std::string_view draft_name(Draft d) noexcept {
  switch (d) {
    case Draft::Draft4: return "draft4";
    case Draft::Draft6: return "draft6";
    case Draft::Draft7: return "draft7";
    case Draft::Draft2019_09: return "draft2019-09";
    case Draft::Draft2020_12: return "draft2020-12";
  }
  return "draft2020-12";
}

// Apart from one bare trailing '#', the match is exact, scheme included. dialect_of() takes any
// other URI for a custom meta-schema and looks for its document.
std::optional<Draft> draft_from_uri(std::string_view uri) noexcept {
  if (uri.ends_with('#')) uri.remove_suffix(1);
  if (uri == "http://json-schema.org/draft-04/schema") return Draft::Draft4;
  if (uri == "http://json-schema.org/draft-06/schema") return Draft::Draft6;
  if (uri == "http://json-schema.org/draft-07/schema") return Draft::Draft7;
  if (uri == "https://json-schema.org/draft/2019-09/schema") return Draft::Draft2019_09;
  if (uri == "https://json-schema.org/draft/2020-12/schema") return Draft::Draft2020_12;
  return std::nullopt;
}

std::string Violation::display() const {
  // An empty location is the instance's root, where a prefix would be a lone colon.
  if (instance_location.empty()) return message;
  return fmt::concat(instance_location, ": ", message);
}

void Registry::add(std::string_view uri, json::Value document) {
  // A second document under the same URI replaces the first. Schemas compiled earlier hold their
  // own reference and keep the old one.
  documents_[strip_empty_fragment(uri)] = std::make_shared<const json::Value>(std::move(document));
}

std::shared_ptr<const json::Value> Registry::find(std::string_view uri) const {
  std::string key = strip_empty_fragment(uri);
  auto it = documents_.find(key);
  return it == documents_.end() ? nullptr : it->second;
}

Result<Schema, CompileError> Schema::compile(const json::Value& schema, const Options& options,
                                             const Registry* registry) {
  // Compiled first even when the meta-schema check follows, because the compiled root knows the
  // draft that a custom `$schema` leads to. Its error is held back until that check is over.
  auto r = compile_impl(schema, options, registry);
  if (!r && !options.validate_schema) return fail(std::move(r.error()));
  if (options.validate_schema) {
    // A schema that does not compile is still checked against its meta-schema first when its draft is
    // plain to see: the meta-schema's account of what is wrong is the more complete one.
    std::optional<Draft> named;
    if (r) {
      named = (*r)->nodes[(*r)->root].draft;
    } else if (const json::Value* uri = schema.get("$schema"); uri && uri->is_string()) {
      named = draft_from_uri(*uri->as_string());
    } else {
      named = options.default_draft;
    }
    // Empty only when compilation failed and `$schema` is not one of the standard URIs, so `r`
    // does hold an error at this point.
    if (!named) return fail(std::move(r.error()));
    Draft d = *named;
    const Compiled* meta = metaschema(d);
    if (!meta) return fail(CompileError{fmt::fill("the {} meta-schema is not available", draft_name(d))});
    auto violations = detail::evaluate_all(*meta, schema);
    if (!violations.empty()) {
      std::string msg = fmt::fill("schema does not conform to the {} meta-schema: ", draft_name(d));
      for (std::size_t i = 0; i < violations.size(); ++i) {
        if (i) msg.append("; ");
        msg.append(violations[i].display());
      }
      return fail(CompileError{std::move(msg)});
    }
    // The schema conforms to its meta-schema but still does not compile, for example because a
    // reference cannot be resolved or a pattern is invalid. The error held back earlier is now the
    // answer.
    if (!r) return fail(std::move(r.error()));
  }
  return Schema(std::move(*r));
}

// The draft found for the root while compiling, which can differ from the default in Options.
Draft Schema::draft() const noexcept { return impl_->nodes[impl_->root].draft; }

// nullopt means the instance is valid. A schema that does not compile is answered as a list with
// one message, so a caller that needs to tell the two failures apart should use Schema::compile
// itself.
std::optional<std::vector<std::string>> validate_schema_collect_errors(const json::Value& schema,
                                                                       const json::Value& instance) {
  auto compiled = Schema::compile(schema);
  if (!compiled) return std::vector<std::string>{fmt::fill("schema compile error: {}", compiled.error().message)};
  auto violations = compiled->validate(instance);
  if (violations.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(violations.size());
  for (const auto& v : violations) out.push_back(v.display());
  return out;
}

}  // namespace quarn::jsonschema
