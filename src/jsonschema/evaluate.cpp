// Evaluation of a compiled schema against an instance.
//
// Two modes share one walk: with a sink every violation is recorded with its locations; without one
// the walk stops at the first failure. Annotations (which members and items were evaluated) are only
// gathered where an unevaluated* keyword will read them.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "json/writer.hpp"
#include "jsonschema/compiled.hpp"
#include "jsonschema/format.hpp"
#include "util/fmt.hpp"

namespace quarn::jsonschema {
namespace detail {
namespace {

// Messages are built only when violations are collected: the short-circuit walk and the quiet
// branches of anyOf/oneOf/not/if fail often and must not pay for texts nobody reads.
#define QUARN_REPORT(keyword, message)   \
  do {                                   \
    if (sink_) record(keyword, message); \
  } while (0)

// Instance values echoed in messages are cut, so a huge instance cannot make huge messages.
constexpr std::size_t kEchoBytes = 80;

// Cuts the JSON text of v to at most kEchoBytes without splitting a UTF-8 sequence: while the
// first dropped byte is a continuation byte, the cut moves back. With a three-byte character at
// offsets 79 to 81, text[80] is a continuation byte, so the cut becomes 79 and the whole character
// goes. The three dots come on top of the limit.
std::string brief(const json::Value& v) {
  std::string text = json::to_text(v);
  if (text.size() <= kEchoBytes) return text;
  std::size_t cut = kEchoBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append("...");
  return text;
}

// The JSON string form of s. Not named quoted: std::quoted, found by argument-dependent lookup for
// std::string arguments, would be the better match wherever <iomanip> is visible.
std::string json_quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Writes digits times ten to the exponent, in plain notation while that stays short. Digits "15"
// with exponent 2 give 1500; "125" with -2 gives 1.25, the point falling after 3 - 2 = 1 digit;
// "5" with -3 gives 0.005, with two padding zeros. "5" with -9 would need eight padding zeros,
// above the six allowed, so it comes out as 5e-9.
std::string decimal_text(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  if (d.is_zero()) return "0";
  if (d.exponent >= 0 && d.exponent <= 20) {
    out += d.digits + std::string(static_cast<std::size_t>(d.exponent), '0');
  } else if (d.exponent < 0 && -d.exponent < static_cast<std::int64_t>(d.digits.size())) {
    std::size_t point = d.digits.size() - static_cast<std::size_t>(-d.exponent);
    out += d.digits.substr(0, point) + "." + d.digits.substr(point);
  } else if (d.exponent < 0 && -d.exponent - static_cast<std::int64_t>(d.digits.size()) <= 6) {
    out += "0." + std::string(static_cast<std::size_t>(-d.exponent) - d.digits.size(), '0') + d.digits;
  } else {
    out += d.digits + "e" + std::to_string(d.exponent);
  }
  return out;
}

// Length as minLength and maxLength count it: each byte that is not a UTF-8 continuation byte
// starts one character. A two-byte letter such as 0xC3 0xA9 adds 1, not 2.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool equal(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    // Fast path when both fit a signed 64-bit integer; other pairs go through decimals, which
    // avoids rounding in floating point.
    if (auto x = a.as_i64(), y = b.as_i64(); x && y) return *x == *y;
    auto x = to_decimal(a), y = to_decimal(b);
    return x && y && compare(*x, *y) == 0;
  }
  if (a.kind() != b.kind()) return false;
  if (const auto* aa = a.if_array()) {
    const auto& bb = *b.if_array();
    if (aa->size() != bb.size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i)
      if (!equal((*aa)[i], bb[i])) return false;
    return true;
  }
  if (const auto* ao = a.if_object()) {
    // Members are paired by position, not looked up by key, so this depends on members() listing
    // equal objects in the same order. canonical_key depends on it too.
    const auto& am = ao->members();
    const auto& bm = b.if_object()->members();
    if (am.size() != bm.size()) return false;
    for (std::size_t i = 0; i < am.size(); ++i)
      if (am[i].key != bm[i].key || !equal(am[i].value, bm[i].value)) return false;
    return true;
  }
  return a == b;
}

// A text equal for two values exactly when they are equal as JSON Schema sees them (numbers by value),
// so uniqueness is a hash-set pass instead of comparing every pair.
void canonical_key(const json::Value& v, std::string& out) {
  // Every kind gets its own leading character, so the number 1 and the string "1" can't share a
  // key. Any change here must stay in step with equal(), because first_duplicate picks one or the
  // other by array size alone.
  switch (v.kind()) {
    case json::Kind::Null: out.push_back('z'); return;
    case json::Kind::Bool: out.push_back(*v.as_bool() ? 't' : 'f'); return;
    case json::Kind::Number: {
      auto d = to_decimal(v);
      out.push_back('n');
      if (d) {
        // Equal numbers share a key only if to_decimal gives them the same digits and exponent,
        // since those are written out as they are.
        out.push_back(d->negative ? '-' : '+');
        out.append(d->digits);
        out.push_back('e');
        out.append(std::to_string(d->exponent));
      }
      out.push_back(';');
      return;
    }
    case json::Kind::String: {
      const std::string& s = *v.if_string();
      out.push_back('s');
      // The length prefix marks where the string ends, whatever characters it holds: ["a","b"]
      // becomes [s1:as1:b], while ["as1:b"] becomes [s5:as1:b]. Object keys are prefixed for the
      // same reason.
      out.append(std::to_string(s.size()));
      out.push_back(':');
      out.append(s);
      return;
    }
    case json::Kind::Array:
      out.push_back('[');
      for (const auto& item : *v.if_array()) canonical_key(item, out);
      out.push_back(']');
      return;
    case json::Kind::Object:
      out.push_back('{');
      for (const auto& m : *v.if_object()) {
        out.append(std::to_string(m.key.size()));
        out.push_back(':');
        out.append(m.key);
        canonical_key(m.value, out);
      }
      out.push_back('}');
      return;
  }
}

// The first pair of equal items (by position of the later one), if any.
std::optional<std::pair<std::size_t, std::size_t>> first_duplicate(const json::Array& a) {
  // Up to 16 items need at most 120 comparisons and no key strings. With the later index in the
  // outer loop, [3,1,1,3] yields the pair 1 and 2, the same answer the hash pass gives.
  if (a.size() <= 16) {
    for (std::size_t j = 1; j < a.size(); ++j)
      for (std::size_t i = 0; i < j; ++i)
        if (equal(a[i], a[j])) return std::pair{i, j};
    return std::nullopt;
  }
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(a.size());
  std::string key;
  for (std::size_t j = 0; j < a.size(); ++j) {
    key.clear();
    canonical_key(a[j], key);
    // emplace leaves an existing entry alone, so it->second is the position of the first equal
    // item. The map keeps its own copy of key, which lets the buffer be reused on the next round.
    auto [it, fresh] = seen.emplace(key, j);
    if (!fresh) return std::pair{it->second, j};
  }
  return std::nullopt;
}

// 1 match, 0 no match, -1 the match could not be decided (limits, invalid UTF-8).
int regex_search(const Regex& re, std::string_view s, pcre2_match_context* mc) {
  // One match block per thread, reused by later searches and freed at thread exit. It has room for
  // a single offset pair because callers only ask whether there was a match.
  struct Data {
    pcre2_match_data* d = pcre2_match_data_create(1, nullptr);
    ~Data() { pcre2_match_data_free(d); }
  };
  thread_local Data data;
  if (!data.d) return -1;
  int rc = pcre2_match(re.code.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data.d, mc);
  // Zero counts as a match too: PCRE2 returns it when the pattern has more groups than the block
  // has offset pairs.
  if (rc >= 0) return 1;
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  return -1;
}

// Marks which members (props) and items of one instance value have been evaluated, by position. An
// empty vector means that nothing is marked, so values without annotations cost no allocation.
// Vectors that get merged must describe the same instance value, as positions are combined one to
// one.
struct Evaluated {
  std::vector<char> props;
  std::vector<char> items;

  // The first mark allocates all n flags, where n is the full size of the object or array and i
  // must be below it.
  static void mark(std::vector<char>& v, std::size_t i, std::size_t n) {
    if (v.empty()) v.assign(n, 0);
    v[i] = 1;
  }
  static void merge_one(std::vector<char>& into, const std::vector<char>& from) {
    if (from.empty()) return;
    if (into.empty()) {
      into = from;
      return;
    }
    for (std::size_t i = 0; i < into.size() && i < from.size(); ++i) into[i] |= from[i];
  }
  void merge(const Evaluated& o) {
    merge_one(props, o.props);
    merge_one(items, o.items);
  }
  static bool seen(const std::vector<char>& v, std::size_t i) { return !v.empty() && v[i]; }
};

// Adds one JSON Pointer token, escaping the two characters that have a meaning there: the token
// a/b~c is appended as /a~1b~0c. Escaping character by character keeps the ~ of a fresh ~1 from
// being escaped again.
void append_pointer_token(std::string& path, std::string_view token) {
  path.push_back('/');
  for (char ch : token) {
    if (ch == '~')
      path.append("~0");
    else if (ch == '/')
      path.append("~1");
    else
      path.push_back(ch);
  }
}

// Walks the compiled nodes and one instance together. eval does the bookkeeping for a node
// (budget, depth, scope, annotations), body checks its keywords, and apply and follow lead back
// into eval for children and references. It holds a reference to the Compiled, which must outlive
// it, and is meant for one run, since the step count and the exhausted flag are not reset.
class Evaluator {
 public:
  Evaluator(const Compiled& c, std::vector<Violation>* sink) : c_(c), sink_(sink), track_(sink != nullptr) {}

  bool run(const json::Value& instance) {
    bool ok = eval(c_.root, instance, nullptr);
    if (exhausted_ && sink_) {
      // Recorded here: the budget usually runs out inside a quiet branch, where nothing is recorded.
      sink_->push_back(Violation{"", "", fmt::fill("evaluation exceeds {} steps", c_.options.max_steps)});
    }
    // The walk's own result is not enough once the budget is gone. Under a not, the false returned
    // by an exhausted eval turns into a pass, so exhaustion has to override the outcome here.
    return ok && !exhausted_;
  }

 private:
  // Appends a token to a path for the lifetime of the guard (only while locations are tracked).
  struct Segment {
    // Stays null when locations are not tracked, which tells the destructor to leave the path
    // alone.
    std::string* path = nullptr;
    std::size_t size = 0;
    Segment(Evaluator& e, std::string& p, std::string_view token) {
      if (!e.track_) return;
      path = &p;
      size = p.size();
      append_pointer_token(p, token);
    }
    Segment(Evaluator& e, std::string& p, std::string_view a, std::string_view b) {
      if (!e.track_) return;
      path = &p;
      size = p.size();
      append_pointer_token(p, a);
      append_pointer_token(p, b);
    }
    Segment(Evaluator& e, std::string& p, std::string_view a, std::size_t index) {
      if (!e.track_) return;
      path = &p;
      size = p.size();
      append_pointer_token(p, a);
      append_pointer_token(p, std::to_string(index));
    }
    Segment(Evaluator& e, std::string& p, std::size_t index) {
      if (!e.track_) return;
      path = &p;
      size = p.size();
      append_pointer_token(p, std::to_string(index));
    }
    // Cuts the path back to its length at construction, however many tokens were added. Guards on
    // the same path must therefore end in reverse order of creation, which block scope provides.
    ~Segment() {
      if (path) path->resize(size);
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
  };

  // Requires a non-null sink_; QUARN_REPORT checks that. The keyword is added to the copy in the
  // violation, not to kpath_, and an empty keyword leaves the location at the schema itself, as
  // for a false schema.
  void record(std::string_view keyword, std::string message) {
    Violation v;
    v.instance_location = ipath_;
    v.keyword_location = kpath_;
    if (!keyword.empty()) append_pointer_token(v.keyword_location, keyword);
    v.message = std::move(message);
    sink_->push_back(std::move(v));
  }

  // Runs f with violations discarded and short-circuiting allowed; restores the sink after.
  template <class F>
  bool quietly(F&& f) {
    // Calls can nest: an inner one saves and restores a null sink, so reporting resumes only when
    // the outermost one ends.
    auto* saved = sink_;
    sink_ = nullptr;
    bool ok = f();
    sink_ = saved;
    return ok;
  }

  // A child applied to a member or item: a false schema reads better as "not allowed" than as a
  // generic false-schema failure.
  template <class Describe>
  bool apply(std::uint32_t child, const json::Value& x, Describe&& what) {
    const Node& n = c_.nodes[child];
    if (n.is_bool && !n.bool_value) {
      QUARN_REPORT("", fmt::fill("{} is not allowed", what()));
      return false;
    }
    // No annotations are requested, because marks made inside a child value say nothing about the
    // members or items of its parent. The caller marks the child's position itself.
    return eval(child, x, nullptr);
  }

  // Evaluates a reference target at the same instance value and passes ev on, so whatever the
  // target evaluated counts for the referring schema. refs_ holds the references now being
  // followed. A recursive schema such as a tree passes the check because each level reaches a
  // different child value, with a different address; only the same target on the same value is a
  // cycle.
  bool follow(std::uint32_t target, const json::Value& x, Evaluated* ev, std::string_view keyword) {
    // The same schema reached again for the same instance location without consuming anything can
    // only repeat itself: a reference cycle.
    for (const auto& [node, value] : refs_) {
      if (node == target && value == &x) {
        QUARN_REPORT(keyword, "reference cycle: the schema refers to itself without consuming the instance");
        return false;
      }
    }
    refs_.emplace_back(target, &x);
    Segment k(*this, kpath_, keyword);
    bool ok = eval(target, x, ev);
    refs_.pop_back();
    return ok;
  }

  // Entry point for one node on one value. Boolean schemas are answered first and use no step,
  // depth or scope entry. The result is false as well when the budget or the nesting limit stops
  // the walk.
  bool eval(std::uint32_t idx, const json::Value& x, Evaluated* ev) {
    const Node& n = c_.nodes[idx];
    if (n.is_bool) {
      if (!n.bool_value) QUARN_REPORT("", fmt::fill("{} is not allowed by a false schema", brief(x)));
      return n.bool_value;
    }
    // Nested applicators over shared references can multiply work exponentially; a step budget
    // bounds what any schema can cost.
    if (exhausted_ || ++steps_ > c_.options.max_steps) {
      exhausted_ = true;
      return false;
    }
    if (depth_ >= kMaxEvalDepth) {
      QUARN_REPORT("", fmt::fill("evaluation nests deeper than {} schemas", kMaxEvalDepth));
      return false;
    }
    ++depth_;
    // scope_ lists the schema resources entered on the way here, outermost first. Moving between
    // nodes of one resource adds nothing, and the entry is removed only by the call that pushed
    // it.
    bool entered = scope_.empty() || scope_.back() != n.resource;
    if (entered) scope_.push_back(n.resource);
    Evaluated local;
    // Marks go into a fresh set, so this node's unevaluated* keywords see only what the node and
    // its in-place subschemas evaluated, not what a neighbouring schema did.
    Evaluated* mine = (ev || n.needs_annotations) ? &local : nullptr;
    bool ok = body(n, x, mine);
    if (entered) scope_.pop_back();
    --depth_;
    // A schema that fails contributes no annotations, hence the merge only after success.
    if (ok && ev) ev->merge(local);
    return ok;
  }

  // Checks every keyword of a node against x. Order matters: references and in-place applicators
  // come before object_keywords and array_keywords, because the unevaluated* checks at the end of
  // those read the marks gathered in mine. Results are combined with &=, which does not
  // short-circuit, so a later keyword still runs and reports after an earlier one failed.
  bool body(const Node& n, const json::Value& x, Evaluated* mine) {
    bool ok = true;
    // True once something failed and nobody collects violations. Inside quietly the sink is null,
    // so quiet branches stop early even during a full validate.
    auto stop = [&] { return !ok && !sink_; };
    if (n.ref != kNone) {
      ok &= follow(n.ref, x, mine, "$ref");
      if (n.ref_only || stop()) return ok;
    }
    if (n.recursive_ref != kNone) {
      std::uint32_t target = n.recursive_ref;
      if (n.recursive_lookup) {
        // Searching from the front makes the outermost resource with a recursive anchor win, which
        // lets an extending schema redirect the recursion to itself. Without one, the target
        // resolved at compile time stands.
        for (std::uint32_t r : scope_) {
          if (c_.resources[r].recursive_anchor) {
            target = c_.resources[r].root;
            break;
          }
        }
      }
      ok &= follow(target, x, mine, "$recursiveRef");
      if (stop()) return false;
    }
    if (n.dynamic_ref != kNone) {
      std::uint32_t target = n.dynamic_ref;
      // An empty name means that the compiled target is final. Otherwise the outermost resource in
      // scope that declares this dynamic anchor supplies the target, and the compiled one is the
      // fallback.
      if (!n.dynamic_name.empty()) {
        for (std::uint32_t r : scope_) {
          const auto& anchors = c_.resources[r].dynamic_anchors;
          if (auto a = anchors.find(n.dynamic_name); a != anchors.end()) {
            target = a->second;
            break;
          }
        }
      }
      ok &= follow(target, x, mine, "$dynamicRef");
      if (stop()) return false;
    }

    if (n.has_type) {
      // Collects every type name the value answers to. The number 3 gets both the integer and the
      // number bit, so it passes either type; 3.5 gets only the number bit.
      std::uint8_t bits = 0;
      switch (x.kind()) {
        case json::Kind::Null: bits = kTypeNull; break;
        case json::Kind::Bool: bits = kTypeBoolean; break;
        case json::Kind::Number: {
          bits = kTypeNumber;
          if (x.as_i64() || x.as_u64()) {
            bits |= kTypeInteger;
          } else if (n.draft == Draft::Draft4) {
            // Draft 4 defines an integer by its text: no fraction and no exponent, so 1.0 is not one.
            if (x.number_text().find_first_of(".eE") == std::string::npos) bits |= kTypeInteger;
          } else if (auto d = to_decimal(x); d && d->is_integer()) {
            bits |= kTypeInteger;
          }
          break;
        }
        case json::Kind::String: bits = kTypeString; break;
        case json::Kind::Array: bits = kTypeArray; break;
        case json::Kind::Object: bits = kTypeObject; break;
      }
      if (bits & kTypeInteger) bits |= kTypeNumber;
      if (!(bits & n.types)) {
        if (sink_) {
          static constexpr const char* names[] = {"null", "boolean", "integer", "number", "string", "array", "object"};
          std::string list;
          // The names must stay in the order of TypeBit, as bit i selects names[i]. With types 20,
          // that is 4 + 16, the list reads "integer", "string".
          for (int i = 0; i < 7; ++i) {
            if (n.types & (1 << i)) {
              if (!list.empty()) list.append(", ");
              list.append(json_quoted(names[i]));
            }
          }
          QUARN_REPORT("type", fmt::fill("{} is not of type {}", brief(x), list));
        }
        ok = false;
        if (stop()) return false;
      }
    }
    if (n.enum_values) {
      bool found =
          std::any_of(n.enum_values->begin(), n.enum_values->end(), [&](const json::Value& e) { return equal(e, x); });
      if (!found) {
        ok = false;
        if (sink_) {
          // brief takes a Value, so the array is wrapped in one; the sink check around it keeps a
          // large enum from being copied for a message nobody reads.
          json::Value all = *n.enum_values;
          QUARN_REPORT("enum", fmt::fill("{} is not one of {}", brief(x), brief(all)));
        }
        if (stop()) return false;
      }
    }
    if (n.const_value && !equal(*n.const_value, x)) {
      ok = false;
      QUARN_REPORT("const", fmt::fill("{} is not equal to the constant {}", brief(x), brief(*n.const_value)));
      if (stop()) return false;
    }
    if (n.has_numeric && x.is_number()) {
      auto d = to_decimal(x);
      if (d) {
        // Tests one bound, letting an absent one pass. pred receives the sign of value against
        // bound: for 5 against a bound of 5 it is 0, which maximum accepts and exclusiveMaximum
        // rejects. Nothing returns in between, so one number can report several broken bounds.
        auto check = [&](const std::optional<Decimal>& bound, const char* kw, auto pred, const char* text) {
          if (bound && !pred(compare(*d, *bound))) {
            ok = false;
            QUARN_REPORT(kw, fmt::fill(text, brief(x), decimal_text(*bound)));
          }
        };
        check(
            n.maximum, "maximum", [](int c) { return c <= 0; }, "{} is greater than the maximum of {}");
        check(
            n.exclusive_maximum, n.exclusive_maximum_keyword, [](int c) { return c < 0; },
            "{} is greater than or equal to the exclusive maximum of {}");
        check(
            n.minimum, "minimum", [](int c) { return c >= 0; }, "{} is less than the minimum of {}");
        check(
            n.exclusive_minimum, n.exclusive_minimum_keyword, [](int c) { return c > 0; },
            "{} is less than or equal to the exclusive minimum of {}");
        if (n.multiple_of && !is_multiple_of(*d, *n.multiple_of)) {
          ok = false;
          QUARN_REPORT("multipleOf", fmt::fill("{} is not a multiple of {}", brief(x), decimal_text(*n.multiple_of)));
        }
        if (stop()) return false;
      }
    }
    if (const std::string* s = x.if_string()) {
      if (n.max_length || n.min_length) {
        std::size_t len = code_points(*s);
        if (n.max_length && len > *n.max_length) {
          ok = false;
          QUARN_REPORT("maxLength", fmt::fill("{} is longer than {} characters", brief(x), *n.max_length));
        }
        if (n.min_length && len < *n.min_length) {
          ok = false;
          QUARN_REPORT("minLength", fmt::fill("{} is shorter than {} characters", brief(x), *n.min_length));
        }
      }
      if (n.pattern) {
        int m = regex_search(*n.pattern, *s, c_.match_context.get());
        // An undecided match fails as a mismatch does, but with a message of its own, so that
        // hitting a limit is not mistaken for a wrong value.
        if (m != 1) {
          ok = false;
          QUARN_REPORT("pattern",
                       m == 0 ? fmt::fill("{} does not match the pattern {}", brief(x), json_quoted(n.pattern->source))
                              : fmt::fill("{} could not be matched against the pattern {} within the limits", brief(x),
                                          json_quoted(n.pattern->source)));
        }
      }
      // format is checked only if the caller's options or the dialect's vocabulary ask for it;
      // otherwise it has no effect on the result.
      if ((c_.options.assert_format || n.vocab.format_assertion) && n.has_format &&
          !format_check(n.format, *s, n.draft)) {
        ok = false;
        QUARN_REPORT("format", fmt::fill("{} is not a valid {}", brief(x), json_quoted(n.format)));
      }
      if (stop()) return false;
    }

    // In-place applicators.
    if (!n.all_of.empty()) {
      for (std::size_t i = 0; i < n.all_of.size(); ++i) {
        Segment k(*this, kpath_, "allOf", i);
        // Runs with the sink in place, unlike anyOf and oneOf, because each failing branch is
        // itself a reason for the failure and is reported at its own location.
        ok &= eval(n.all_of[i], x, mine);
        if (stop()) return false;
      }
    }
    if (!n.any_of.empty()) {
      bool any = false;
      quietly([&] {
        for (std::size_t i = 0; i < n.any_of.size(); ++i) {
          Segment k(*this, kpath_, "anyOf", i);
          if (eval(n.any_of[i], x, mine)) {
            any = true;
            // The first passing branch settles the result, but with annotations wanted the others
            // must run as well. If one branch evaluates member a and another member b, and both
            // pass, unevaluatedProperties has to see both marks.
            if (!mine) break;
          }
        }
        return true;
      });
      if (!any) {
        ok = false;
        QUARN_REPORT("anyOf", fmt::fill("{} is not valid against any of the anyOf schemas", brief(x)));
        if (stop()) return false;
      }
    }
    if (!n.one_of.empty()) {
      std::vector<std::size_t> passing;
      Evaluated lone;
      quietly([&] {
        for (std::size_t i = 0; i < n.one_of.size(); ++i) {
          Segment k(*this, kpath_, "oneOf", i);
          // Only a lone passing branch contributes annotations, so collect them apart.
          Evaluated branch;
          if (eval(n.one_of[i], x, mine ? &branch : nullptr)) {
            passing.push_back(i);
            if (passing.size() == 1 && mine) lone = std::move(branch);
            if (passing.size() > 1 && !sink_) break;
          }
        }
        return true;
      });
      if (passing.size() == 1) {
        // With exactly one passing branch, lone holds its marks. They are merged only now because
        // a second passing branch would have made oneOf fail.
        if (mine) mine->merge(lone);
      } else {
        ok = false;
        if (passing.empty()) {
          QUARN_REPORT("oneOf", fmt::fill("{} is not valid against any of the oneOf schemas", brief(x)));
        } else {
          std::string list;
          for (std::size_t i : passing) {
            if (!list.empty()) list.append(", ");
            list.append(std::to_string(i));
          }
          QUARN_REPORT("oneOf", fmt::fill("{} is valid against more than one of the oneOf schemas (indexes {})",
                                          brief(x), list));
        }
        if (stop()) return false;
      }
    }
    if (n.not_ != kNone) {
      bool inner = quietly([&] {
        Segment k(*this, kpath_, "not");
        // No marks are requested: when the inner schema passes, this node fails, and a failed
        // node's marks are dropped.
        return eval(n.not_, x, nullptr);
      });
      if (inner) {
        ok = false;
        QUARN_REPORT("not", fmt::fill("{} must not be valid against the not schema", brief(x)));
        if (stop()) return false;
      }
    }
    if (n.if_ != kNone) {
      // The outcome only selects a branch, so a failing condition is no violation and runs
      // quietly. It is evaluated even when neither then nor else exists, since a passing if still
      // contributes its marks to mine.
      bool cond = quietly([&] {
        Segment k(*this, kpath_, "if");
        return eval(n.if_, x, mine);
      });
      if (cond && n.then_ != kNone) {
        Segment k(*this, kpath_, "then");
        ok &= eval(n.then_, x, mine);
      } else if (!cond && n.else_ != kNone) {
        Segment k(*this, kpath_, "else");
        ok &= eval(n.else_, x, mine);
      }
      if (stop()) return false;
    }

    if (const json::Object* o = x.if_object()) {
      if (!object_keywords(n, x, *o, mine)) {
        ok = false;
        if (stop()) return false;
      }
    }
    if (const json::Array* a = x.if_array()) {
      if (!array_keywords(n, *a, mine)) {
        ok = false;
        if (stop()) return false;
      }
    }
    return ok;
  }

  // Checks the object keywords of n. x and o are the same value: x is needed for dependent
  // schemas, which apply to the whole object. The unevaluatedProperties loop has to stay last, as
  // it reads the marks set by all the steps before it.
  bool object_keywords(const Node& n, const json::Value& x, const json::Object& o, Evaluated* mine) {
    bool ok = true;
    auto stop = [&] { return !ok && !sink_; };
    const auto& m = o.members();
    const std::size_t size = m.size();
    if (n.max_properties && size > *n.max_properties) {
      ok = false;
      QUARN_REPORT("maxProperties", fmt::fill("object has more than {} properties", *n.max_properties));
    }
    if (n.min_properties && size < *n.min_properties) {
      ok = false;
      QUARN_REPORT("minProperties", fmt::fill("object has fewer than {} properties", *n.min_properties));
    }
    for (const auto& name : n.required) {
      if (!o.contains(name)) {
        ok = false;
        QUARN_REPORT("required", fmt::fill("required property {} is missing", json_quoted(name)));
        if (stop()) return false;
      }
    }
    for (const auto& [name, needs] : n.dependent_required) {
      if (!o.contains(name)) continue;
      for (const auto& other : needs) {
        if (!o.contains(other)) {
          ok = false;
          if (sink_) {
            // The guard adds the keyword and record adds the property name, so the location ends
            // in /dependentRequired/ and the name of the property that raised the demand.
            Segment k(*this, kpath_, n.dependent_required_keyword);
            QUARN_REPORT(name, fmt::fill("property {} requires property {}", json_quoted(name), json_quoted(other)));
          }
          if (stop()) return false;
        }
      }
    }
    for (const auto& [name, schema] : n.dependent_schemas) {
      if (!o.contains(name)) continue;
      Segment k(*this, kpath_, n.dependent_schemas_keyword, name);
      // Evaluated on the object itself rather than on a member, so its marks go straight into
      // mine.
      ok &= eval(schema, x, mine);
      if (stop()) return false;
    }
    if (!n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties != kNone) {
      for (std::size_t i = 0; i < size; ++i) {
        const std::string& key = m[i].key;
        bool matched = false;
        Segment at(*this, ipath_, key);
        // The binary search needs n.properties in ascending byte order, the order std::string
        // compares in. With an unsorted list a declared property could be missed and fall through
        // to additionalProperties.
        auto p = std::lower_bound(n.properties.begin(), n.properties.end(), key,
                                  [](const auto& entry, const std::string& k) { return entry.first < k; });
        if (p != n.properties.end() && p->first == key) {
          matched = true;
          Segment k(*this, kpath_, "properties", key);
          ok &= apply(p->second, m[i].value, [&] { return fmt::fill("property {}", json_quoted(key)); });
          // Marked even if the member failed, so that a collecting walk does not report it a
          // second time as unevaluated. The mark can't mislead an outer schema, because eval drops
          // the marks of a failed node.
          if (mine) Evaluated::mark(mine->props, i, size);
          if (stop()) return false;
        }
        // Runs even after a hit in properties: a member must satisfy its named schema and every
        // pattern that matches its name. Only a member with no hit at all goes on to
        // additionalProperties.
        for (const auto& [re, schema] : n.pattern_properties) {
          if (regex_search(re, key, c_.match_context.get()) != 1) continue;
          matched = true;
          Segment k(*this, kpath_, "patternProperties", re.source);
          ok &= apply(schema, m[i].value, [&] { return fmt::fill("property {}", json_quoted(key)); });
          if (mine) Evaluated::mark(mine->props, i, size);
          if (stop()) return false;
        }
        if (!matched && n.additional_properties != kNone) {
          Segment k(*this, kpath_, "additionalProperties");
          ok &= apply(n.additional_properties, m[i].value,
                      [&] { return fmt::fill("additional property {}", json_quoted(key)); });
          if (mine) Evaluated::mark(mine->props, i, size);
          if (stop()) return false;
        }
      }
    }
    if (n.property_names != kNone) {
      for (std::size_t i = 0; i < size; ++i) {
        // The schema applies to the name as a string value, built here and gone after this round.
        // A name has no location within the instance, so the inner violations are discarded and
        // one is reported on the object, quoting the name.
        json::Value name(m[i].key);
        bool good = quietly([&] {
          Segment k(*this, kpath_, "propertyNames");
          return eval(n.property_names, name, nullptr);
        });
        if (!good) {
          ok = false;
          QUARN_REPORT("propertyNames",
                       fmt::fill("property name {} is not valid against the propertyNames schema", json_quoted(m[i].key)));
          if (stop()) return false;
        }
      }
    }
    if (n.unevaluated_properties != kNone) {
      for (std::size_t i = 0; i < size; ++i) {
        // Skips whatever this node or its passing in-place subschemas already covered. Take
        // members a and b with only a matched by an allOf branch: b alone is tested against the
        // schema here.
        if (mine && Evaluated::seen(mine->props, i)) continue;
        Segment at(*this, ipath_, m[i].key);
        Segment k(*this, kpath_, "unevaluatedProperties");
        ok &= apply(n.unevaluated_properties, m[i].value,
                    [&] { return fmt::fill("unevaluated property {}", json_quoted(m[i].key)); });
        // Members handled here count as evaluated for an enclosing schema with its own
        // unevaluatedProperties, provided this node passes.
        if (mine) Evaluated::mark(mine->props, i, size);
        if (stop()) return false;
      }
    }
    return ok;
  }

  // Checks the array keywords of n, the size and uniqueness limits first, so that a walk without a
  // sink can stop before visiting any item. As with objects, the unevaluated step must come last.
  bool array_keywords(const Node& n, const json::Array& a, Evaluated* mine) {
    bool ok = true;
    auto stop = [&] { return !ok && !sink_; };
    const std::size_t size = a.size();
    if (n.max_items && size > *n.max_items) {
      ok = false;
      QUARN_REPORT("maxItems", fmt::fill("array has more than {} items", *n.max_items));
    }
    if (n.min_items && size < *n.min_items) {
      ok = false;
      QUARN_REPORT("minItems", fmt::fill("array has fewer than {} items", *n.min_items));
    }
    if (n.unique_items) {
      if (auto dup = first_duplicate(a)) {
        ok = false;
        QUARN_REPORT("uniqueItems", fmt::fill("array items {} and {} are equal", dup->first, dup->second));
      }
    }
    if (stop()) return false;
    // Bounded by both lengths: with two prefix schemas, an array of five items uses them for 0 and
    // 1 and leaves 2 to 4 to rest_items, while an array of one item uses only the first schema.
    // Missing items are no failure here; that is for minItems.
    const std::size_t prefix = std::min(size, n.prefix_items.size());
    for (std::size_t i = 0; i < prefix; ++i) {
      Segment at(*this, ipath_, i);
      Segment k(*this, kpath_, n.prefix_keyword, i);
      ok &= apply(n.prefix_items[i], a[i], [&] { return fmt::fill("item {}", i); });
      if (mine) Evaluated::mark(mine->items, i, size);
      if (stop()) return false;
    }
    if (n.rest_items != kNone) {
      for (std::size_t i = prefix; i < size; ++i) {
        Segment at(*this, ipath_, i);
        Segment k(*this, kpath_, n.rest_keyword);
        ok &= apply(n.rest_items, a[i], [&] { return fmt::fill("item {}", i); });
        if (mine) Evaluated::mark(mine->items, i, size);
        if (stop()) return false;
      }
    }
    if (n.contains != kNone) {
      std::uint64_t matches = 0;
      // The count may stop early only if nobody needs the remaining matches. maxContains needs the
      // full count, and annotations need every matching position.
      const bool need_all = (mine && n.contains_annotates) || n.max_contains.has_value();
      // Without minContains one match is required, so an empty array fails contains. With
      // minContains 0 the lower bound can't fail. With minContains 2 and nothing else to gather,
      // the loop ends at the second match.
      const std::uint64_t wanted = n.min_contains.value_or(1);
      quietly([&] {
        for (std::size_t i = 0; i < size; ++i) {
          Segment at(*this, ipath_, i);
          Segment k(*this, kpath_, "contains");
          if (eval(n.contains, a[i], nullptr)) {
            ++matches;
            if (mine && n.contains_annotates) Evaluated::mark(mine->items, i, size);
            if (!need_all && matches >= wanted) break;
          }
        }
        return true;
      });
      if (matches < wanted) {
        ok = false;
        // Names the keyword that set the limit: contains alone implies the minimum of one.
        if (n.min_contains)
          QUARN_REPORT("minContains",
                       fmt::fill("array has fewer than {} items valid against the contains schema", wanted));
        else
          QUARN_REPORT("contains", "array has no item valid against the contains schema");
      }
      if (n.max_contains && matches > *n.max_contains) {
        ok = false;
        QUARN_REPORT("maxContains",
                     fmt::fill("array has more than {} items valid against the contains schema", *n.max_contains));
      }
      if (stop()) return false;
    }
    if (n.unevaluated_items != kNone) {
      for (std::size_t i = 0; i < size; ++i) {
        // Items covered by position, by rest_items or by a contains that annotates are skipped;
        // the others must satisfy the unevaluatedItems schema.
        if (mine && Evaluated::seen(mine->items, i)) continue;
        Segment at(*this, ipath_, i);
        Segment k(*this, kpath_, "unevaluatedItems");
        ok &= apply(n.unevaluated_items, a[i], [&] { return fmt::fill("unevaluated item {}", i); });
        if (mine) Evaluated::mark(mine->items, i, size);
        if (stop()) return false;
      }
    }
    return ok;
  }

  const Compiled& c_;
  // Where violations go, or null when only the verdict counts. quietly swaps it out for a time, so
  // test it afresh rather than keep a copy.
  std::vector<Violation>* sink_;
  // Fixed from the sink given at construction and unaffected by quietly, so paths go on being
  // maintained inside quiet branches, and a walk without a sink never builds them.
  const bool track_;
  std::string ipath_, kpath_;
  std::vector<std::uint32_t> scope_;
  // References being followed, as target node and instance address; follow pushes and pops in
  // pairs.
  std::vector<std::pair<std::uint32_t, const json::Value*>> refs_;
  int depth_ = 0;
  std::uint64_t steps_ = 0;
  // Once set it stays set, which makes each later eval of a non-boolean node return false at once
  // and unwinds the walk quickly.
  bool exhausted_ = false;
};

}  // namespace

#undef QUARN_REPORT

// The result of run is dropped because the list says the same: a failed walk leaves at least one
// violation, and an empty list means the instance is valid.
std::vector<Violation> evaluate_all(const Compiled& c, const json::Value& instance) {
  std::vector<Violation> out;
  Evaluator e(c, &out);
  e.run(instance);
  return out;
}

}  // namespace detail

// The null sink selects the short-circuit walk, with no paths or messages built. An instance that
// exhausts the step budget counts as not valid.
bool Schema::is_valid(const json::Value& instance) const {
  detail::Evaluator e(*impl_, nullptr);
  return e.run(instance);
}

std::vector<Violation> Schema::validate(const json::Value& instance) const {
  return detail::evaluate_all(*impl_, instance);
}

}  // namespace quarn::jsonschema
